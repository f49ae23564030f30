/*
 * Translates high-risk action kinds to and from their wire names and picks the sentence for the
 * confirmation prompt. Both name directions scan one shared table, so a name written for a kind
 * reads back as that same kind. The prompt text comes from a separate switch, so a new kind needs
 * a table row and, if the general sentence is too vague, a case there too.
 */
#include "services/security/high_risk_action_kind.h"

#include <array>
#include <utility>

namespace {
using K = HighRiskActionKind;

// The size must equal the number of rows: a spare slot would be zero-filled and pair
// bulkPatientExport with a null name, while an extra row does not compile.
constexpr std::array<std::pair<K, const char*>, 17> kNames{{
    {K::bulkPatientExport, "bulkPatientExport"},
    {K::bulkPatientImport, "bulkPatientImport"},
    {K::exportPatientRecord, "exportPatientRecord"},
    {K::modifyExistingBill, "modifyExistingBill"},
    {K::deleteExistingBill, "deleteExistingBill"},
    {K::changeExistingBillPayment, "changeExistingBillPayment"},
    {K::changeRetentionPolicy, "changeRetentionPolicy"},
    {K::configureDentalModules, "configureDentalModules"},
    {K::restoreSnapshot, "restoreSnapshot"},
    {K::adoptRecoveredMedia, "adoptRecoveredMedia"},
    {K::approveDevice, "approveDevice"},
    {K::changeDeviceRole, "changeDeviceRole"},
    {K::beginNormalRevocation, "beginNormalRevocation"},
    {K::prepareEpochRotation, "prepareEpochRotation"},
    {K::activateEpochRotation, "activateEpochRotation"},
    {K::rebindDriveAccount, "rebindDriveAccount"},
    {K::erasePatientRecord, "erasePatientRecord"},
}};
}  // namespace

QString highRiskActionKindWireName(HighRiskActionKind kind)
{
    for (const auto& [k, name] : kNames)
        if (k == kind)
            return QString::fromLatin1(name);
    // A kind without a table row yields a null string, not an error.
    return {};
}

std::optional<HighRiskActionKind> highRiskActionKindFromWireName(const QString& name)
{
    // The match is exact and case-sensitive: "approveDevice" gives its kind, "ApproveDevice" gives
    // nullopt.
    for (const auto& [k, wire] : kNames)
        if (name == QLatin1String(wire))
            return k;
    return std::nullopt;
}

QString highRiskActionPromptText(HighRiskActionKind kind)
{
    switch (kind) {
    case K::bulkPatientExport: return QStringLiteral("Confirm exporting patient records");
    case K::bulkPatientImport: return QStringLiteral("Confirm importing patient records");
    case K::exportPatientRecord: return QStringLiteral("Confirm giving this patient their record");
    case K::modifyExistingBill: return QStringLiteral("Confirm modifying this bill");
    case K::deleteExistingBill: return QStringLiteral("Confirm deleting this bill");
    case K::changeExistingBillPayment: return QStringLiteral("Confirm changing this bill payment status");
    case K::configureDentalModules: return QStringLiteral("Confirm changing optional dental features");
    case K::erasePatientRecord: return QStringLiteral("Confirm erasing this patient record for good");
    // A prompt says what it confirms: a restore replaces the whole clinic, and the retention
    // policy decides which records may be erased.
    case K::restoreSnapshot: return QStringLiteral("Confirm replacing this clinic from a backup file");
    case K::changeRetentionPolicy: return QStringLiteral("Confirm changing how long records are kept");
    case K::adoptRecoveredMedia:
        return QStringLiteral("Confirm saving the recovered attachment as a new current version");
    // Six kinds end here, among them approveDevice and rebindDriveAccount. Because of this
    // default, a newly added kind also gets the general sentence without a compiler warning.
    default: return QStringLiteral("Confirm privileged clinic action");
    }
}
