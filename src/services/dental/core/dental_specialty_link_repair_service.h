#pragma once

// What a retry of the pending specialty link repairs did: nothing is retried, so it is empty.
struct DentalSpecialtyLinkRepairReport {};

// The retry of a specialty event's links to the records it still has to complete (rows of
// dental_specialty_link_repairs). Nothing in Halvyra writes such a row and the dental runtime is
// given no repair service, so its specialty worker never calls this; a call is refused.
class DentalSpecialtyLinkRepairService {
public:
    virtual ~DentalSpecialtyLinkRepairService() = default;
    // UnsupportedError "dental_link_repair_unavailable".
    virtual DentalSpecialtyLinkRepairReport retryPending();
};
