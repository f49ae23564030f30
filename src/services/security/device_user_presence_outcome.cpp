/*
 * Gives a presence outcome its bare name and its qualified text, both from one table.
 */
#include "services/security/device_user_presence_outcome.h"

#include "runtime/enum_names.h"

namespace {
// The names follow the order of the enumerators.
constexpr EnumNames<DeviceUserPresenceOutcome, 4> kNames{{u"cancelled", u"timedOut", u"lockedOut", u"failed"}};
}  // namespace

QString deviceUserPresenceOutcomeName(DeviceUserPresenceOutcome outcome)
{
    return kNames.name(outcome);
}

QString deviceUserPresenceOutcomeText(DeviceUserPresenceOutcome outcome)
{
    return QStringLiteral("DeviceUserPresenceOutcome.") + kNames.name(outcome);
}
