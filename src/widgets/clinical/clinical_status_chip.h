#pragma once

#include "widgets/clinical/clinical_status_tone.h"

#include <QWidget>

class ClinicalIconView;
class ClinicalScriptText;
class QGraphicsDropShadowEffect;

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
    QString semanticLabel() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();

    ClinicalStatusTone _tone;
    ClinicalIcon _icon = ClinicalIcon::none;
    ClinicalIconView* _iconView;
    ClinicalScriptText* _text;
    QGraphicsDropShadowEffect* _glow;
};
