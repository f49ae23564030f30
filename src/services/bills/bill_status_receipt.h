#pragma once

#include <QString>
#include <any>
#include <cstdint>
#include <functional>

class Database;

// The sealed receipt that authorises one change of a bill's payment status, as the bill store
// needs it: who sealed it (session and sequence), what it covers (target and the digest of the
// bill's state after the change) and the MAC. The guard produces it; the store only checks that
// it covers the change being written and records it in the same transaction.
struct BillStatusReceipt {
    QString sessionId;
    std::int64_t sequence = 0;
    QString kind = QStringLiteral("changeExistingBillPayment");
    QString targetType = QStringLiteral("bill");
    QString targetId;
    QString postMutationDigest;  // unpadded base64url of SHA-256 of "bill|<id>|status|<status>"
    QString sealedAtUtc;         // ISO-8601 UTC text
    QString receipt;             // unpadded base64url of the MAC
    // The guard's own receipt, as its recorder needs it (opaque here).
    std::any sealed;

    // The digest a payment change of this bill to this status is sealed over.
    static QByteArray digestFor(const QString& billId, const QString& status);
    static QString digestTextFor(const QString& billId, const QString& status);
};

// Records one receipt inside the caller's transaction; throws when it cannot (for example a
// session and sequence already recorded), which rolls the status change back with it.
using BillReceiptRecorder = std::function<void(Database& tx, const BillStatusReceipt& receipt)>;
