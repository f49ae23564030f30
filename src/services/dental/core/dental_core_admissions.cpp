#include "services/dental/core/dental_core_admissions.h"

#include "services/dental/core/dental_core_inbound_admission.h"
#include "services/dental/dental_lifecycle_routines.h"

void registerDentalCoreAdmissions(DentalLifecycleRoutines& routines)
{
    routines.validators.insert(QStringLiteral("DentalCoreInboundAdmission"), &DentalCoreInboundAdmission::validateDecoded);
}
