/*
 * Converts action kinds to and from their wire text through one constant table, searched from the
 * top in both directions, so the two lookups cannot disagree. A high-risk kind reaches its wire
 * kind by name: its text is looked up in the same table, and the numeric order of the two enums
 * plays no part. Unknown input gives an empty result, not an exception, so callers must test for
 * it.
 */
#include "services/security/action_intent_wire_kind.h"

#include <array>
#include <utility>

namespace {
using W = ActionIntentWireKind;

// The size must equal the number of rows. A surplus element would be zero-filled, pairing
// approveDevice with a null text, and an empty string would then match it. A kind added to the
// enum needs its row here, or neither lookup finds it.
constexpr std::array<std::pair<W, const char*>, 26> kTexts{{
    {W::approveDevice, "approveDevice"},
    {W::changeDeviceRole, "changeDeviceRole"},
    {W::beginNormalRevocation, "beginNormalRevocation"},
    {W::cancelNormalRevocation, "cancelNormalRevocation"},
    {W::finalizeNormalRevocation, "finalizeNormalRevocation"},
    {W::emergencyRevokeDevice, "emergencyRevokeDevice"},
    {W::prepareEpochRotation, "prepareEpochRotation"},
    {W::activateEpochRotation, "activateEpochRotation"},
    {W::rebindDriveAccount, "rebindDriveAccount"},
    {W::activateProtocolV2, "activateProtocolV2"},
    {W::changeSecuritySettings, "changeSecuritySettings"},
    {W::bulkPatientImport, "bulkPatientImport"},
    {W::bulkPatientExport, "bulkPatientExport"},
    {W::changeDoctorProfile, "changeDoctorProfile"},
    {W::restoreSnapshot, "restoreSnapshot"},
    {W::migrateClinic, "migrateClinic"},
    {W::resetClinic, "resetClinic"},
    {W::changeUpdateTrust, "changeUpdateTrust"},
    {W::modifyExistingBill, "modifyExistingBill"},
    {W::changeExistingBillPayment, "changeExistingBillPayment"},
    {W::deleteExistingBill, "deleteExistingBill"},
    {W::emergencyRecoverAdmin, "emergencyRecoverAdmin"},
    {W::changeRetentionPolicy, "changeRetentionPolicy"},
    {W::exportPatientRecord, "exportPatientRecord"},
    {W::configureOfflineDentalAuthority, "configureOfflineDentalAuthority"},
    {W::configureDentalModules, "configureDentalModules"},
}};
}  // namespace

QString actionIntentWireKindText(ActionIntentWireKind kind)
{
    for (const auto& [k, text] : kTexts)
        if (k == kind)
            return QString::fromLatin1(text);
    // Reached when the value has no row, for instance an integer cast to the enum.
    return {};
}

std::optional<ActionIntentWireKind> actionIntentWireKindFromText(const QString& text)
{
    // The comparison is exact and case-sensitive: "approveDevice" is found, "ApproveDevice" is
    // not.
    for (const auto& [k, wire] : kTexts)
        if (text == QLatin1String(wire))
            return k;
    return std::nullopt;
}

std::optional<ActionIntentWireKind> actionIntentWireKindFor(HighRiskActionKind kind)
{
    if (kind == HighRiskActionKind::adoptRecoveredMedia)
        return std::nullopt;
    // A kind whose name has no row also gives nothing, so the caller cannot tell it from a
    // local-only kind.
    return actionIntentWireKindFromText(highRiskActionKindWireName(kind));
}
