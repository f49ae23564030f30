/*
 * Draws a status pill whose look follows from its tone, an optional icon override and the palette.
 * The setters store their value and call refresh, which pushes icon, ink and accessible name to
 * the children and the chip. The pill itself has two routes to the screen, both through paintPill:
 * the glow effect draws it from the description ground() returns, or paintEvent does when the
 * effect does not.
 */
#include "widgets/clinical/clinical_status_chip.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_cached_shadow_effect.h"
#include "widgets/clinical/clinical_focus_ring.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_specular_surface.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

ClinicalStatusChip::ClinicalStatusChip(const QString& label, ClinicalStatusTone tone, QWidget* parent)
    : QWidget(parent), _tone(tone)
{
    setMinimumHeight(32);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 4);
    layout->setSpacing(8);
    // Icon and colour are placeholders here; refresh at the end of the constructor fills them in,
    // so both children must exist before it runs.
    _iconView = new ClinicalIconView(ClinicalIcon::none, 16, nullptr, this);
    _text = new ClinicalScriptText(label, ClinicalTextRole::status, this);
    _text->setWrap(false);
    _text->setMaxLines(1);
    _text->setShrinkable(true);
    _text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(_iconView, 0, Qt::AlignVCenter);
    layout->addWidget(_text, 1, Qt::AlignVCenter);
    // The tone's glow under the pill, from the palette in force whenever it is drawn.
    _glow = new ClinicalCachedShadowEffect([this] { return ground(); }, glowOffset, glowBlur, this);
    // The widget owns its effect and deletes it when another is set, which is what turns the
    // guarded _glow pointer null.
    setGraphicsEffect(_glow);
    refresh();
}

void ClinicalStatusChip::setLabel(const QString& label)
{
    // The text child holds the sole copy of the label; refresh is still needed because the
    // accessible name contains it.
    _text->setText(label);
    refresh();
}

QString ClinicalStatusChip::label() const
{
    return _text->text();
}

void ClinicalStatusChip::setTone(ClinicalStatusTone tone)
{
    _tone = tone;
    refresh();
}

void ClinicalStatusChip::setIcon(ClinicalIcon icon)
{
    _icon = icon;
    refresh();
}

QString ClinicalStatusChip::semanticLabel() const
{
    // The word is the same in every palette, so the light one serves here. "Paid" in the success
    // tone reads "Paid, success".
    return label() + QStringLiteral(", ") + ClinicalToneColors::of(_tone, ClinicalColors::light()).word;
}

QSize ClinicalStatusChip::sizeHint() const
{
    // Raises the height to at least 32 and leaves the width as the layout computed it.
    return QWidget::sizeHint().expandedTo(QSize(0, 32));
}

QSize ClinicalStatusChip::minimumSizeHint() const
{
    return QWidget::minimumSizeHint().expandedTo(QSize(0, 32));
}

void ClinicalStatusChip::refresh()
{
    // A local copy lets the lambdas below capture the tone by value instead of the chip. They keep
    // that tone until the next refresh replaces them, so a tone change must come through here.
    const ClinicalStatusTone tone = _tone;
    const ClinicalColors colors = ClinicalColors::of(this);
    const ClinicalToneColors t = ClinicalToneColors::of(tone, colors);
    _iconView->setIcon(_icon != ClinicalIcon::none ? _icon : t.icon);
    _iconView->setColorRole([tone](const ClinicalColors& c) { return ClinicalToneColors::of(tone, c).ink; });
    _text->setBaseStyle([tone](const AppTheme& theme) {
        return theme.textTheme.labelMedium.withColor(ClinicalToneColors::of(tone, theme.colors).ink);
    });
    ClinicalAccessibility::mark(this, QAccessible::StaticText, semanticLabel(), true);
    update();
}

ClinicalCachedShadowEffect::Ground ClinicalStatusChip::ground() const
{
    return groundOf(_tone, ClinicalColors::of(this));
}

ClinicalCachedShadowEffect::Ground ClinicalStatusChip::groundOf(ClinicalStatusTone tone, const ClinicalColors& colors)
{
    const ClinicalToneColors t = ClinicalToneColors::of(tone, colors);
    QColor glow = t.glow;
    // Replaces the alpha of the tone's glow with the palette's opacity; it does not multiply the
    // two.
    glow.setAlphaF(static_cast<float>(colors.glowOpacity));
    const QColor sheen = colors.sheen;
    const QColor base = t.ground;
    const QColor ink = t.ink;
    // The key spells sheen, ground and ink as hexadecimal ARGB, so opaque white becomes ffffffff.
    // The painter captures its colours by value because it can run after the palette reference
    // passed in is gone.
    return {QStringLiteral("status-chip|%1|%2|%3").arg(sheen.rgba(), 0, 16).arg(base.rgba(), 0, 16).arg(ink.rgba(), 0, 16), glow,
            [colors, base, ink](QPainter& p, const QRectF& rect) { paintPill(p, rect, colors, base, ink); }};
}

namespace {

// The pill's outline within `rect`, on the half pixel so its one-pixel edge is crisp.
QPainterPath pillShape(const QRectF& rect)
{
    // A chip of 100 by 32 gives an outline 99 by 31 with a corner radius of 15.5, half the height,
    // so the ends are full half circles.
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, r.height() / 2, r.height() / 2);
    return shape;
}

}  // namespace

void ClinicalStatusChip::paintPill(QPainter& p, const QRectF& rect, const ClinicalColors& colors, const QColor& ground, const QColor& ink)
{
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = pillShape(rect);
    p.fillPath(shape, ClinicalSpecularSurface::gradient(colors, r, ground));
    // The edge goes on after the fill, which would otherwise cover its inner half.
    p.setPen(QPen(ClinicalColors::withOpacity(ink, 0.28), 1.0));
    p.drawPath(shape);
}

void ClinicalStatusChip::paintEvent(QPaintEvent*)
{
    const ClinicalColors colors = ClinicalColors::of(this);
    QPainter p(this);
    // Under its glow the pill is already drawn (from the glow's image).
    if (!(_glow && _glow->drawsGround())) {
        const ClinicalToneColors t = ClinicalToneColors::of(_tone, colors);
        paintPill(p, QRectF(rect()), colors, t.ground, t.ink);
    }
    // A chip that stands for an action (a bill's status that changes it) hands its focus to
    // the action's node; it still shows where the keyboard is.
    if (hasFocus())
        ClinicalFocusRing::paint(&p, pillShape(QRectF(rect())), colors);
}
