#pragma once

// The outcome of retrying pending specialty link repairs; empty, as none is ever retried.
struct DentalSpecialtyLinkRepairReport {};

// Retries the links a specialty event still owes to other records (rows of
// dental_specialty_link_repairs). No such row is written and the dental runtime holds no repair
// service, so its specialty worker never gets here; retryPending throws if it is called.
class DentalSpecialtyLinkRepairService {
public:
    virtual ~DentalSpecialtyLinkRepairService() = default;
    // UnsupportedError "dental_link_repair_unavailable".
    virtual DentalSpecialtyLinkRepairReport retryPending();
};
