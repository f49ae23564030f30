#include "services/dental/specialty/dental_specialty_admissions.h"

#include "services/dental/specialty/orthodontic_admission.h"
#include "services/dental/specialty/screening_batch_admission.h"

void DentalSpecialtyAdmissions::addValidators(QHash<QString, ClinicalResourceValidator>& validators)
{
    validators.insert(QStringLiteral("ScreeningBatchAdmission"), &ScreeningBatchAdmission::validateDecoded);
    validators.insert(QStringLiteral("OrthodonticAdmission"), &OrthodonticAdmission::validateDecoded);
}
