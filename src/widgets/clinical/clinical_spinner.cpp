#include "widgets/clinical/clinical_spinner.h"

#include "theme/app_motion.h"
#include "theme/clinical_colors.h"
#include "widgets/clinical/clinical_icon.h"

#include <QPainter>

#include <cmath>

ClinicalSpinner::ClinicalSpinner(double size, double stroke, ColorRole color, QWidget* parent)
    : QWidget(parent), _size(size), _stroke(stroke), _color(std::move(color))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
    _spin.setStartValue(0.0);
    _spin.setEndValue(1.0);
    // The indeterminate circle's cycle, as the toolkit's progress circle runs it.
    _spin.setDuration(1333);
    _spin.setLoopCount(-1);
    connect(&_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _phase = v.toDouble();
        update();
    });
}

void ClinicalSpinner::setValue(std::optional<double> value)
{
    _value = value;
    updateSpin();
    update();
}

void ClinicalSpinner::setStroke(double stroke)
{
    _stroke = stroke;
    update();
}

void ClinicalSpinner::setColorRole(ColorRole color)
{
    _color = std::move(color);
    update();
}

void ClinicalSpinner::setShowTrack(bool track)
{
    _track = track;
    update();
}

bool ClinicalSpinner::showsHourglass() const
{
    return AppMotion::isReduced(this);
}

QSize ClinicalSpinner::sizeHint() const
{
    const int s = static_cast<int>(std::ceil(_size));
    return QSize(s, s);
}

void ClinicalSpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateSpin();
}

void ClinicalSpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    _spin.stop();
}

void ClinicalSpinner::updateSpin()
{
    const bool spinning = isVisible() && !_value && !showsHourglass();
    if (spinning && _spin.state() != QAbstractAnimation::Running)
        _spin.start();
    else if (!spinning)
        _spin.stop();
}

void ClinicalSpinner::paintEvent(QPaintEvent*)
{
    const ClinicalColors colors = ClinicalColors::of(this);
    const QColor color = _color ? _color(colors) : colors.accent;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    if (showsHourglass()) {
        ClinicalIcons::paint(&p, box, ClinicalIcon::hourglass, _size, color);
        return;
    }
    const QRectF r(box.center().x() - _size / 2 + _stroke / 2, box.center().y() - _size / 2 + _stroke / 2, _size - _stroke,
                   _size - _stroke);
    if (_track) {
        p.setPen(QPen(colors.accentSoft, _stroke));
        p.drawEllipse(r);
    }
    p.setPen(QPen(color, _stroke, Qt::SolidLine, Qt::SquareCap));
    if (_value) {
        const double v = std::clamp(*_value, 0.0, 1.0);
        p.drawArc(r, 90 * 16, static_cast<int>(-v * 360 * 16));
        return;
    }
    // Indeterminate: an arc that sweeps round and breathes in length.
    const double head = _phase * 360.0 * 2;
    const double length = 60 + 200 * (0.5 - 0.5 * std::cos(_phase * 2 * M_PI));
    p.drawArc(r, static_cast<int>((90 - head) * 16), static_cast<int>(-length * 16));
}
