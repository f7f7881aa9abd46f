#include "ui/UsageChart.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/TerminalText.h"

namespace quillmeter {
namespace {

constexpr double kPlotHeight = 120;
constexpr double kSwatch = 10;
constexpr double kGap = 4;
constexpr double kKeySpacing = 14;

// Told apart by most readers, colour-blind ones included (Okabe and Ito's set), in an order
// that keeps neighbouring bars distinct.
constexpr QRgb kColours[] = {0x0072B2, 0xE69F00, 0x009E73, 0xCC79A7,
                             0x56B4E9, 0xD55E00, 0xF0E442, 0x8C6D31};
constexpr QRgb kOther = 0x999999;

QString highestText(std::int64_t highest) {
    return QLocale::system().toString(static_cast<qlonglong>(highest)) + " tokens";
}

}  // namespace

UsageChart::UsageChart(DailyTokens figures, int width) : figures_(std::move(figures)) {
    setObjectName(kObjectName);
    layout_ = arrange(width);
    setFixedSize(width, layout_.height);
}

QColor UsageChart::colour(std::size_t index) const {
    if (index < figures_.series.size() && figures_.series[index] == DailyTokens::kOther) {
        return QColor(kOther);
    }
    return QColor(kColours[index % std::size(kColours)]);
}

UsageChart::Layout UsageChart::arrange(int width) const {
    Layout out;
    const QFontMetricsF metrics(font());
    // Whole pixels, so that a bar's lowest pixel row is exactly the one above zero.
    const double line = std::ceil(metrics.height());
    // The greatest day's total above the bars, the days below them.
    out.plot = QRectF(0, line + kGap, width, kPlotHeight);

    const std::int64_t highest = figures_.highest();
    const std::size_t dayCount = figures_.days.size();
    const double column = dayCount == 0 ? 0 : static_cast<double>(width) / dayCount;
    for (std::size_t d = 0; d < dayCount; ++d) {
        std::vector<QRectF> stack(figures_.series.size());
        double bottom = out.plot.bottom();
        const double left = out.plot.left() + d * column + 1;
        const double barWidth = std::max(1.0, column - 2);
        bool first = true;
        for (std::size_t s = 0; s < figures_.series.size(); ++s) {
            const std::int64_t n = figures_.tokens[d][s];
            if (n <= 0) continue;
            double h = static_cast<double>(n) / static_cast<double>(highest) * kPlotHeight;
            // The lowest piece of a day with usage is never thinner than a pixel.
            if (first) h = std::max(h, 1.0);
            first = false;
            h = std::min(h, bottom - out.plot.top());
            bottom -= h;
            stack[s] = QRectF(left, bottom, barWidth, h);
        }
        out.bars.push_back(std::move(stack));
    }

    // The legend, a row after another as the names need.
    double x = 0;
    double y = out.plot.bottom() + kGap + line + kGap;
    // A name longer than a whole row is elided to one.
    const double nameWidth = width - kSwatch - kGap;
    for (const std::string& model : figures_.series) {
        const QString name = metrics.elidedText(
            QString::fromStdString(TerminalText::escaped(model)), Qt::ElideRight, nameWidth);
        const double keyWidth = kSwatch + kGap + metrics.horizontalAdvance(name);
        if (x > 0 && x + keyWidth > width) {
            x = 0;
            y += line + kGap;
        }
        Key key;
        key.swatch = QRectF(x, y + (line - kSwatch) / 2, kSwatch, kSwatch);
        key.text = QRectF(x + kSwatch + kGap, y, keyWidth - kSwatch - kGap, line);
        key.name = name;
        out.legend.push_back(key);
        x += keyWidth + kKeySpacing;
    }
    out.height = static_cast<int>(std::ceil(y + (out.legend.empty() ? 0 : line)));
    return out;
}

void UsageChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor text = palette().color(QPalette::WindowText);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const QFontMetricsF metrics(font());
    const QRectF& plot = layout_.plot;

    painter.setPen(secondary);
    const std::int64_t highest = figures_.highest();
    if (highest > 0) {
        painter.drawText(QRectF(0, 0, width(), plot.top()), Qt::AlignLeft | Qt::AlignVCenter,
                         "highest day: " + highestText(highest));
        painter.setPen(QPen(secondary, 1, Qt::DotLine));
        painter.drawLine(QPointF(plot.left(), plot.top() + 0.5),
                         QPointF(plot.right(), plot.top() + 0.5));
    } else {
        painter.drawText(plot, Qt::AlignCenter, "No usage in these days");
    }

    for (const auto& day : layout_.bars) {
        for (std::size_t s = 0; s < day.size(); ++s) {
            if (!day[s].isEmpty()) painter.fillRect(day[s], colour(s));
        }
    }
    painter.setPen(QPen(text, 1));
    painter.drawLine(QPointF(plot.left(), plot.bottom() + 0.5),
                     QPointF(plot.right(), plot.bottom() + 0.5));

    if (!figures_.days.empty()) {
        painter.setPen(secondary);
        const QRectF under(0, plot.bottom() + kGap, width(), metrics.height());
        painter.drawText(under, Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(figures_.days.front()));
        painter.drawText(under, Qt::AlignRight | Qt::AlignVCenter,
                         QString::fromStdString(figures_.days.back()));
    }

    for (std::size_t s = 0; s < layout_.legend.size(); ++s) {
        const Key& key = layout_.legend[s];
        painter.fillRect(key.swatch, colour(s));
        painter.setPen(text);
        painter.drawText(key.text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, key.name);
    }
}

}  // namespace quillmeter
