#include "ui/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <cmath>

namespace quillmeter {
namespace {

void drawRunning(QPainter& p, double s) {
    // A seal: a circle with twelve small scallops.
    QPainterPath seal;
    const QPointF c(s / 2, s / 2);
    const double outer = s * 0.47;
    const double inner = s * 0.40;
    for (int i = 0; i <= 48; ++i) {
        const double a = i * M_PI / 24;
        const double r = (i % 4 < 2) ? outer : inner + (outer - inner) * 0.5;
        const QPointF point(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
        if (i == 0) {
            seal.moveTo(point);
        } else {
            seal.lineTo(point);
        }
    }
    seal.closeSubpath();
    p.setPen(QPen(QColor(0x14, 0x53, 0x2d), std::max(1.0, s / 24)));
    p.setBrush(QColor(0x22, 0xa0, 0x55));
    p.drawPath(seal);
    QPen mark(Qt::white, std::max(1.5, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    QPainterPath check;
    check.moveTo(s * 0.30, s * 0.52);
    check.lineTo(s * 0.44, s * 0.66);
    check.lineTo(s * 0.70, s * 0.36);
    p.drawPath(check);
}

void drawWarning(QPainter& p, double s) {
    const QPolygonF triangle(
        {QPointF(s * 0.5, s * 0.06), QPointF(s * 0.96, s * 0.90), QPointF(s * 0.04, s * 0.90)});
    p.setPen(QPen(QColor(0x5c, 0x3b, 0x00), std::max(1.0, s / 24), Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    p.setBrush(QColor(0xf5, 0xb0, 0x1a));
    p.drawPolygon(triangle);
    p.setPen(QPen(QColor(0x2b, 0x1c, 0x00), std::max(1.5, s / 9), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.60));
    p.drawPoint(QPointF(s * 0.5, s * 0.76));
}

}  // namespace

QPixmap Icons::draw(Symbol symbol, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (symbol == Symbol::running) {
        drawRunning(painter, size);
    } else {
        drawWarning(painter, size);
    }
    return pixmap;
}

QIcon Icons::icon(Symbol symbol) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(draw(symbol, size));
    return icon;
}

}  // namespace quillmeter
