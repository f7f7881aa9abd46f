#pragma once

#include <QIcon>

namespace quillmeter {

// The tray's two symbols, drawn at every size the panel may ask for, so they stay crisp from
// 16 to 64 pixels: a green seal with a check mark while Quillmeter runs, an amber warning
// triangle otherwise. Each has a dark outline and a light mark, which read on light and dark
// panels alike.
class Icons {
  public:
    static QIcon running();
    static QIcon warning();
};

}  // namespace quillmeter
