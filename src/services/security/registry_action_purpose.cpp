/*
 * Translates between purposes and wire names through one table that both directions scan, so the
 * two cannot drift apart. A new purpose needs a row here; without one it has no wire text and
 * cannot be parsed back.
 */
#include "services/security/registry_action_purpose.h"

#include <array>
#include <utility>

namespace {
using P = RegistryActionPurpose;

constexpr std::array<std::pair<P, const char*>, 10> kTexts{{
    {P::approveEnrollment, "registry_v2_approve_enrollment"},
    {P::setAdmin, "registry_v2_set_admin"},
    {P::prepareEpochRotation, "registry_v2_prepare_epoch_rotation"},
    {P::activateEpochRotation, "registry_v2_activate_epoch_rotation"},
    {P::beginNormalRevocation, "registry_v2_begin_normal_revocation"},
    {P::cancelNormalRevocation, "registry_v2_cancel_normal_revocation"},
    {P::finalizeNormalRevocation, "registry_v2_finalize_normal_revocation"},
    {P::emergencyRevoke, "registry_v2_emergency_revoke"},
    {P::prepareDriveRebind, "registry_v2_prepare_drive_rebind"},
    {P::activateProtocolV2, "registry_v2_activate_protocol"},
}};
}  // namespace

QString registryActionPurposeWireText(RegistryActionPurpose purpose)
{
    for (const auto& [p, text] : kTexts)
        if (p == purpose)
            return QString::fromLatin1(text);
    // A value without a row gives a null QString and no exception, so callers have to test for it.
    return {};
}

std::optional<RegistryActionPurpose> registryActionPurposeFromWireText(const QString& text)
{
    // The comparison is exact and case-sensitive: "registry_v2_set_admin" gives setAdmin,
    // "Registry_v2_set_admin" gives nullopt.
    for (const auto& [p, wire] : kTexts)
        if (text == QLatin1String(wire))
            return p;
    return std::nullopt;
}
