/*
 * Keeps the send log, the opt-out set and the recall rules as settings rows, and merges the first
 * two with values from other devices. A local change captures or receives a database binding,
 * reads, checks and rewrites the row inside one batch, checks the binding again and only then
 * emits the update event. Inbound merges run in the caller's transaction and emit nothing. Local
 * opt-outs and merges share the marks row, which holds the newest opt-out time per phone and
 * decides whether a peer's removal may take effect.
 */
#include "services/outreach/messaging_limits_store.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/outreach/shared_setting_commit.h"
#include "services/patients/patient_row_sql.h"
#include "services/phone_identity.h"
#include "services/sync/messaging_send_log_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"

#include <algorithm>

const QString MessagingLimitsStore::kSendLogKey = QStringLiteral("messaging_send_log_v1");
const QString MessagingLimitsStore::kOptOutKey = QStringLiteral("messaging_opt_out_v1");
const QString MessagingLimitsStore::kRecallRulesKey = QStringLiteral("template_recall_rules");

namespace {

// The marks row maps each canonical phone to a time in microseconds. A seen row, one per source
// device, holds that peer's last list under "phones" and its event time under "at".
const QString kMarksKey = QStringLiteral("messaging_opt_out_marks_v1");
const QString kSeenPrefix = QStringLiteral("messaging_opt_out_seen_");

QString utcDay(Instant at) { return at.toIsoString().left(10); }

JsonObject readObject(Database& tx, const QString& key)
{
    const auto text = PatientRowSql::setting(tx, key);
    if (!text)
        return {};
    const auto read = JsonReader::read(text->toUtf8());
    if (const JsonObject* object = read ? read.value.objectPtr() : nullptr)
        return *object;
    return {};  // a damaged bookkeeping row only loses merge history, never an opt-out
}

void writeObject(Database& tx, const QString& key, const JsonObject& object)
{
    PatientRowSql::putSetting(tx, key, QString::fromUtf8(JsonWriter::write(object)));
}

// The event carries the key alone, so a listener has to read the new value itself. A null bus
// skips the event.
void emitSetting(AppEventBus* bus, const QString& key)
{
    if (bus)
        bus->emit(QStringLiteral("shared_setting_updated"), JsonObject{{QStringLiteral("key"), key}});
}

}  // namespace

MessagingLimitsStore::MessagingLimitsStore(LocalRecordContext context, BindingCapture captureBinding)
    : _ctx(std::move(context)), _capture(std::move(captureBinding))
{
}

std::shared_ptr<Database> MessagingLimitsStore::requireDatabase() const
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        throw StateError(QStringLiteral("Local database is unavailable."));
    return db;
}

LocalWriteBinding MessagingLimitsStore::requireBinding(const char* reboundCode) const
{
    // The database is required first, so a closed one gives its own error and not the rebound
    // code. After that a missing binding, one for another database object or one no longer current
    // counts as rebound.
    const auto db = requireDatabase();
    const auto binding = _capture ? _capture() : std::nullopt;
    if (!binding || binding->database != db || (binding->isCurrent && !binding->isCurrent()))
        throw StateError(QString::fromLatin1(reboundCode));
    return *binding;
}

MessagingSendLogState MessagingLimitsStore::commitMessagingSendLog(Instant sentAt)
{
    const char* rebound = "messaging_send_log_database_rebound";
    const LocalWriteBinding binding = requireBinding(rebound);
    const std::int64_t nowMs = sentAt.millis();
    const QString day = utcDay(sentAt);
    MessagingSendLogState next;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        SharedSettingCommit::append(batch, kSendLogKey, [&](Database& tx, const SyncVersion&) {
            // The log is read and tested inside the transaction because an earlier verdict may be
            // out of date by now. A stored count of 149 for today becomes 150, and the next send
            // is refused.
            const MessagingSendLogState stored = MessagingSendLogCodec::decode(PatientRowSql::setting(tx, kSendLogKey), nowMs);
            if (stored.day == day && stored.count >= kDailyCap)
                throw StateError(QStringLiteral("messaging_daily_cap_reached"));
            // The gap holds across a UTC midnight too, as the send verdict tests it.
            if (stored.lastSentMs > 0 && nowMs - stored.lastSentMs < kMinimumGapMs)
                throw StateError(QStringLiteral("messaging_minimum_gap"));
            // A new day starts at 1, since this send is the first one counted. The state is kept
            // outside the callback so it can be returned after the batch.
            next = MessagingSendLogState{day, stored.day == day ? stored.count + 1 : 1, nowMs};
            const QString text = MessagingSendLogCodec::encode(next);
            if (binding.isCurrentInTransaction && !binding.isCurrentInTransaction(tx))
                throw StateError(QStringLiteral("sync_mutation_post_write_fence_denied"));
            return text;
        });
    });
    // This runs after the batch has returned, so a rebound error here does not mean that nothing
    // was written. It also stops the event for a database that is no longer the current one.
    if (binding.isCurrent && !binding.isCurrent())
        throw StateError(QString::fromLatin1(rebound));
    emitSetting(_ctx.bus, kSendLogKey);
    return next;
}

