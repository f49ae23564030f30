/*
 * Animates a circle of ink that the host widget paints. press() sets the origin and starts the
 * spread, release() starts the fade, and each animation step stores _spread or _opacity and has
 * the host repaint. Under reduced motion both values jump straight to their end.
 */
#include "widgets/clinical/clinical_ink_ripple.h"

#include "theme/app_motion.h"

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <cmath>

ClinicalInkRipple::ClinicalInkRipple(QWidget* host) : QObject(host), _host(host)
{
    _grow.setStartValue(0.0);
    _grow.setEndValue(1.0);
    _grow.setEasingCurve(QEasingCurve::OutCubic);
    connect(&_grow, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _spread = v.toDouble();
        _host->update();
    });
    _fade.setStartValue(1.0);
    _fade.setEndValue(0.0);
    connect(&_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _opacity = v.toDouble();
        _host->update();
    });
}

void ClinicalInkRipple::press(const QPointF& at)
{
    // A fade left over from the last press would go on lowering _opacity under the new one.
    _fade.stop();
    _held = true;
    _origin = at;
    _opacity = 1.0;
    if (AppMotion::isReduced(_host)) {
        _spread = 1.0;
        _host->update();
        return;
    }
    _spread = 0.0;
    _grow.stop();
    _grow.setDuration(AppMotion::sweepFor(_host) / 2);
    _grow.start();
}

void ClinicalInkRipple::release()
{
    // Without a press there is nothing to fade; starting the fade anyway would bring the ink back
    // at full opacity.
    if (!_held)
        return;
    _held = false;
    if (AppMotion::isReduced(_host)) {
        _opacity = 0.0;
        _host->update();
        return;
    }
    _fade.stop();
    _fade.setDuration(AppMotion::standardFor(_host));
    _fade.start();
}

void ClinicalInkRipple::paint(QPainter* painter, const QPainterPath& clip, const QColor& color) const
{
    if (_opacity <= 0 || _spread <= 0)
        return;
    const QRectF r = _host->rect();
    // Distance to the farthest corner: in a 100 by 40 host pressed at (30, 10) it is hypot(70,
    // 30), about 76, so the full circle covers the host.
    const double far = std::hypot(std::max(_origin.x(), r.width() - _origin.x()), std::max(_origin.y(), r.height() - _origin.y()));
    QColor c = color;
    c.setAlphaF(static_cast<float>(c.alphaF() * _opacity));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setClipPath(clip);
    painter->setPen(Qt::NoPen);
    painter->setBrush(c);
    painter->drawEllipse(_origin, far * _spread, far * _spread);
    painter->restore();
}
