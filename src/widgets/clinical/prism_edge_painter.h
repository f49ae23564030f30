#pragma once

#include <QColor>
#include <QList>
#include <QRectF>

class QPainter;

// The prism edge of a tappable card: a rounded rim in the brand's prism colours.
class PrismEdgePainter {
public:
    // A rounded rim inset by 0.5 stroked with the diagonal gradient of `colors` at
    // `opacity`; nothing when the opacity is 0 or less.
    static void paint(QPainter* painter, const QRectF& rect, double radius, const QList<QColor>& colors, double opacity,
                      double strokeWidth);
};
