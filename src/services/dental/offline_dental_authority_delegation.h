#pragma once

#include "runtime/instant.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

// One device's signing key granted under an offline dental authority root.
struct OfflineDentalAuthorityDelegation {
    QString certificateId;
    QString tenantNamespace;
    QString delegationId;
    QString deviceId;
    QString signingKeyId;  // lower-case hex SHA-256 of signingSpki
    std::int64_t keyGeneration = 1;
    QByteArray signingSpki;
    std::int64_t keyEpoch = 1;
    std::int64_t authorizationRevision = 0;
    Instant issuedAt;
    Instant expiresAt;
    QByteArray signature;

    bool operator==(const OfflineDentalAuthorityDelegation&) const = default;
};