bool MessagingLimitsStore::commitMessagingOptOutMutation(bool optOut, const QString& phone,
                                                         const std::function<void(Database& tx)>& alsoInCommit, bool* alsoDone)
{
    if (alsoDone)
        *alsoDone = false;
    const QString canonical = PhoneIdentity::canonical(phone);
    if (canonical.isEmpty())
        throw FormatError(QStringLiteral("messaging_opt_out_phone_invalid"));
    const char* rebound = "messaging_opt_out_database_rebound";
    const LocalWriteBinding binding = requireBinding(rebound);
    bool changed = false;
    bool also = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        // Reset at the start of the batch body, so a repeated run could not carry over an earlier
        // true.
        also = false;
        SharedSettingCommit::append(batch, kOptOutKey, [&](Database& tx, const SyncVersion& version) {
            QSet<QString> phones = MessagingOptOutCodec::decode(PatientRowSql::setting(tx, kOptOutKey));
            // Worked out before the set is touched. The row is written even when nothing changes,
            // and the result only tells the caller whether it did.
            changed = optOut ? !phones.contains(canonical) : phones.contains(canonical);
            if (optOut) {
                phones.insert(canonical);
                // The mark is renewed even for a phone already on the list, so a peer's removal
                // dated before this opt-out cannot undo it. It takes its time from the change's
                // own version. Removing a phone leaves its mark in place.
                markOptOut(tx, canonical, version.physicalMicros());
            } else {
                phones.remove(canonical);
            }
            const QString text = MessagingOptOutCodec::encode(phones);
            if (binding.isCurrentInTransaction && !binding.isCurrentInTransaction(tx))
                throw StateError(QStringLiteral("sync_mutation_post_write_fence_denied"));
            return text;
        });
        if (alsoInCommit) {
            // A failure of the extra work is swallowed on purpose: the savepoint drops its writes,
            // `also` stays false and the opt-out change still goes ahead.
            try {
                batch.transaction().savepoint([&](Database& sp) { alsoInCommit(sp); });
                also = true;
            } catch (...) {
            }
        }
    });
    // Set before the last binding check, so the caller learns the outcome even if that check
    // throws.
    if (alsoDone)
        *alsoDone = also;
    if (binding.isCurrent && !binding.isCurrent())
        throw StateError(QString::fromLatin1(rebound));
    emitSetting(_ctx.bus, kOptOutKey);
    return changed;
}

void MessagingLimitsStore::saveRecallRulesForBinding(const LocalWriteBinding& binding, const QString& rules,
                                                     const std::optional<QString>& expected)
{
    const QString rebound = QStringLiteral("recall_rules_database_rebound");
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db || binding.database != db || (binding.isCurrent && !binding.isCurrent()))
        throw StateError(rebound);
    auto requireCurrent = [&](Database& tx) {
        if (binding.isCurrentInTransaction && !binding.isCurrentInTransaction(tx))
            throw StateError(rebound);
    };
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        SharedSettingCommit::append(batch, kRecallRulesKey, [&](Database& tx, const SyncVersion&) {
            requireCurrent(tx);
            // The write goes ahead only if the row still holds what the caller last read. An empty
            // `expected` means the row must be absent, which differs from a row holding an empty
            // text.
            if (PatientRowSql::setting(tx, kRecallRulesKey) != expected)
                throw StateError(QStringLiteral("recall_rules_write_conflict"));
            requireCurrent(tx);
            return rules;
        });
        Database& tx = batch.transaction();
        // Reads the row back within the same transaction, so a stored text that differs from
        // `rules` throws before the batch body ends.
        if (PatientRowSql::setting(tx, kRecallRulesKey) != std::optional<QString>(rules))
            throw StateError(QStringLiteral("recall_rules_writeback_mismatch"));
        requireCurrent(tx);
    });
    if (binding.isCurrent && !binding.isCurrent())
        throw StateError(rebound);
    emitSetting(_ctx.bus, kRecallRulesKey);
}

QSet<QString> MessagingLimitsStore::optedOutPhones(Database* bound) const
{
    if (bound)
        return MessagingOptOutCodec::decode(PatientRowSql::setting(*bound, kOptOutKey));
    const auto db = requireDatabase();
    return MessagingOptOutCodec::decode(PatientRowSql::setting(*db, kOptOutKey));
}

std::optional<bool> MessagingLimitsStore::optOutStanding(const QString& phone, Database* bound) const
{
    const QString canonical = PhoneIdentity::canonical(phone);
    if (canonical.isEmpty()) {
        if (TextUtils::trim(phone).isEmpty())
            return false;
        return std::nullopt;
    }
    return optedOutPhones(bound).contains(canonical);
}

MessagingSendLogState MessagingLimitsStore::readSendLog(std::int64_t nowMs) const
{
    const auto db = requireDatabase();
    return MessagingSendLogCodec::decode(PatientRowSql::setting(*db, kSendLogKey), nowMs);
}

