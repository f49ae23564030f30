/*
 * Turns a custody value into its qualified text through a fixed name table.
 */
#include "services/security/device_key_custody.h"

#include "runtime/enum_names.h"

namespace {
// The names follow the order of the enumerators.
constexpr EnumNames<DeviceKeyCustody, 3> kNames{{u"software", u"hardware", u"undecided"}};
}  // namespace

QString deviceKeyCustodyText(DeviceKeyCustody custody)
{
    return QStringLiteral("DeviceKeyCustody.") + kNames.name(custody);
}
