#pragma once

#include <QColor>
#include <QList>
#include <QRectF>

class QPainter;

// The painters of card rims: the facet (light above, shade below) and the prism edge.
class ClinicalSurfacePainters {
public:
    // A 1-wide rounded rim inset by 0.5: the top edge and its corners in `upper`, the bottom
    // edge and its corners in `lower`, and the sides fading from one to the other (a cut at
    // the middle would show as a step in the card's outline).
    static void paintFacet(QPainter* painter, const QRectF& rect, double radius, const QColor& upper, const QColor& lower);
    // A rounded rim inset by 0.5 stroked with the diagonal gradient of `colors` at
    // `opacity`; nothing when the opacity is 0 or less.
    static void paintPrismEdge(QPainter* painter, const QRectF& rect, double radius, const QList<QColor>& colors,
                               double opacity, double strokeWidth);
    // A soft shadow of a rounded rectangle (blur in logical pixels), drawn as stacked
    // translucent outlines; Qt has no box-shadow for painted shapes.
    static void paintShadow(QPainter* painter, const QRectF& rect, double radius, const QColor& color, const QPointF& offset,
                            double blur);
};
