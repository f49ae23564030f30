#pragma once

#include <QString>

// The ways a user-presence request ends without a signature.
enum class DeviceUserPresenceOutcome { cancelled, timedOut, lockedOut, failed };

// The value's name ("cancelled", "timedOut", ...).
QString deviceUserPresenceOutcomeName(DeviceUserPresenceOutcome outcome);
// "DeviceUserPresenceOutcome." followed by the name.
QString deviceUserPresenceOutcomeText(DeviceUserPresenceOutcome outcome);
