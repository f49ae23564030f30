#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QColor>
#include <QString>

struct ClinicalColors;

// The six status tones, each with a ground, an ink and a glow of the palette, an icon and
// the word assistive technology reads after the label.
enum class ClinicalStatusTone { neutral, success, warning, danger, info, recall };

struct ClinicalToneColors {
    QColor ground;
    QColor ink;
    QColor glow;
    ClinicalIcon icon = ClinicalIcon::none;
    QString word;

    static ClinicalToneColors of(ClinicalStatusTone tone, const ClinicalColors& colors);
};
