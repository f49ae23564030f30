#pragma once

#include "services/security/sealed_action_receipt.h"

#include <QList>
#include <QString>
#include <cstdint>

class Database;
class LocalDbInstallerRegistry;
class PrivilegedReceiptKeyVault;
class ProtocolV2Crypto;

// The clinic database's record of sealed payment changes. Rows of
// privileged_action_receipts are only ever inserted; privileged_action_sessions keeps, for
// each session that sealed a receipt, its opening time and its key sealed by the receipt key
// vault, so that a receipt can be recomputed later. No state.
class PrivilegedActionReceiptStore {
public:
    enum class Verification { verified, mismatch, missing, keyUnavailable };

    // Creates both tables and the index (IF NOT EXISTS); run by the database open sequence.
    static void install(Database& db);
    // Fills the open sequence's slot with `install`.
    static void installInto(LocalDbInstallerRegistry& registry);
    // Inside the caller's transaction: the session row (once per session) and the receipt row;
    // a repeated session id and sequence fails the insert, and with it the transaction.
    static void record(Database& transaction, const SealedActionReceipt& receipt);
    // The stored receipts of one target, oldest first (session key seal not filled in).
    static QList<SealedActionReceipt> receiptsFor(Database& db, const QString& targetType, const QString& targetId);
    // Recomputes the stored receipt from its row, its session's opening time and its key.
    static Verification verify(Database& db, const QString& sessionId, std::int64_t sequence,
                               const PrivilegedReceiptKeyVault& vault, const ProtocolV2Crypto& crypto);
};
