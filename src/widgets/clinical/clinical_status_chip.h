#pragma once

#include "widgets/clinical/clinical_cached_shadow_effect.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QPointer>
#include <QWidget>

class ClinicalIconView;
class ClinicalScriptText;
struct ClinicalColors;

// A short status in one of six tones: a glossy pill with the tone's icon and the label,
// read as "label, tone word".
class ClinicalStatusChip : public QWidget {
    Q_OBJECT
public:
    ClinicalStatusChip(const QString& label, ClinicalStatusTone tone = ClinicalStatusTone::neutral, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    QString label() const;
    void setTone(ClinicalStatusTone tone);
    ClinicalStatusTone tone() const { return _tone; }
    void setIcon(ClinicalIcon icon);
    ClinicalIcon icon() const { return _icon; }
    QString semanticLabel() const;
    // The pill under a chip of `tone` and its glow, as the chip's effect draws them.
    static ClinicalCachedShadowEffect::Ground groundOf(ClinicalStatusTone tone, const ClinicalColors& colors);
    static constexpr QPointF glowOffset{0, 2};
    static constexpr double glowBlur = 12;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    ClinicalCachedShadowEffect::Ground ground() const;
    static void paintPill(QPainter& p, const QRectF& rect, const ClinicalColors& colors, const QColor& ground, const QColor& ink);

    ClinicalStatusTone _tone;
    ClinicalIcon _icon = ClinicalIcon::none;
    ClinicalIconView* _iconView;
    ClinicalScriptText* _text;
    // Null once another effect has taken its place; the chip then paints its own pill.
    QPointer<ClinicalCachedShadowEffect> _glow;
};
