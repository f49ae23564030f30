#include "services/dental/core/dental_appointment_link_repair_service.h"

#include "runtime/unsupported_error.h"

DentalAppointmentLinkRepairReport DentalAppointmentLinkRepairService::retryPending()
{
    throw UnsupportedError(QStringLiteral("dental_link_repair_unavailable"));
}
