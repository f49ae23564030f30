/*
 * Stores sealed receipts in two tables and later checks a stored receipt by computing its MAC
 * again. `record` puts the session row, with the opening time and the sealed key, ahead of the
 * first receipt of that session. `verify` joins both rows, has the vault open the key for that
 * session id and opening time, and compares HMACs. Times travel as text and are read back in
 * milliseconds, so a changed time format would break both the key opening and the MAC.
 */
#include "services/security/privileged_action_receipt_store.h"

#include "runtime/state_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/registry/registry_utc_time.h"
#include "services/security/privileged_receipt_key_vault.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "storage/database.h"


namespace {

// A stored time ("YYYY-MM-DDTHH:MM:SS.mmm" with three more digits of microseconds when they
// are not zero, then "Z") read back to the millisecond, which is what receipts authenticate.
std::optional<Instant> parseUtc(const QString& text)
{
    // The date and time take 19 characters and ".mmm" four, so with the "Z" a text has 24, or 27
    // with microseconds. Other lengths are refused before the text is cut.
    if (text.size() != 24 && text.size() != 27)
        return std::nullopt;
    if (!text.endsWith(QLatin1Char('Z')))
        return std::nullopt;
    // The extra digits are cut off, not rounded: "12:00:05.678901Z" is parsed as "12:00:05.678Z".
    return RegistryUtcTime::parse(QString(text.left(23) + QLatin1Char('Z')));
}

// Expects a row that has the seven columns read here. The session's opening time and key seal are
// left unset, because they come from the other table.
SealedActionReceipt receiptOf(const SqlRow& row)
{
    SealedActionReceipt receipt;
    receipt.sessionId = row.value(QStringLiteral("session_id")).toText();
    receipt.sequence = row.value(QStringLiteral("sequence")).toInteger();
    receipt.targetType = row.value(QStringLiteral("target_type")).toText();
    receipt.targetId = row.value(QStringLiteral("target_id")).toText();
    receipt.postMutationDigest = row.value(QStringLiteral("post_mutation_digest")).toText();
    // An unreadable time becomes a default Instant, so that a listing still shows the row.
    // `verify` must not lean on this value and parses the column itself.
    receipt.sealedAtUtc = parseUtc(row.value(QStringLiteral("sealed_at_utc")).toText()).value_or(Instant());
    receipt.receipt = row.value(QStringLiteral("receipt")).toText();
    return receipt;
}

}  // namespace

void PrivilegedActionReceiptStore::install(Database& db)
{
    // The primary key allows one receipt per session and number. The index starts with the two
    // columns that `receiptsFor` filters on. No foreign key ties the tables, so the row order in
    // `record` and the joins below carry that link.
    db.executeScript(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS privileged_action_receipts ("
        "session_id TEXT NOT NULL, "
        "sequence INTEGER NOT NULL, "
        "kind TEXT NOT NULL, "
        "target_type TEXT NOT NULL, "
        "target_id TEXT NOT NULL, "
        "post_mutation_digest TEXT NOT NULL, "
        "sealed_at_utc TEXT NOT NULL, "
        "receipt TEXT NOT NULL, "
        "PRIMARY KEY (session_id, sequence));"
        "CREATE INDEX IF NOT EXISTS privileged_action_receipts_by_target "
        "ON privileged_action_receipts (target_type, target_id, sealed_at_utc);"
        "CREATE TABLE IF NOT EXISTS privileged_action_sessions ("
        "session_id TEXT NOT NULL PRIMARY KEY, "
        "kind TEXT NOT NULL, "
        "opened_at_utc TEXT NOT NULL, "
        "key_seal TEXT NOT NULL);"));
}

void PrivilegedActionReceiptStore::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::privilegedActionReceipts, [](Database& db, const auto&) { install(db); });
}

// Call this in the same transaction as the change the receipt covers, so that both are kept or
// dropped together. The first receipt of a session adds the session row; a second one finds it,
// compares it and adds just its own row.
void PrivilegedActionReceiptStore::record(Database& transaction, const SealedActionReceipt& receipt)
{
    // This one kind is written to both tables, and `verify` refuses a receipt row with another.
    const QString kind = highRiskActionKindWireName(HighRiskActionKind::changeExistingBillPayment);
    // A session row already there must be this session's: another opening time or key seal
    // under the same id fails the insert.
    const QList<SqlRow> existing = transaction.query(
        QStringLiteral("SELECT opened_at_utc, key_seal FROM privileged_action_sessions WHERE session_id = ?"),
        {SqlValue(receipt.sessionId)});
    // The comparison below is between texts, so the opening time must be formatted the same way
    // for every receipt of a session.
    const QString openedAt = receipt.sessionOpenedAt.toIsoString();
    if (existing.isEmpty()) {
        transaction.execute(QStringLiteral("INSERT OR ABORT INTO privileged_action_sessions "
                                           "(session_id, kind, opened_at_utc, key_seal) VALUES (?, ?, ?, ?)"),
                            {SqlValue(receipt.sessionId), SqlValue(kind), SqlValue(openedAt),
                             SqlValue(receipt.sessionKeySeal)});
    } else if (existing.first().value(QStringLiteral("opened_at_utc")).toText() != openedAt
               || existing.first().value(QStringLiteral("key_seal")).toText() != receipt.sessionKeySeal) {
        // Thrown before the receipt insert, so no receipt is attached to a session row that holds
        // another key.
        throw StateError(QStringLiteral("privileged_session_conflict"));
    }
    // OR ABORT undoes just the failing statement. A session row inserted a moment earlier stays
    // until the caller rolls its transaction back.
    transaction.execute(QStringLiteral("INSERT OR ABORT INTO privileged_action_receipts "
                                       "(session_id, sequence, kind, target_type, target_id, post_mutation_digest, "
                                       "sealed_at_utc, receipt) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                        {SqlValue(receipt.sessionId), SqlValue(static_cast<qint64>(receipt.sequence)), SqlValue(kind),
                         SqlValue(receipt.targetType), SqlValue(receipt.targetId),
                         SqlValue(receipt.postMutationDigest), SqlValue(receipt.sealedAtUtc.toIsoString()),
                         SqlValue(receipt.receipt)});
}

