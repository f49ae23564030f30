#pragma once

#include "services/security/active_epoch_key.h"
#include "services/security/epoch_prepare_request.h"

// Rotates the clinic's epoch key (the settings screen's key rotation is the caller).
struct EpochRotationRequest {
    EpochPrepareRequest prepare;
};

class KeyEpochCoordinator {
public:
    virtual ~KeyEpochCoordinator() = default;
    // A copy of the new active epoch key.
    virtual ActiveEpochKey rotate(const EpochRotationRequest& request) = 0;
};
