#include "services/dental/dental_lifecycle_routines.h"

#include "services/clinical_resources/clinical_pending_routine.h"

ClinicalResourceValidator DentalLifecycleRoutines::validator(const QString& owner) const
{
    if (const auto it = validators.constFind(owner); it != validators.constEnd() && *it)
        return *it;
    return [](const ClinicalResourceDecodeResult&) -> std::optional<QString> {
        return QStringLiteral("dental_reader_pending");
    };
}

std::any DentalLifecycleRoutines::orPending(const std::any& routine, const QString& owner)
{
    return routine.has_value() ? routine : std::any(ClinicalPendingRoutine{owner});
}
