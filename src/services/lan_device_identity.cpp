/*
 * Reduces two device ids to a trimmed list without blanks or duplicates, and compares other ids
 * against it. If both are blank, primary() is empty and matches() is always false.
 */
#include "services/lan_device_identity.h"

#include "runtime/text_utils.h"

LanDeviceIdentity::LanDeviceIdentity(const QString& localDeviceId, const QString& registryDeviceId)
{
    const QString registry = TextUtils::trim(registryDeviceId);
    const QString local = TextUtils::trim(localDeviceId);
    if (!registry.isEmpty())
        _ids.append(registry);
    // " r1 " and "r1" yield one entry.
    if (!local.isEmpty() && local != registry)
        _ids.append(local);
}

std::optional<QString> LanDeviceIdentity::primary() const
{
    if (_ids.isEmpty())
        return std::nullopt;
    return _ids.first();
}

bool LanDeviceIdentity::matches(const QString& id) const
{
    const QString trimmed = TextUtils::trim(id);
    return !trimmed.isEmpty() && _ids.contains(trimmed);
}
