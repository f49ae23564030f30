/*
 * Registers the validators of the specialty folder's nine admission classes in a hash the caller
 * provides. Each entry pairs a class name as text with that class's check for decoded results, to
 * be looked up and called later.
 */
#include "services/dental/specialty/dental_specialty_admissions.h"

#include "services/dental/specialty/endodontic_admission.h"
#include "services/dental/specialty/implant_admission.h"
#include "services/dental/specialty/lab_case_admission.h"
#include "services/dental/specialty/orthodontic_admission.h"
#include "services/dental/specialty/paediatric_admission.h"
#include "services/dental/specialty/pathology_admission.h"
#include "services/dental/specialty/prosthodontic_admission.h"
#include "services/dental/specialty/screening_batch_admission.h"
#include "services/dental/specialty/surgical_admission.h"

void DentalSpecialtyAdmissions::addValidators(QHash<QString, ClinicalResourceValidator>& validators)
{
    // These keys are the same texts that DentalSpecialityAdmissions uses. If both functions fill
    // one hash, the later call replaces the entries of the earlier one. Within this function the
    // keys all differ, so the order of the lines does not matter.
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
