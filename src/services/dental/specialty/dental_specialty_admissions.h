#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_providers.h"

#include <QHash>
#include <QString>

// The validators of the specialty event and screening families, by owner name, as the
// lifecycle routines hand them to the catalogue and the admission chain.
class DentalSpecialtyAdmissions {
public:
    DentalSpecialtyAdmissions() = delete;

    static void addValidators(QHash<QString, ClinicalResourceValidator>& validators);
};
