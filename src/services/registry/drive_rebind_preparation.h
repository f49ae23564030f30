#pragma once

#include "runtime/instant.h"

#include <QString>

// A move of the clinic to another Google account, prepared at the registry and not yet
// claimed: its pending id, the e-mail the new account must have (as the registry echoes it)
// and the instant after which the registry no longer honours it.
struct DriveRebindPreparation {
    QString pendingId;
    QString expectedEmail;
    Instant expiresAt;
};
