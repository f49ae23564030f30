/*
 * Enters three check functions in the validators table of the routines, each under the name of the
 * class that owns it. The exam check needs no codec object kept alive, as it builds its own from
 * the tenant in the result.
 */
#include "services/dental/periodontal/dental_periodontal_imaging_admissions.h"

#include "services/dental/dental_lifecycle_routines.h"
#include "services/dental/imaging/imaging_resource_admission.h"
#include "services/dental/periodontal/periodontal_exam_codec.h"
#include "services/dental/periodontal/periodontal_prevention_codec.h"

void DentalPeriodontalImagingAdmissions::registerInto(DentalLifecycleRoutines& routines)
{
    routines.validators.insert(QStringLiteral("ImagingResourceAdmission"), &ImagingResourceAdmission::validateDecoded);
    routines.validators.insert(QStringLiteral("PeriodontalExamCodec"), &PeriodontalExamCodec::validateDecoded);
    routines.validators.insert(QStringLiteral("PeriodontalPreventionCodec"), &PeriodontalPreventionCodec::validateDecoded);
}
