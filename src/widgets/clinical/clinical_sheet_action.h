#pragma once

#include "widgets/clinical/clinical_icon.h"
#include "widgets/clinical/clinical_status_tone.h"

#include <QString>
#include <QVariant>

// One line of an action sheet; tapping it returns `value`. A line that is not enabled is shown
// dimmed and cannot be chosen.
struct ClinicalSheetAction {
    QVariant value;
    QString label;
    QString description;
    ClinicalIcon icon = ClinicalIcon::none;
    ClinicalStatusTone tone = ClinicalStatusTone::neutral;
    bool enabled = true;
};