QList<SealedActionReceipt> PrivilegedActionReceiptStore::receiptsFor(Database& db, const QString& targetType,
                                                                      const QString& targetId)
{
    QList<SealedActionReceipt> out;
    // The left join keeps a receipt in the list even when its session row is absent. Session id
    // and sequence settle the order of receipts with equal times.
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT r.session_id, r.sequence, r.target_type, r.target_id, r.post_mutation_digest, "
                       "r.sealed_at_utc, r.receipt, s.opened_at_utc FROM privileged_action_receipts r "
                       "LEFT JOIN privileged_action_sessions s ON s.session_id = r.session_id "
                       "WHERE r.target_type = ? AND r.target_id = ? ORDER BY r.sealed_at_utc, r.session_id, r.sequence"),
        {SqlValue(targetType), SqlValue(targetId)});
    for (const SqlRow& row : rows) {
        SealedActionReceipt receipt = receiptOf(row);
        // A missing or unreadable opening time gives a default Instant here, whereas `verify`
        // rejects such a row.
        receipt.sessionOpenedAt = parseUtc(row.value(QStringLiteral("opened_at_utc")).toText()).value_or(Instant());
        out.append(receipt);
    }
    return out;
}

PrivilegedActionReceiptStore::Verification PrivilegedActionReceiptStore::verify(
    Database& db, const QString& sessionId, std::int64_t sequence, const PrivilegedReceiptKeyVault& vault,
    const ProtocolV2Crypto& crypto)
{
    // With an inner join, a receipt that has no session row is reported as missing, just like an
    // unknown sequence number.
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT r.session_id, r.sequence, r.target_type, r.target_id, r.post_mutation_digest, "
                       "r.sealed_at_utc, r.receipt, r.kind, s.opened_at_utc, s.key_seal "
                       "FROM privileged_action_receipts r JOIN privileged_action_sessions s "
                       "ON s.session_id = r.session_id WHERE r.session_id = ? AND r.sequence = ?"),
        {SqlValue(sessionId), SqlValue(static_cast<qint64>(sequence))});
    if (rows.isEmpty())
        return Verification::missing;
    const SqlRow& row = rows.first();
    const std::optional<Instant> openedAt = parseUtc(row.value(QStringLiteral("opened_at_utc")).toText());
    const std::optional<Instant> sealedAt = parseUtc(row.value(QStringLiteral("sealed_at_utc")).toText());
    // Both times must parse first: the opening time is needed to open the key, and both go into
    // the MAC. The kind is not among the values handed to `macInput`, so it is compared here.
    if (!openedAt || !sealedAt
        || row.value(QStringLiteral("kind")).toText()
               != highRiskActionKindWireName(HighRiskActionKind::changeExistingBillPayment))
        return Verification::mismatch;
    // The seal is bound to the session id and opening time. A session row altered in either the
    // time or the seal therefore ends as keyUnavailable, not as mismatch.
    const std::optional<SecureBuffer> key =
        vault.open(sessionId, *openedAt, row.value(QStringLiteral("key_seal")).toText());
    if (!key)
        return Verification::keyUnavailable;
    const SealedActionReceipt stored = receiptOf(row);
    // Takes the times parsed above rather than `stored.sealedAtUtc`, whose fallback would hide a
    // parse failure.
    const QByteArray input = SealedActionReceipt::macInput(stored.sessionId, stored.sequence, stored.targetType,
                                                           stored.targetId, stored.postMutationDigest, *sealedAt,
                                                           *openedAt);
    const QByteArray expected = crypto.hmacSha256(input, key->view());
    QByteArray given;
    // The try covers just the decoding, so a malformed receipt text counts as a mismatch while
    // errors from the database or the HMAC still reach the caller.
    try {
        given = ProtocolV2Framing::requireBase64UrlNoPadding(stored.receipt);
    } catch (const std::exception&) {
        return Verification::mismatch;
    }
    // The constant-time comparison does not reveal through its duration how much of a wrong
    // receipt matched.
    return SecureBuffer::constantTimeEquals(expected, given) ? Verification::verified : Verification::mismatch;
}
