/*
 * Refuses each retry by throwing UnsupportedError, so no report is returned here.
 */
#include "services/dental/core/dental_specialty_link_repair_service.h"

#include "runtime/unsupported_error.h"

DentalSpecialtyLinkRepairReport DentalSpecialtyLinkRepairService::retryPending()
{
    throw UnsupportedError(QStringLiteral("dental_link_repair_unavailable"));
}
