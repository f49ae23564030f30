/*
 * Carries the outcome of a refused presence request as an error, so that a handler can branch on
 * the outcome instead of parsing the text.
 */
#pragma once

#include "runtime/halvyra_error.h"
#include "services/security/device_user_presence_outcome.h"

// The user did not confirm a user-presence request. Text form
// "DeviceUserPresenceRefused(" + outcome name + ")".
class DeviceUserPresenceRefused : public HalvyraError {
public:
    // The base is built before _outcome, so its text is made from the parameter and not from the
    // member.
    explicit DeviceUserPresenceRefused(DeviceUserPresenceOutcome outcome)
        : HalvyraError(QStringLiteral("DeviceUserPresenceRefused(") + deviceUserPresenceOutcomeName(outcome) +
                       QLatin1Char(')')),
          _outcome(outcome)
    {
    }
    const char* typeName() const noexcept override { return "DeviceUserPresenceRefused"; }
    DeviceUserPresenceOutcome outcome() const noexcept { return _outcome; }

private:
    DeviceUserPresenceOutcome _outcome;
};