void MessagingLimitsStore::markOptOut(Database& tx, const QString& canonicalPhone, std::int64_t micros)
{
    JsonObject marks = readObject(tx, kMarksKey);
    const JsonValue& known = marks.value(canonicalPhone);
    // Marks only move forward: with 900 stored, 700 or 900 changes nothing and 1,200 replaces it.
    // A value that is not an integer is overwritten.
    if (known.isInteger() && known.toInteger() >= micros)
        return;
    marks.insert(canonicalPhone, qint64(micros));
    writeObject(tx, kMarksKey, marks);
}

QString MessagingLimitsStore::mergeInboundOptOut(Database& tx, const QString& incoming, const QString& sourceDeviceId,
                                                 std::int64_t eventMicros)
{
    // Both lists are decoded before any write, so an unreadable one throws with no row changed
    // here.
    const QSet<QString> theirs = MessagingOptOutCodec::decode(incoming);
    QSet<QString> merged = MessagingOptOutCodec::decode(PatientRowSql::setting(tx, kOptOutKey));
    const QString seenKey = kSeenPrefix + TextUtils::trim(sourceDeviceId);
    const JsonObject seen = readObject(tx, seenKey);
    const JsonValue& seenAt = seen.value(QStringLiteral("at"));
    // With "at" 800, an event at 700 returns the local set and writes nothing. An event at exactly
    // 800 is processed again.
    if (seenAt.isInteger() && seenAt.toInteger() > eventMicros)
        return MessagingOptOutCodec::encode(merged);  // older than what this peer already told us
    QSet<QString> before;
    const bool known = seenAt.isInteger();
    if (const JsonArray* phones = seen.value(QStringLiteral("phones")).arrayPtr())
        for (const JsonValue& p : *phones)
            before.insert(p.toString());

    JsonObject marks = readObject(tx, kMarksKey);
    for (const QString& phone : theirs) {
        const JsonValue& at = marks.value(phone);
        if (!at.isInteger() || at.toInteger() < eventMicros)
            marks.insert(phone, qint64(eventMicros));
        // Only phones new in the peer's list are added. One it already listed last time is not put
        // back, so a removal made here survives the peer repeating its old list. On first contact
        // the whole list counts as new.
        if (!known || !before.contains(phone))
            merged.insert(phone);
    }
    // Without a previous list nothing can be read as a removal. Say the peer had A and B and now
    // sends B and C, while A, B and D are stored here: C is added, A is dropped and D stays.
    if (known) {
        for (const QString& phone : before) {
            if (theirs.contains(phone))
                continue;
            const JsonValue& at = marks.value(phone);
            // For a removal at 600, a mark of 500 or no mark lets the phone go, while a mark of
            // 600 or later keeps it.
            if (!at.isInteger() || at.toInteger() < eventMicros)
                merged.remove(phone);
        }
    }
    writeObject(tx, kMarksKey, marks);
    QStringList sorted(theirs.cbegin(), theirs.cend());
    std::sort(sorted.begin(), sorted.end());
    JsonArray list;
    for (const QString& phone : sorted)
        list.append(phone);
    // Stores the peer's own list, not the merged one. Otherwise a phone known only here would look
    // removed by the peer at its next update.
    writeObject(tx, seenKey, JsonObject{{QStringLiteral("at"), qint64(eventMicros)}, {QStringLiteral("phones"), list}});
    const QString text = MessagingOptOutCodec::encode(merged);
    PatientRowSql::putSetting(tx, kOptOutKey, text);
    return text;
}

QString MessagingLimitsStore::mergeInboundSendLog(Database& tx, const QString& incoming, std::int64_t nowMs)
{
    MessagingSendLogState theirs = MessagingSendLogCodec::decode(incoming);
    // A peer's clock may run ahead. Its time is cut to nowMs, because readSendLog refuses a last
    // send in the future and would then block sending.
    theirs.lastSentMs = std::min(theirs.lastSentMs, std::max<std::int64_t>(nowMs, 0));
    const auto storedText = PatientRowSql::setting(tx, kSendLogKey);
    MessagingSendLogState mine = MessagingSendLogCodec::decode(storedText);
    MessagingSendLogState merged = mine;
    // Day keys in year-month-day form sort as text in date order, and an empty day sorts before
    // them all, so a peer's log fills an absent local one.
    if (theirs.day > mine.day) {
        merged.day = theirs.day;
        merged.count = theirs.count;
    } else if (theirs.day == mine.day) {
        // The maximum, not the sum: 40 here and 55 there give 55, and applying the same value
        // twice changes nothing.
        merged.count = std::max(mine.count, theirs.count);
    }
    merged.lastSentMs = std::max(mine.lastSentMs, theirs.lastSentMs);
    if (merged.day.isEmpty())
        merged = MessagingSendLogState{};
    const QString text = MessagingSendLogCodec::encode(merged);
    PatientRowSql::putSetting(tx, kSendLogKey, text);
    return text;
}
