#include "services/dental/dental_lifecycle_routines.h"

#include "services/clinical_resources/clinical_pending_routine.h"
#include "services/dental/core/dental_core_admissions.h"
#include "services/dental/finance/dental_finance_admissions.h"
#include "services/dental/inventory/inventory_resource_admission.h"
#include "services/dental/operations/dental_role_bundle_admission.h"
#include "services/dental/operations/operatory_admission.h"
#include "services/dental/operations/provider_schedule_admission.h"
#include "services/dental/periodontal/dental_periodontal_imaging_admissions.h"
#include "services/dental/provider_profile_admission.h"
#include "services/dental/specialty/dental_specialty_admissions.h"

DentalLifecycleRoutines DentalLifecycleRoutines::current()
{
    DentalLifecycleRoutines routines;
    routines.validators.insert(QStringLiteral("InventoryResourceAdmission"), &InventoryResourceAdmission::validateDecoded);
    routines.validators.insert(QStringLiteral("ProviderScheduleAdmission"), &ProviderScheduleAdmission::validateDecoded);
    routines.validators.insert(QStringLiteral("ProviderProfileAdmission"), &ProviderProfileAdmission::validateDecoded);
    routines.validators.insert(QStringLiteral("OperatoryAdmission"), &OperatoryAdmission::validateDecoded);
    routines.validators.insert(QStringLiteral("DentalRoleBundleAdmission"), &DentalRoleBundleAdmission::validateDecoded);
    DentalFinanceAdmissions::registerInto(routines);
    registerDentalCoreAdmissions(routines);
    DentalSpecialtyAdmissions::addValidators(routines.validators);
    DentalPeriodontalImagingAdmissions::registerInto(routines);
    return routines;
}

ClinicalResourceValidator DentalLifecycleRoutines::validator(const QString& owner) const
{
    // An entry that is present but empty counts as absent, so calling the returned validator never
    // hits an empty function. The result is a copy and stays valid after this object is gone.
    if (const auto it = validators.constFind(owner); it != validators.constEnd() && *it)
        return *it;
    return [](const ClinicalResourceDecodeResult&) -> std::optional<QString> {
        return QStringLiteral("dental_reader_pending");
    };
}

std::any DentalLifecycleRoutines::orPending(const std::any& routine, const QString& owner)
{
    // Only the std::any itself is tested: whatever it holds, even an empty function object, counts
    // as given.
    return routine.has_value() ? routine : std::any(ClinicalPendingRoutine{owner});
}
