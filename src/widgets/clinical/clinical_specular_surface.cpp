#include "widgets/clinical/clinical_specular_surface.h"

#include "theme/clinical_colors.h"

QColor ClinicalSpecularSurface::blend(const QColor& over, const QColor& under)
{
    const double a = over.alphaF();
    const double b = under.alphaF();
    const double out = a + b * (1 - a);
    if (out <= 0)
        return QColor(0, 0, 0, 0);
    const auto channel = [&](double x, double y) { return (x * a + y * b * (1 - a)) / out; };
    QColor c;
    c.setRgbF(static_cast<float>(channel(over.redF(), under.redF())), static_cast<float>(channel(over.greenF(), under.greenF())),
              static_cast<float>(channel(over.blueF(), under.blueF())), static_cast<float>(out));
    return c;
}

QLinearGradient ClinicalSpecularSurface::gradient(const ClinicalColors& colors, const QRectF& rect, const QColor& base)
{
    QColor sheen = colors.sheen;
    sheen.setAlphaF(sheen.alphaF() * 0.55f);
    QLinearGradient g(QPointF(rect.center().x(), rect.top()), QPointF(rect.center().x(), rect.bottom()));
    g.setColorAt(0.0, blend(sheen, base));
    g.setColorAt(0.5, base);
    g.setColorAt(1.0, base);
    return g;
}

QLinearGradient ClinicalSpecularSurface::gradient(const QWidget* context, const QRectF& rect, const QColor& base)
{
    return gradient(ClinicalColors::of(context), rect, base);
}
