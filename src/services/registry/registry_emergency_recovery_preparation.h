#pragma once

#include "runtime/instant.h"

#include <QString>

// A prepared emergency recovery request: the id a recovery operator needs and its expiry (UTC).
struct RegistryEmergencyRecoveryPreparation {
    QString requestId;
    Instant expiresAt;
};
