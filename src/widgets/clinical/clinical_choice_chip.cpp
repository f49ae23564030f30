#include "widgets/clinical/clinical_choice_chip.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_text_layout.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

ClinicalChoiceChip::ClinicalChoiceChip(const QString& label, ClinicalIcon icon, QWidget* parent)
    : QAbstractButton(parent), _icon(icon)
{
    setText(label);
    setCheckable(true);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Chosen, the chip shows its check mark and its label in the chosen style: it asks for the
    // room that takes.
    connect(this, &QAbstractButton::toggled, this, [this] { updateGeometry(); });
}

void ClinicalChoiceChip::changeEvent(QEvent* event)
{
    // A chip that cannot be chosen does not offer the pointing hand.
    if (event->type() == QEvent::EnabledChange) {
        if (isEnabled())
            setCursor(Qt::PointingHandCursor);
        else
            unsetCursor();
    }
    QAbstractButton::changeEvent(event);
}

QSize ClinicalChoiceChip::sizeHint() const
{
    const ChipTheme& chip = AppTheme::of(this).chip;
    // Measured in the style it is painted in (the chosen label may be bolder than the plain one).
    const TextStyle& style = isChecked() ? chip.secondaryLabelStyle : chip.labelStyle;
    ClinicalTextLayout l(style, {TextSpan{text(), style}}, Qt::AlignLeft, 1, ClinicalTextLayout::Overflow::clip, false);
    const QSizeF t = l.layout(0);
    double w = chip.padding.left() + t.width() + chip.padding.right();
    const bool lead = _icon != ClinicalIcon::none || isChecked();
    if (lead)
        w += 18 + 8;
    const double h = std::max(32.0, chip.padding.top() + std::max(t.height(), 18.0) + chip.padding.bottom());
    return QSize(static_cast<int>(std::ceil(w)), std::max(48, static_cast<int>(std::ceil(h))));
}

void ClinicalChoiceChip::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    const ChipTheme& chip = theme.chip;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The chip is drawn 32 high and centred in its 48-high tap target.
    const double h = 32;
    const QRectF r(0.5, (height() - h) / 2 + 0.5, width() - 1.0, h - 1.0);
    QPainterPath shape;
    shape.addRoundedRect(r, h / 2, h / 2);
    // A disabled chip (a choice that is fixed, as on a signed note) is drawn faded, as the
    // other read-only controls are, and takes no hover: it still shows which choice stands.
    const bool enabled = isEnabled();
    if (!enabled)
        p.setOpacity(0.6);
    p.fillPath(shape, isChecked() ? chip.selected : chip.background);
    if (enabled && (hasFocus() || underMouse() || isDown()))
        p.fillPath(shape, ClinicalColors::withOpacity(theme.colors.ink, isDown() ? 0.10 : 0.06));
    p.setPen(QPen(chip.side.color, chip.side.width));
    p.drawPath(shape);
    double x = chip.padding.left();
    const double cy = r.center().y();
    if (isChecked()) {
        ClinicalIcons::paint(&p, QRectF(x, cy - 9, 18, 18), ClinicalIcon::check, 18, chip.checkmark);
        x += 26;
    } else if (_icon == ClinicalIcon::check) {
        // A chip that stands for yes or no shows an empty box while off, so that off and on
        // differ in shape and not only in colour.
        p.setPen(QPen(theme.controlBoundary, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(x + 2, cy - 7, 14, 14), 3, 3);
        x += 26;
    } else if (_icon != ClinicalIcon::none) {
        ClinicalIcons::paint(&p, QRectF(x, cy - 9, 18, 18), _icon, 18, theme.colors.inkMuted);
        x += 26;
    }
    const TextStyle style = isChecked() ? chip.secondaryLabelStyle : chip.labelStyle;
    ClinicalTextLayout l(style, {TextSpan{text(), style}}, Qt::AlignLeft, 1, ClinicalTextLayout::Overflow::ellipsis, false);
    const QSizeF t = l.layout(0);
    l.draw(&p, QPointF(x, cy - t.height() / 2));
    if (hasFocus())
        ClinicalFocusRing::paint(&p, shape, theme.colors);
}

void ClinicalChoiceChip::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
