/*
 * Paints a card's rim and its soft shadow straight onto the caller's painter, restoring the
 * painter's state afterwards.
 */
#include "widgets/clinical/clinical_surface_painters.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

void ClinicalSurfacePainters::paintFacet(QPainter* painter, const QRectF& rect, double radius, const QColor& upper,
                                         const QColor& lower)
{
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    const double top = r.top() + std::min(radius, r.height() / 2);
    // The fade runs between the corners: 100 by 40 with radius 12 fades from 12.5 to 27.5. With
    // radius 30 both ends would meet at 20, so the end is pushed to 21 to keep the gradient from
    // having no length.
    const double bottom = std::max(top + 1, r.bottom() - std::min(radius, r.height() / 2));
    QLinearGradient fade(QPointF(0, top), QPointF(0, bottom));
    fade.setColorAt(0, upper);
    fade.setColorAt(1, lower);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(QBrush(fade), 1.0, Qt::SolidLine, Qt::RoundCap));
    painter->drawPath(path);
    painter->restore();
}

void ClinicalSurfacePainters::paintShadow(QPainter* painter, const QRectF& rect, double radius, const QColor& color,
                                          const QPointF& offset, double blur)
{
    if (color.alpha() == 0 || blur <= 0)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    // Concentric rounded rectangles whose alphas add up to a Gaussian-like falloff.
    const int steps = std::max(4, static_cast<int>(std::ceil(blur / 2)));
    const QRectF base = rect.translated(offset);
    for (int i = steps; i >= 1; --i) {
        const double spread = blur * i / steps;
        const double t = static_cast<double>(i) / steps;
        QColor c = color;
        // With blur 12 there are 6 steps, weighted from 0 for the outermost to about 0.28 for the
        // innermost, 5/6 of the colour's alpha in sum.
        c.setAlphaF(static_cast<float>(color.alphaF() * (1.0 - t) * 2.0 / steps));
        painter->setBrush(c);
        // Half the spread goes to each side, so blur 12 reaches at most 6 beyond the shape; the
        // radius grows equally to keep the corners concentric.
        const QRectF r = base.adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2);
        painter->drawRoundedRect(r, radius + spread / 2, radius + spread / 2);
    }
    painter->restore();
}
