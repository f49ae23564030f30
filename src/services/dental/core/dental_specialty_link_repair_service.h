#pragma once

// What a retry of the pending specialty link repairs did. No service of this program retries
// them, so the report carries nothing yet.
struct DentalSpecialtyLinkRepairReport {};

// Retries the links from specialty events to the records they still have to complete (rows of
// dental_specialty_link_repairs). This program writes no such row and never installs a service,
// so the dental runtime's specialty worker never reaches one; retrying is unavailable.
class DentalSpecialtyLinkRepairService {
public:
    virtual ~DentalSpecialtyLinkRepairService() = default;
    // UnsupportedError "dental_link_repair_unavailable".
    virtual DentalSpecialtyLinkRepairReport retryPending();
};
