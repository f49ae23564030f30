#pragma once

#include <QString>
#include <cstdint>

// What the registry sealed for a ceremony, handed to the caller's registry call: the intent
// id, the caller's own operation id, and the revision and key epoch the intent was sealed at.
struct SealedActionAuthorization {
    QString intentId;
    QString idempotencyKey;
    std::int64_t authorizationRevision = 0;
    std::int64_t keyEpoch = 0;
};
