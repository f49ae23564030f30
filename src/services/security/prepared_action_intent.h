#pragma once

#include "runtime/instant.h"
#include "services/security/registry_action_purpose.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// The intent the registry prepared for a commitment: its id, the clinic and device, the
// commitment, the revision and key epoch it was prepared at, the registry's nonce, the issue
// time and seal deadline, the purpose with its server-argument digest (both or neither:
// FormatError "registry purpose/digest pair mismatch"; a digest of 32 bytes: "server
// argument digest must be 32 bytes") and the registry's digest of the signature input.
// Every byte array is held as a private copy; the other shapes are checked by the signer
// and the decoder.
struct PreparedActionIntent {
    PreparedActionIntent(QString intentId, QString clinicId, QString deviceId, QByteArrayView commitment,
                         std::int64_t authorizationRevision, std::int64_t keyEpoch, QByteArrayView serverNonce,
                         Instant issuedAt, Instant sealDeadline, std::optional<RegistryActionPurpose> purpose,
                         std::optional<QByteArray> serverArgumentDigest, QByteArrayView intentDigest);

    PreparedActionIntent snapshot() const;

    QString intentId;
    QString clinicId;
    QString deviceId;
    QByteArray commitment;
    std::int64_t authorizationRevision;
    std::int64_t keyEpoch;
    QByteArray serverNonce;
    Instant issuedAt;
    Instant sealDeadline;
    std::optional<RegistryActionPurpose> purpose;
    std::optional<QByteArray> serverArgumentDigest;
    QByteArray intentDigest;
};
