#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QColor>
#include <QString>

struct ClinicalColors;

// The tone of a card: its ground, border, foreground, icon and the tone line's label.
enum class ClinicalCardTone { neutral, success, warning, danger, info };

struct ClinicalCardPresentation {
    QColor ground;
    QColor border;
    QColor foreground;
    ClinicalIcon icon = ClinicalIcon::none;
    QString label;

    static ClinicalCardPresentation of(ClinicalCardTone tone, const ClinicalColors& colors);
};
