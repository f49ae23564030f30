/*
 * Fills a table that finds the decoded-result check of a speciality by the name of its admission
 * class. The caller owns the hash and passes it in by reference; other entries in it stay as they
 * are. Nothing is validated during the call, as only the functions are stored.
 */
#include "services/dental/speciality/dental_speciality_admissions.h"

#include "services/dental/speciality/endodontic_admission.h"
#include "services/dental/speciality/implant_admission.h"
#include "services/dental/speciality/lab_case_admission.h"
#include "services/dental/speciality/orthodontic_admission.h"
#include "services/dental/speciality/paediatric_admission.h"
#include "services/dental/speciality/pathology_admission.h"
#include "services/dental/speciality/prosthodontic_admission.h"
#include "services/dental/speciality/screening_batch_admission.h"
#include "services/dental/speciality/surgical_admission.h"

void DentalSpecialityAdmissions::addValidators(QHash<QString, ClinicalResourceValidator>& validators)
{
    // The key is plain text that the compiler does not tie to the class beside it, so renaming a
    // class leaves its key unchanged. Inserting under a key already present replaces the earlier
    // validator.
    validators.insert(QStringLiteral("LabCaseAdmission"), &LabCaseAdmission::validateDecoded);
    validators.insert(QStringLiteral("ImplantAdmission"), &ImplantAdmission::validateDecoded);
    validators.insert(QStringLiteral("EndodonticAdmission"), &EndodonticAdmission::validateDecoded);
    validators.insert(QStringLiteral("ProsthodonticAdmission"), &ProsthodonticAdmission::validateDecoded);
    validators.insert(QStringLiteral("PaediatricAdmission"), &PaediatricAdmission::validateDecoded);
    validators.insert(QStringLiteral("ScreeningBatchAdmission"), &ScreeningBatchAdmission::validateDecoded);
    validators.insert(QStringLiteral("SurgicalAdmission"), &SurgicalAdmission::validateDecoded);
    validators.insert(QStringLiteral("PathologyAdmission"), &PathologyAdmission::validateDecoded);
    validators.insert(QStringLiteral("OrthodonticAdmission"), &OrthodonticAdmission::validateDecoded);
}
