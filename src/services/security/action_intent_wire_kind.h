#pragma once

#include "services/security/high_risk_action_kind.h"

#include <QString>
#include <optional>

// The kinds of action an intent names on the wire, in their fixed order; each one's wire
// text ("approveDevice", ...) is its own name.
enum class ActionIntentWireKind {
    approveDevice,
    changeDeviceRole,
    beginNormalRevocation,
    cancelNormalRevocation,
    finalizeNormalRevocation,
    emergencyRevokeDevice,
    prepareEpochRotation,
    activateEpochRotation,
    rebindDriveAccount,
    activateProtocolV2,
    changeSecuritySettings,
    bulkPatientImport,
    bulkPatientExport,
    changeDoctorProfile,
    restoreSnapshot,
    migrateClinic,
    resetClinic,
    changeUpdateTrust,
    modifyExistingBill,
    changeExistingBillPayment,
    deleteExistingBill,
    emergencyRecoverAdmin,
    changeRetentionPolicy,
    exportPatientRecord,
    configureOfflineDentalAuthority,
    configureDentalModules,
};

QString actionIntentWireKindText(ActionIntentWireKind kind);
std::optional<ActionIntentWireKind> actionIntentWireKindFromText(const QString& text);
// The wire kind of the same name; nothing for a local-only kind (adoptRecoveredMedia).
std::optional<ActionIntentWireKind> actionIntentWireKindFor(HighRiskActionKind kind);
