#pragma once

#include "runtime/instant.h"
#include "services/dental/offline_dental_authority_recovery_policy.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

// The root of an offline dental authority: who it is, its signing key and its recovery policy.
struct OfflineDentalAuthorityRootCertificate {
    QString certificateId;
    QString tenantNamespace;
    QString rootSigningKeyId;  // lower-case hex SHA-256 of rootSigningSpki
    QByteArray rootSigningSpki;
    std::int64_t serial = 1;
    std::int64_t revision = 1;
    Instant issuedAt;
    Instant expiresAt;
    OfflineDentalAuthorityRecoveryPolicy recoveryPolicy = OfflineDentalAuthorityRecoveryPolicy::recoveryPackageRequired;
    QByteArray signature;  // raw low-S P-256, r then s

    bool operator==(const OfflineDentalAuthorityRootCertificate&) const = default;
};
