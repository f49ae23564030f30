/*
 * Strokes a rounded outline without filling its inside, then hands the painter back with the pen,
 * brush and hints it came with.
 */
#include "widgets/clinical/prism_edge_painter.h"

#include "theme/clinical_prism.h"

#include <QPainter>

void PrismEdgePainter::paint(QPainter* painter, const QRectF& rect, double radius, const QList<QColor>& colors, double opacity,
                             double strokeWidth)
{
    if (opacity <= 0)
        return;
    // A rect from 0 to 100 becomes 0.5 to 99.5, so a stroke 1 wide covers whole pixels.
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(QBrush(ClinicalPrism::diagonal(colors, r, opacity)), strokeWidth));
    painter->drawRoundedRect(r, radius, radius);
    painter->restore();
}
