#pragma once

#include "widgets/clinical/clinical_icon.h"

#include <QString>
#include <QVariant>

// One option of a choice field; its value is compared with the field's value by equality.
struct ClinicalChoice {
    QVariant value;
    QString label;
    QString description;
    ClinicalIcon icon = ClinicalIcon::none;
};

enum class ClinicalChoicePresentation { dropdown, segmented, chips };
