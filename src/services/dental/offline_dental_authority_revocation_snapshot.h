#pragma once

#include "runtime/instant.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

// The delegations of an offline dental authority that are revoked, as of one revision.
struct OfflineDentalAuthorityRevocationSnapshot {
    QString certificateId;
    QString tenantNamespace;
    std::int64_t revision = 1;
    QString previousSnapshotHash;      // "GENESIS" or lower-case hex SHA-256
    QStringList revokedDelegationIds;  // strictly ascending
    Instant issuedAt;
    QByteArray signature;

    bool operator==(const OfflineDentalAuthorityRevocationSnapshot&) const = default;
};
