#pragma once

#include <QIcon>
#include <QPixmap>

namespace quillmeter {

// The tray's two symbols, drawn at every size the panel may ask for, so they stay crisp from
// 16 to 64 pixels: a green seal with a check mark while Quillmeter runs, an amber warning
// triangle otherwise. Each has a dark outline and a light mark, which read on light and dark
// panels alike. The seal is also the program's own icon, for its window and its desktop
// entry.
class Icons {
  public:
    enum class Symbol { running, warning };

    static QIcon running() { return icon(Symbol::running); }
    static QIcon warning() { return icon(Symbol::warning); }

    // One symbol drawn for `size` pixels square, on a transparent ground.
    static QPixmap draw(Symbol symbol, int size);

  private:
    static QIcon icon(Symbol symbol);
};

}  // namespace quillmeter
