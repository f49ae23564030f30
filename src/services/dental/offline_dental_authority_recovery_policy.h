#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <optional>

// What an offline dental authority root declares for its own recovery. Carried and compared;
// nothing acts on it.
enum class OfflineDentalAuthorityRecoveryPolicy {
    recoveryPackageRequired,        // "recovery_package_required"
    signedLicenseRecoveryRequired,  // "signed_license_recovery_required"
};

struct OfflineDentalAuthorityRecoveryPolicies {
    static QString wireName(OfflineDentalAuthorityRecoveryPolicy policy);
    // The policy whose wire name equals the value exactly; none for other texts and non-texts.
    static std::optional<OfflineDentalAuthorityRecoveryPolicy> fromWireName(const JsonValue& value);
    // "OfflineDentalAuthorityRecoveryPolicy.recoveryPackageRequired", ...
    static QString text(OfflineDentalAuthorityRecoveryPolicy policy);
};
