#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <vector>

#include "ledger/DailyTokens.h"

namespace quillmeter {

// The bar chart of tokens per day and model: one stacked bar per day in day order, each
// series in a colour of its own, the greatest day's total over the bars, the first and last
// day under them, and a legend that wraps onto as many rows as it needs. A day without usage
// is a bar of zero height; a day with any usage is at least one pixel high, so the two never
// look alike. Model names come from outside: they are drawn escaped (no control character
// reaches the screen) and elided to fit.
class UsageChart : public QWidget {
  public:
    // Draws `figures` at `width` pixels wide; the height follows from the legend.
    UsageChart(DailyTokens figures, int width);

    // Its object name, by which it is found in a window (it has no meta-object of its own).
    static constexpr const char* kObjectName = "usageChart";

    // Where everything goes, worked out once from the figures, the width and the font.
    struct Key {
        QRectF swatch;
        QRectF text;
        QString name;  // escaped and elided
    };
    struct Layout {
        QRectF plot;                            // the bars' area; its bottom is zero
        std::vector<std::vector<QRectF>> bars;  // [day][series]; empty for zero
        std::vector<Key> legend;                // one per series
        int height = 0;
    };
    const Layout& layout() const { return layout_; }

    // The colour of series `index`; "other models" is grey.
    QColor colour(std::size_t index) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Layout arrange(int width) const;

    DailyTokens figures_;
    Layout layout_;
};

}  // namespace quillmeter
