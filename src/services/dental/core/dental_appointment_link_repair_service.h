#pragma once

// What a retry of the pending appointment link repairs did. No service of this program retries
// them, so the report carries nothing yet.
struct DentalAppointmentLinkRepairReport {};

// Retries the links from treatment-plan items to the appointments still to be booked (rows of
// dental_appointment_link_repairs). This program writes no such row and never installs a
// service, so the dental runtime's appointment worker never reaches one; retrying is
// unavailable.
class DentalAppointmentLinkRepairService {
public:
    virtual ~DentalAppointmentLinkRepairService() = default;
    // UnsupportedError "dental_link_repair_unavailable".
    virtual DentalAppointmentLinkRepairReport retryPending();
};
