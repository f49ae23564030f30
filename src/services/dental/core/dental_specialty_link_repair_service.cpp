#include "services/dental/core/dental_specialty_link_repair_service.h"

#include "runtime/unsupported_error.h"

// Refused: there is no pending repair to retry (see the class comment).

DentalSpecialtyLinkRepairReport DentalSpecialtyLinkRepairService::retryPending()
{
    throw UnsupportedError(QStringLiteral("dental_link_repair_unavailable"));
}
