#pragma once

#include <QString>
#include <optional>

// The local high-risk actions a person at the device must confirm, and the registry
// administrator actions that share the vocabulary (those go through the action
// authorization gateway, never through the privileged action guard).
enum class HighRiskActionKind {
    bulkPatientExport,
    bulkPatientImport,
    exportPatientRecord,
    modifyExistingBill,
    deleteExistingBill,
    changeExistingBillPayment,
    changeRetentionPolicy,
    configureDentalModules,
    restoreSnapshot,
    adoptRecoveredMedia,
    approveDevice,
    changeDeviceRole,
    beginNormalRevocation,
    prepareEpochRotation,
    activateEpochRotation,
    rebindDriveAccount,
    erasePatientRecord,
};

// The kind's identifier ("changeExistingBillPayment", ...), used in signed payloads.
QString highRiskActionKindWireName(HighRiskActionKind kind);
std::optional<HighRiskActionKind> highRiskActionKindFromWireName(const QString& name);
// The sentence the presence prompt shows ("Confirm changing this bill payment status", ...;
// "Confirm privileged clinic action" for every kind without its own).
QString highRiskActionPromptText(HighRiskActionKind kind);
