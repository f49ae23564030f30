/*
 * Turns the recovery policy into its wire name and a qualified text, and reads the wire name back.
 * Reading compares against wireName itself, so each wire spelling stands in one place and both
 * directions agree.
 */
#include "services/dental/offline_dental_authority_recovery_policy.h"

QString OfflineDentalAuthorityRecoveryPolicies::wireName(OfflineDentalAuthorityRecoveryPolicy policy)
{
    // Every value but recoveryPackageRequired takes the second name, so a further enumerator would
    // need its own branch here and an entry in fromWireName's loop.
    return policy == OfflineDentalAuthorityRecoveryPolicy::recoveryPackageRequired
               ? QStringLiteral("recovery_package_required")
               : QStringLiteral("signed_license_recovery_required");
}

std::optional<OfflineDentalAuthorityRecoveryPolicy> OfflineDentalAuthorityRecoveryPolicies::fromWireName(const JsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    for (const auto p : {OfflineDentalAuthorityRecoveryPolicy::recoveryPackageRequired,
                         OfflineDentalAuthorityRecoveryPolicy::signedLicenseRecoveryRequired})
        if (value.toString() == wireName(p))
            return p;
    return std::nullopt;
}

QString OfflineDentalAuthorityRecoveryPolicies::text(OfflineDentalAuthorityRecoveryPolicy policy)
{
    return policy == OfflineDentalAuthorityRecoveryPolicy::recoveryPackageRequired
               ? QStringLiteral("OfflineDentalAuthorityRecoveryPolicy.recoveryPackageRequired")
               : QStringLiteral("OfflineDentalAuthorityRecoveryPolicy.signedLicenseRecoveryRequired");
}
