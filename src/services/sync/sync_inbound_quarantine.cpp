/*
 * Counts refused inbound sync items in sync_quarantine and works out when the next attempt is due.
 * The function built by writer() is handed an apply result and passes quarantined ones to
 * record(), which reduces its input to a checked code, event id and hash, derives the row id from
 * the hash and the source, and then inserts or updates. The attempt count lives in the row alone,
 * so it has to be read and written in one transaction. The observer hears of a row once it has
 * been written.
 */
#include "services/sync/sync_inbound_quarantine.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_quarantine_schema.h"
#include "storage/database.h"

namespace {

// Seconds to wait after attempts 1 to 5; later attempts stay on the last entry. The limits to
// index 4 in delaySecondsForAttempt and record depend on there being five entries.
const qint64 kDelays[] = {60, 300, 1'800, 7'200, 43'200};

QString requiredCanonical(const QString& value, const char* name)
{
    // The limit counts UTF-8 bytes, not characters, so 300 two-byte letters (600 bytes) are
    // refused.
    if (!TextUtils::isCanonical(value) || TextUtils::utf8Length(value) > 512)
        throw ArgumentError(QString::fromLatin1(name), QStringLiteral("A canonical value is required."));
    for (QChar c : value)
        if (c.unicode() <= 31 || c.unicode() == 127)
            throw ArgumentError(QString::fromLatin1(name), QStringLiteral("Control characters are illegal."));
    return value;
}

bool isLowerHex64(const std::optional<QString>& v) { return v && v->size() == 64 && ByteCodecs::isLowerHex(*v); }

}  // namespace

QString SyncInboundQuarantine::safeErrorCode(const std::optional<QString>& code)
{
    const auto valid = [](const QString& c) {
        if (c.isEmpty() || c.size() > 96)
            return false;
        for (QChar ch : c)
            if (!((ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') || ch == u'_'))
                return false;
        return true;
    };
    return code && valid(*code) ? *code : QStringLiteral("sync_quarantine_error_invalid");
}

qint64 SyncInboundQuarantine::delaySecondsForAttempt(qint64 attempt)
{
    // Attempt 2 gives index 1, so 300 s; attempt 9 is held at index 4, so 43,200 s, and 0 or less
    // gives 60 s.
    return kDelays[std::clamp<qint64>(attempt - 1, 0, 4)];
}

bool SyncInboundQuarantine::isTransient(const std::optional<QString>& code)
{
    return code
           && (*code == QLatin1String("future_version") || *code == QLatin1String("setting_not_shared")
               || *code == QLatin1String("resource_limit"));
}

SyncInboundQuarantine::Record SyncInboundQuarantine::record(Database& tx, const std::optional<QString>& errorCode,
                                                            const std::optional<QString>& eventId, Instant nowUtc,
                                                            const std::optional<QString>& payloadHash,
                                                            const QString& tenant, const QString& sourceRef,
                                                            const QString& transport)
{
    requiredCanonical(tenant, "tenant");
    requiredCanonical(transport, "transport");
    requiredCanonical(sourceRef, "sourceRef");
    const QString code = safeErrorCode(errorCode);
    // An event id of another shape is stored as NULL, so free text from the message does not reach
    // the column.
    const std::optional<QString> keptEventId = isLowerHex64(eventId) ? eventId : std::nullopt;
    // Without a usable payload hash one is derived from the item, so a repeat of the same refusal
    // still finds its row. In this case the event id as given and the code do enter the hash, and
    // a different code starts a new row.
    const QString hash =
        isLowerHex64(payloadHash)
            ? *payloadHash
            : ByteCodecs::hexEncode(CryptoPrimitives::sha256(
                  (QStringLiteral("tessaro-sync-inbound-quarantine-hash-v1|") + transport + u'|' + sourceRef + u'|'
                   + eventId.value_or(QString()) + u'|' + code)
                      .toUtf8()));
    const QString id = SyncQuarantineSchema::syncQuarantineIdFor(0, hash, tenant, sourceRef, std::nullopt, transport);
    const QString now = nowUtc.toIsoString();
    const QList<SqlRow> rows =
        tx.query(QStringLiteral("SELECT attempt_count, status FROM sync_quarantine WHERE quarantine_id = ?"), {id});
    if (rows.isEmpty()) {
        tx.execute(QStringLiteral("INSERT INTO sync_quarantine (quarantine_id, event_id, transport, source_ref, "
                                  "source_revision, scope, element_index, payload_hash, error_code, attempt_count, "
                                  "first_seen_at, last_attempt_at, status, next_attempt_at) VALUES (?, ?, ?, ?, NULL, "
                                  "'element', 0, ?, ?, 1, ?, ?, 'pending', ?)"),
                   {id, keptEventId ? SqlValue(*keptEventId) : SqlValue(), transport, sourceRef, hash, code, now, now,
                    nowUtc.plusSeconds(kDelays[0]).toIsoString()});
        return {id, 1, false};
    }
    const SqlValue& stored = rows.first().at(0);
    // A stored count that is not an integer of at least 1 is read as 1, so this attempt becomes
    // the second.
    const qint64 previous = stored.type() == SqlValue::Type::Integer && stored.integer() >= 1 ? stored.integer() : 1;
    const qint64 count = previous + 1;
    const bool attention = count > 5;
    const QString status = rows.first().at(1).toText();
    const bool settled = status == QLatin1String("resolved") || status == QLatin1String("superseded");
    // first_seen_at and event_id keep what the first refusal wrote. A previous count of 1 picks
    // kDelays[1], 300 s, the same as delaySecondsForAttempt(2). A settled row keeps its status
    // though its count still grows.
    tx.execute(QStringLiteral("UPDATE sync_quarantine SET attempt_count = ?, error_code = ?, last_attempt_at = ?, "
                              "next_attempt_at = ?, status = ? WHERE quarantine_id = ?"),
               {count, code, now, nowUtc.plusSeconds(kDelays[std::min<qint64>(previous, 4)]).toIsoString(),
                settled ? status : (attention ? QStringLiteral("needs_attention") : QStringLiteral("pending")), id});
    return {id, count, attention};
}

SyncApplyEngine::TerminalWrite SyncInboundQuarantine::writer(const std::optional<QString>& eventId,
                                                             const QString& tenant, const QString& sourceRef,
                                                             const QString& transport, std::function<Instant()> now,
                                                             Observer observer)
{
    // Captures by value, because the returned function can outlive the references passed to
    // writer().
    return [=](Database& tx, const SyncApplyResult& result) {
        if (result.outcome() != SyncApplyOutcome::quarantined)
            return;
        const Record r = record(tx, result.errorCode(), eventId, now ? now() : Instant::fromMicros(0),
                                result.payloadHash(), tenant, sourceRef, transport);
        if (observer)
            observer(r);
    };
}
