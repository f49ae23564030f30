#pragma once

#include <QColor>
#include <QList>
#include <QRectF>

class QPainter;

// The painters of surfaces: the facet rim of cards (light above, shade below) and soft shadows.
class ClinicalSurfacePainters {
public:
    // A 1-wide rounded rim inset by 0.5: the top edge and its corners in `upper`, the bottom
    // edge and its corners in `lower`, and the sides fading from one to the other (a cut at
    // the middle would show as a step in the card's outline).
    static void paintFacet(QPainter* painter, const QRectF& rect, double radius, const QColor& upper, const QColor& lower);
    // A soft shadow of a rounded rectangle (blur in logical pixels), drawn as stacked
    // translucent outlines; Qt has no box-shadow for painted shapes.
    static void paintShadow(QPainter* painter, const QRectF& rect, double radius, const QColor& color, const QPointF& offset,
                            double blur);
};
