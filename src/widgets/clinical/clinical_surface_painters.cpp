#include "widgets/clinical/clinical_surface_painters.h"

#include "theme/clinical_prism.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

// The colour a fraction `t` of the way from `a` to `b` with the colours weighted by their
// alphas (as the painter blends), so that a near-transparent end does not tint the middle.
QColor premultipliedMix(const QColor& a, const QColor& b, double t)
{
    const double alpha = a.alphaF() * (1 - t) + b.alphaF() * t;
    if (alpha <= 0)
        return QColor(0, 0, 0, 0);
    const auto channel = [&](double x, double y) { return (x * a.alphaF() * (1 - t) + y * b.alphaF() * t) / alpha; };
    QColor c;
    c.setRgbF(static_cast<float>(channel(a.redF(), b.redF())), static_cast<float>(channel(a.greenF(), b.greenF())),
              static_cast<float>(channel(a.blueF(), b.blueF())), static_cast<float>(alpha));
    return c;
}

} // namespace

void ClinicalSurfacePainters::paintFacet(QPainter* painter, const QRectF& rect, double radius, const QColor& upper,
                                         const QColor& lower)
{
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(QBrush(facetGradient(r, upper, lower)), 1.0, Qt::SolidLine, Qt::RoundCap));
    painter->drawPath(path);
    painter->restore();
}

QLinearGradient ClinicalSurfacePainters::facetGradient(const QRectF& rect, const QColor& upper, const QColor& lower)
{
    // The light of the upper half turns into the shade of the lower half across the middle
    // fifth of the height, along a smooth step: the sides carry no seam where they meet.
    QLinearGradient g(QPointF(rect.center().x(), rect.top()), QPointF(rect.center().x(), rect.bottom()));
    constexpr double from = 0.4;
    constexpr double to = 0.6;
    constexpr int steps = 8;
    g.setColorAt(0.0, upper);
    for (int i = 0; i <= steps; ++i) {
        const double u = static_cast<double>(i) / steps;
        const double eased = u * u * (3 - 2 * u);
        g.setColorAt(from + (to - from) * u, premultipliedMix(upper, lower, eased));
    }
    g.setColorAt(1.0, lower);
    return g;
}

void ClinicalSurfacePainters::paintPrismEdge(QPainter* painter, const QRectF& rect, double radius, const QList<QColor>& colors,
                                             double opacity, double strokeWidth)
{
    if (opacity <= 0)
        return;
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(QBrush(ClinicalPrism::diagonal(colors, r, opacity)), strokeWidth));
    painter->drawRoundedRect(r, radius, radius);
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
        c.setAlphaF(static_cast<float>(color.alphaF() * (1.0 - t) * 2.0 / steps));
        painter->setBrush(c);
        const QRectF r = base.adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2);
        painter->drawRoundedRect(r, radius + spread / 2, radius + spread / 2);
    }
    painter->restore();
}
