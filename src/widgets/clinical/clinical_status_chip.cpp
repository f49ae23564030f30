#include "widgets/clinical/clinical_status_chip.h"

#include "theme/app_theme.h"
#include "widgets/clinical/clinical_accessibility.h"
#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_script_text.h"
#include "widgets/clinical/clinical_specular_surface.h"

#include <QGraphicsDropShadowEffect>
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
    _iconView = new ClinicalIconView(ClinicalIcon::none, 16, nullptr, this);
    _text = new ClinicalScriptText(label, ClinicalTextRole::status, this);
    _text->setWrap(false);
    _text->setMaxLines(1);
    _text->setShrinkable(true);
    _text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(_iconView, 0, Qt::AlignVCenter);
    layout->addWidget(_text, 1, Qt::AlignVCenter);
    _glow = new QGraphicsDropShadowEffect(this);
    _glow->setOffset(0, 2);
    _glow->setBlurRadius(12);
    setGraphicsEffect(_glow);
    refresh();
}

void ClinicalStatusChip::setLabel(const QString& label)
{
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
    return label() + QStringLiteral(", ") + ClinicalToneColors::of(_tone, ClinicalColors::light()).word;
}

QSize ClinicalStatusChip::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(0, 32));
}

QSize ClinicalStatusChip::minimumSizeHint() const
{
    return QWidget::minimumSizeHint().expandedTo(QSize(0, 32));
}

void ClinicalStatusChip::refresh()
{
    const ClinicalStatusTone tone = _tone;
    const ClinicalColors colors = ClinicalColors::of(this);
    const ClinicalToneColors t = ClinicalToneColors::of(tone, colors);
    _iconView->setIcon(_icon != ClinicalIcon::none ? _icon : t.icon);
    _iconView->setColorRole([tone](const ClinicalColors& c) { return ClinicalToneColors::of(tone, c).ink; });
    _text->setBaseStyle([tone](const AppTheme& theme) {
        return theme.textTheme.labelMedium.withColor(ClinicalToneColors::of(tone, theme.colors).ink);
    });
    QColor glow = t.glow;
    glow.setAlphaF(static_cast<float>(colors.glowOpacity));
    _glow->setColor(glow);
    ClinicalAccessibility::mark(this, QAccessible::StaticText, semanticLabel(), true);
    update();
}

void ClinicalStatusChip::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        const ClinicalColors colors = ClinicalColors::of(this);
        QColor glow = ClinicalToneColors::of(_tone, colors).glow;
        glow.setAlphaF(static_cast<float>(colors.glowOpacity));
        _glow->setColor(glow);
    }
    QWidget::changeEvent(event);
}

void ClinicalStatusChip::paintEvent(QPaintEvent*)
{
    const ClinicalColors colors = ClinicalColors::of(this);
    const ClinicalToneColors t = ClinicalToneColors::of(_tone, colors);
    QColor glow = t.glow;
    glow.setAlphaF(static_cast<float>(colors.glowOpacity));
    // The glow follows the palette in force (setting an equal colour would repaint again).
    if (_glow->color() != glow)
        _glow->setColor(glow);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = r.height() / 2;
    QPainterPath shape;
    shape.addRoundedRect(r, radius, radius);
    p.fillPath(shape, ClinicalSpecularSurface::gradient(colors, r, t.ground));
    p.setPen(QPen(ClinicalColors::withOpacity(t.ink, 0.28), 1.0));
    p.drawPath(shape);
}
