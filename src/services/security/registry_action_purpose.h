#pragma once

#include <QString>
#include <optional>

// The registry calls an administrator intent can be sealed for, in their fixed order; the
// wire text is the call's name.
enum class RegistryActionPurpose {
    approveEnrollment,
    setAdmin,
    prepareEpochRotation,
    activateEpochRotation,
    beginNormalRevocation,
    cancelNormalRevocation,
    finalizeNormalRevocation,
    emergencyRevoke,
    prepareDriveRebind,
    activateProtocolV2,
};

QString registryActionPurposeWireText(RegistryActionPurpose purpose);
std::optional<RegistryActionPurpose> registryActionPurposeFromWireText(const QString& text);
