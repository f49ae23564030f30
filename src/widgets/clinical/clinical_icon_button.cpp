/*
 * Paints a square icon button and routes its input. A mouse click and the Return or Enter key both
 * end in the clicked signal, which runs activate() and through it the callback given at
 * construction. Colours are read from the theme at each paint, so setColorRole() only has to ask
 * for a repaint.
 */
#include "widgets/clinical/clinical_icon_button.h"

#include "widgets/clinical/clinical_focus_ring.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

ClinicalIconButton::ClinicalIconButton(ClinicalIcon icon, const QString& tooltip, std::function<void()> onPressed,
                                       QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _onPressed(std::move(onPressed))
{
    setToolTip(tooltip);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ClinicalAccessibility::mark(this, QAccessible::Button, tooltip, true);
    connect(this, &QAbstractButton::clicked, this, [this] { activate(); });
}

void ClinicalIconButton::setColorRole(ColorRole color)
{
    _color = std::move(color);
    update();
}

void ClinicalIconButton::activate()
{
    if (_onPressed) {
        // Runs from a local copy, so the callable stays alive even if the action destroys this
        // button and _onPressed with it.
        std::function<void()> action = _onPressed;
        action();
    }
}

void ClinicalIconButton::paintEvent(QPaintEvent*)
{
    const AppTheme& theme = AppTheme::of(this);
    const QColor fg = _color ? _color(theme.colors) : theme.colors.ink;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    // At most one wash is laid down: pressed comes before focused, and focused before hovered.
    if (isDown())
        p.fillPath(shape, ClinicalColors::withOpacity(fg, 0.10));
    else if (hasFocus())
        p.fillPath(shape, ClinicalColors::withOpacity(fg, 0.10));
    else if (underMouse())
        p.fillPath(shape, ClinicalColors::withOpacity(fg, 0.08));
    ClinicalIcons::paint(&p, QRectF(rect()), _icon, theme.iconSize, fg);
    if (hasFocus())
        ClinicalFocusRing::paint(&p, shape, theme.colors);
}

void ClinicalIconButton::keyPressEvent(QKeyEvent* event)
{
    // click() emits clicked and does nothing on a disabled button; other keys, Space among them,
    // go to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
