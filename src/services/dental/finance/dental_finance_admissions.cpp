/*
 * Fills the lifecycle routines with the finance and patient-experience entry points. Each
 * validator is stored under its owner's name as a function to call later, so nothing is validated
 * here. The keys are what a lookup must match, so renaming one means changing its users too.
 */
#include "services/dental/finance/dental_finance_admissions.h"

#include "services/dental/dental_lifecycle_routines.h"
#include "services/dental/finance/finance_estimate_admission.h"
#include "services/dental/finance/financial_event_admission.h"
#include "services/dental/relationships/patient_experience_admission.h"
#include "services/dental/relationships/patient_experience_erasure_planner.h"

#include <functional>

void DentalFinanceAdmissions::registerInto(DentalLifecycleRoutines& routines)
{
    routines.validators.insert(QStringLiteral("FinanceEstimateAdmission"), &FinanceEstimateAdmission::validateDecoded);
    routines.validators.insert(QStringLiteral("FinanceEstimateLifecycle"), &FinanceEstimateLifecycle::validateDecoded);
    routines.validators.insert(QStringLiteral("FinancialEventAdmission"), &FinancialEventAdmission::validateDecoded);
    routines.validators.insert(QStringLiteral("FinancialEventLifecycle"), &FinancialEventLifecycle::validateDecoded);
    routines.validators.insert(QStringLiteral("PatientExperienceAdmission"), &PatientExperienceAdmission::validateDecoded);
    // Wrapped with its signature spelled out: one string list in, a list of string lists out.
    routines.patientExperienceErasureChunks =
        std::function<QList<QStringList>(const QStringList&)>(&PatientExperienceErasurePlanner::chunks);
}
