#pragma once

#include "runtime/instant.h"
#include "services/security/high_risk_action_kind.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

class ProtocolV2Crypto;

// One bill payment change sealed in a privileged session: HMAC-SHA-256 under the
// session's key over the canonical MAC input (`macInput`). `sessionOpenedAt` and
// `sessionKeySeal` travel with the receipt so that the store can keep what a later
// verification needs (the opening time and the sealed session key) beside the receipt.
struct SealedActionReceipt {
    static const char* const kDomain;  // "Halvyra/v2/sealed-action-receipt"

    QString sessionId;
    std::int64_t sequence = 0;
    HighRiskActionKind kind = HighRiskActionKind::changeExistingBillPayment;
    QString targetType;
    QString targetId;
    QString postMutationDigest;  // unpadded base64url of the 32-byte digest
    Instant sealedAtUtc;
    QString receipt;  // unpadded base64url of the 32-byte HMAC
    Instant sessionOpenedAt;
    QString sessionKeySeal;

    // The canonical bytes the receipt authenticates.
    static QByteArray macInput(const QString& sessionId, std::int64_t sequence, const QString& targetType,
                               const QString& targetId, const QString& postMutationDigest, Instant sealedAt,
                               Instant sessionOpenedAt);
};
