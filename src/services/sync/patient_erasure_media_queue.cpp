/*
 * Maintains the stored queue of media files awaiting erasure: it merges candidates into it,
 * revives blocked rows, rewrites legacy timestamps and reports health. Rows travel as maps from
 * column to value, and the validators refuse by throwing a conflict with a code, which merge and
 * revive let through while the health check turns it into a verdict. Tenant, event and path
 * together identify a row. Updates are conditional on the row as it was read; merge and revive
 * read again when the condition fails and give up with a conflict after three passes.
 */
#include "services/sync/patient_erasure_media_queue.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "runtime/text_utils.h"
#include "services/patient_number.h"
#include "services/sync/patient_erasure_media_queue_conflict.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>
#include <QSet>

namespace {

using Row = PatientErasureMediaQueue::Row;
using Conflict = PatientErasureMediaQueueConflict;

[[noreturn]] void conflict(const QString& code) { throw Conflict(code); }

// A row vanished between its read and its update.
struct RowDisappeared {};

SqlValue valueOf(const Row& row, const QString& column) { return row.value(column); }

bool isText(const SqlValue& v) { return v.type() == SqlValue::Type::Text; }
bool isInteger(const SqlValue& v) { return v.type() == SqlValue::Type::Integer; }

// The rule for keys passed in as arguments: not empty, no surrounding blanks, no control
// characters.
bool isCleanKey(const QString& text)
{
    if (text.isEmpty() || TextUtils::trim(text) != text)
        return false;
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return false;
    return true;
}

// Parses a stored time and renders it in the queue's one form. Both modes need text with a zone;
// the lenient one also trims and accepts a blank in place of the "T". " 2024-01-02 03:04:05Z " is
// therefore readable leniently and refused strictly.
std::optional<QString> recognise(const SqlValue& value, bool lenient)
{
    if (!isText(value))
        return std::nullopt;
    QString text = lenient ? TextUtils::trim(value.text()) : value.text();
    if (text.isEmpty())
        return std::nullopt;
    if (!text.contains(u'T') && !(lenient && text.contains(u' ')))
        return std::nullopt;
    // A time without a zone can't be placed in UTC, so it is refused. "+05:30" is accepted here,
    // "+0530" is not.
    static const QRegularExpression zone(QStringLiteral("(?:Z|[+-][0-9]{2}:[0-9]{2})$"));
    if (!zone.match(text).hasMatch())
        return std::nullopt;
    // Only the first blank becomes a "T". The test above guarantees that there is one, so
    // indexOf() can't return -1.
    if (lenient && !text.contains(u'T'))
        text[text.indexOf(u' ')] = u'T';
    try {
        return PatientErasureMediaQueue::formatUtcTimestamp(
            SyncLegacyTimestamp::parseUtc(JsonValue(text), SyncEpochUnit::rejectNumeric));
    } catch (const HalvyraError&) {
        return std::nullopt;
    }
}

// Refuses a key column with a code built from its name, such as "event_id_invalid". With
// blockedPath set, a path needs only to be non-empty, so a row blocked with blanks around its path
// still validates.
void requireKeyText(const Row& row, const char* column, bool blockedPath)
{
    const QString name = QString::fromLatin1(column);
    const SqlValue v = valueOf(row, name);
    if (!isText(v) || v.text().isEmpty())
        conflict(name + QStringLiteral("_invalid"));
    if (blockedPath && name == QLatin1String("path"))
        return;
    if (TextUtils::trim(v.text()).isEmpty() || TextUtils::trim(v.text()) != v.text())
        conflict(name + QStringLiteral("_invalid"));
}

// Steps shared by candidate and stored-row validation: status, key texts, attempt count.
void validateCommon(const Row& row)
{
    const SqlValue status = valueOf(row, QStringLiteral("status"));
    if (!isText(status) || (status.text() != QLatin1String("pending") && status.text() != QLatin1String("blocked")))
        conflict(QStringLiteral("status_invalid"));
    const bool blocked = status.text() == QLatin1String("blocked");
    for (const char* c : {"tenant_namespace", "event_id", "path", "patient_id", "doc_type"})
        requireKeyText(row, c, blocked);
}

void validateAttempts(const Row& row)
{
    const SqlValue a = valueOf(row, QStringLiteral("attempt_count"));
    if (!isInteger(a) || a.integer() < 0)
        conflict(QStringLiteral("attempt_count_invalid"));
}

// The three columns naming the Google account a copy belongs to. complete() and empty() can both
// be false, and that partial state is what validatePair() refuses.
struct Binding {
    SqlValue issuer, subject, generation;
    bool complete() const { return !issuer.isNull() && !subject.isNull() && !generation.isNull(); }
    bool empty() const { return issuer.isNull() && subject.isNull() && generation.isNull(); }
};

Binding bindingOf(const Row& row)
{
    return {valueOf(row, QStringLiteral("remote_google_issuer")), valueOf(row, QStringLiteral("remote_google_subject")),
            valueOf(row, QStringLiteral("remote_google_binding_generation"))};
}

// Judges each part by itself and lets nulls pass; whether the parts belong together is left to
// validatePair().
void validateBindingForm(const Binding& b)
{
    for (const SqlValue* v : {&b.issuer, &b.subject})
        if (!v->isNull() && (!isText(*v) || v->text().isEmpty() || TextUtils::trim(v->text()) != v->text()))
            conflict(QStringLiteral("remote_identity_invalid"));
    if (!b.generation.isNull() && (!isInteger(b.generation) || b.generation.integer() < 0))
        conflict(QStringLiteral("remote_identity_invalid"));
}

// Also used with the same row twice, to check a single row for a partial binding. Between two
// rows, a complete binding and an empty one are compatible, and two complete ones must be equal.
void validatePair(const Row& a, const Row& b)
{
    const Binding x = bindingOf(a), y = bindingOf(b);
    validateBindingForm(x);
    validateBindingForm(y);
    if ((!x.complete() && !x.empty()) || (!y.complete() && !y.empty()))
        conflict(QStringLiteral("remote_identity_invalid"));
    if (x.complete() && y.complete()
        && (x.issuer != y.issuer || x.subject != y.subject || x.generation != y.generation))
        conflict(QStringLiteral("remote_identity_mismatch"));
}

// With replace, the canonical times are written into the row, as a candidate needs before it is
// stored. Without it the times are only checked. last_attempt_at may be null; the other three may
// not.
void validateTimes(Row& row, bool replace)
{
    for (const char* c : {"next_attempt_at", "created_at", "updated_at"}) {
        const QString name = QString::fromLatin1(c);
        const auto canonical = PatientErasureMediaQueue::canonicalizeStrict(valueOf(row, name));
        if (!canonical)
            conflict(name + QStringLiteral("_invalid"));
        if (replace)
            row.insert(name, *canonical);
    }
    const SqlValue last = valueOf(row, QStringLiteral("last_attempt_at"));
    if (!last.isNull()) {
        const auto canonical = PatientErasureMediaQueue::canonicalizeStrict(last);
        if (!canonical)
            conflict(QStringLiteral("last_attempt_at_invalid"));
        if (replace)
            row.insert(QStringLiteral("last_attempt_at"), *canonical);
    }
    const SqlValue code = valueOf(row, QStringLiteral("last_error_code"));
    if (!code.isNull() && (!isText(code) || code.text().isEmpty() || TextUtils::trim(code.text()) != code.text()))
        conflict(QStringLiteral("last_error_code_invalid"));
}

// Returns a normalized copy, and the merge relies on that: the patient number and the times are in
// canonical form afterwards. A column missing from the input reads as null and fails in the check
// for that column if it is required.
Row validateCandidate(const Row& in)
{
    for (auto it = in.constBegin(); it != in.constEnd(); ++it)
        if (!PatientErasureMediaQueue::columns().contains(it.key()))
            conflict(it.key() + QStringLiteral("_invalid"));
    Row row = in;
    validateCommon(row);
    // Must follow validateCommon(), which has made sure that patient_id is text.
    const QString canonical = PatientNumber::canonical(valueOf(row, QStringLiteral("patient_id")).text());
    if (canonical.isEmpty())
        conflict(QStringLiteral("patient_id_invalid"));
    row.insert(QStringLiteral("patient_id"), canonical);
    validateAttempts(row);
    validatePair(row, row);
    const SqlValue locator = valueOf(row, QStringLiteral("remote_current_locator"));
    if (!locator.isNull() && !PatientErasureMediaQueue::locatorSet(locator, valueOf(row, QStringLiteral("path")).text()))
        conflict(QStringLiteral("locator_invalid"));
    validateTimes(row, true);
    return row;
}

// Covers status, keys, attempts and times, but neither the binding nor the locators, which callers
// check themselves. Times need to be readable here, not already canonical.
void validateExisting(const Row& stored)
{
    validateCommon(stored);
    validateAttempts(stored);
    Row copy = stored;
    validateTimes(copy, false);
}

// A kind and its "_local" variant merge into the kind without the suffix: "dental_image_local"
// with "dental_image" gives "dental_image", whichever is stored. Any other difference is a
// conflict.
QString mergeDocType(const QString& stored, const QString& candidate)
{
    if (stored == candidate)
        return stored;
    for (const char* base : {"dental_image", "imaging_original"}) {
        const QString b = QString::fromLatin1(base);
        const QString local = b + QStringLiteral("_local");
        if ((stored == b && candidate == local) || (stored == local && candidate == b))
            return b;
    }
    conflict(QStringLiteral("doc_type_mismatch"));
}

// The order must match the placeholders in readKey().
QList<SqlValue> keyArgs(const Row& row)
{
    return {valueOf(row, QStringLiteral("tenant_namespace")), valueOf(row, QStringLiteral("event_id")),
            valueOf(row, QStringLiteral("path"))};
}

std::optional<Row> readKey(Database& tx, const QList<SqlValue>& key)
{
    const QList<SqlRow> rows = tx.query(QStringLiteral("SELECT ") + PatientErasureMediaQueue::columns().join(u',')
                                            + QStringLiteral(" FROM patient_erasure_media_queue WHERE tenant_namespace "
                                                             "= ? AND event_id = ? AND path = ? LIMIT 1"),
                                        key);
    if (rows.isEmpty())
        return std::nullopt;
    return PatientErasureMediaQueue::rowFrom(rows.first());
}

// Adds to the stored row what the candidate knows beyond it, and returns whether anything was
// written. stored is taken by value because a failed update replaces it with a fresh read for the
// next pass.
bool mergeExisting(Database& tx, Row stored, const Row& candidate)
{
    for (int pass = 0; pass < 3; ++pass) {
        validateExisting(stored);
        for (const char* c : {"tenant_namespace", "event_id", "path"})
            if (valueOf(stored, QString::fromLatin1(c)) != valueOf(candidate, QString::fromLatin1(c)))
                conflict(QString::fromLatin1(c) + QStringLiteral("_mismatch"));
        const QString storedPatient = valueOf(stored, QStringLiteral("patient_id")).text();
        const QString patient = valueOf(candidate, QStringLiteral("patient_id")).text();
        // The stored number may be in an older spelling, so its canonical form is compared. The
        // candidate's is canonical already, and a differing spelling is rewritten below.
        if (PatientNumber::canonical(storedPatient) != patient)
            conflict(QStringLiteral("patient_id_mismatch"));
        const QString storedKind = valueOf(stored, QStringLiteral("doc_type")).text();
        const QString kind = mergeDocType(storedKind, valueOf(candidate, QStringLiteral("doc_type")).text());
        validatePair(stored, candidate);
        const QString path = valueOf(candidate, QStringLiteral("path")).text();
        const SqlValue storedLocator = valueOf(stored, QStringLiteral("remote_current_locator"));
        QStringList locators;
        if (!storedLocator.isNull()) {
            const auto set = PatientErasureMediaQueue::locatorSet(storedLocator, path);
            if (!set)
                conflict(QStringLiteral("locator_invalid"));
            locators = *set;
        }
        const SqlValue candidateLocator = valueOf(candidate, QStringLiteral("remote_current_locator"));
        if (!candidateLocator.isNull()) {
            const auto set = PatientErasureMediaQueue::locatorSet(candidateLocator, path);
            if (!set)
                conflict(QStringLiteral("locator_invalid"));
            // A union with the stored locators first. Stored A, B and candidate B, C give A, B, C;
            // repeating a known candidate changes nothing and causes no write.
            for (const QString& l : *set)
                if (!locators.contains(l))
                    locators.append(l);
        }
        QStringList sets;
        QList<SqlValue> args;
        // A line break can separate the locators because isAllowedLocator() refuses any that
        // contain one.
        const SqlValue joined = locators.isEmpty() ? SqlValue() : SqlValue(locators.join(u'\n'));
        if (joined != storedLocator) {
            sets.append(QStringLiteral("remote_current_locator = ?"));
            args.append(joined);
        }
        if (storedPatient != patient) {
            sets.append(QStringLiteral("patient_id = ?"));
            args.append(patient);
        }
        if (kind != storedKind) {
            sets.append(QStringLiteral("doc_type = ?"));
            args.append(kind);
        }
        // Only null columns are filled. validatePair() has already refused bindings that differ,
        // so nothing stored is overwritten.
        for (const char* c : {"remote_google_issuer", "remote_google_subject", "remote_google_binding_generation"}) {
            const QString name = QString::fromLatin1(c);
            if (valueOf(stored, name).isNull() && !valueOf(candidate, name).isNull()) {
                sets.append(name + QStringLiteral(" = ?"));
                args.append(valueOf(candidate, name));
            }
        }
        // Status, attempt count and times are never among the changes, so a merge does not unblock
        // a row or move its next attempt.
        if (sets.isEmpty())
            return false;
        const auto [where, whereArgs] = PatientErasureMediaQueue::snapshotPredicate(stored);
        const qint64 changed = tx.execute(QStringLiteral("UPDATE patient_erasure_media_queue SET ")
                                              + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") + where,
                                          args + whereArgs)
                                   .changes;
        if (changed == 1)
            return true;
        if (changed > 1)
            conflict(QStringLiteral("queue_row_changed"));
        // Nothing matched, so another writer came between. The merge is worked out again on the
        // row as it is now; if the row is gone, merge() has to start over and insert.
        const auto fresh = readKey(tx, keyArgs(candidate));
        if (!fresh)
            throw RowDisappeared{};
        stored = *fresh;
    }
    conflict(QStringLiteral("queue_row_changed"));
}

}  // namespace

const QStringList& PatientErasureMediaQueue::columns()
{
    // This order drives the SELECT lists, the values of the INSERT and the snapshot predicate. A
    // new column also needs a further placeholder in merge(), which spells out sixteen.
    static const QStringList c = {
        "tenant_namespace", "event_id",        "path",
        "patient_id",       "doc_type",        "remote_current_locator",
        "remote_google_issuer", "remote_google_subject", "remote_google_binding_generation",
        "status",           "attempt_count",   "next_attempt_at",
        "last_attempt_at",  "last_error_code", "created_at",
        "updated_at"};
    return c;
}

QString PatientErasureMediaQueue::formatUtcTimestamp(Instant instant)
{
    // Years past 9999 render with a sign, years before 0 with "-": neither is a queue time.
    const QString text = instant.toIsoMicros();
    // The fixed width matters: queue times are compared as text in SQL, and text order equals time
    // order only when all have the same length and start with a digit.
    if (text.size() != 27 || !text.at(0).isDigit())
        throw FormatError(QStringLiteral("Queue timestamp year is out of range."));
    return text;
}

std::optional<QString> PatientErasureMediaQueue::canonicalizeTimestamp(const SqlValue& value)
{
    return recognise(value, true);
}

std::optional<QString> PatientErasureMediaQueue::canonicalizeStrict(const SqlValue& value)
{
    return recognise(value, false);
}

// Takes whatever the timestamp parser accepts; it does not check that the text is in the queue's
// 27-character form.
std::optional<Instant> PatientErasureMediaQueue::parseCanonical(const QString& text)
{
    try {
        return SyncLegacyTimestamp::parseUtc(JsonValue(text), SyncEpochUnit::rejectNumeric);
    } catch (const HalvyraError&) {
        return std::nullopt;
    }
}

bool PatientErasureMediaQueue::isAllowedLocator(const QString& locator, const QString& path)
{
    if (locator.isEmpty() || TextUtils::trim(locator) != locator || locator.contains(u'\r') || locator.contains(u'\n'))
        return false;
    if (path.isEmpty())
        return false;
    // A locator has to be derived from the row's own path, so a row can't name the copy of another
    // file. For path "a" the encoded name is "YQ==", which allows "encrypted_media/YQ==.json" and
    // "media:v2:a".
    const QString encoded = ByteCodecs::base64UrlEncode(path.toUtf8(), ByteCodecs::Padding::Padded);
    if (locator == QStringLiteral("encrypted_media/") + encoded + QStringLiteral(".json"))
        return true;
    if (locator == QStringLiteral("media:v2:") + path)
        return true;
    // The third form has a directory of 32 lower-case hex digits before the same encoded name. The
    // directory may vary, the name may not.
    static const QRegularExpression current(QStringLiteral("^encrypted_media/[0-9a-f]{32}/([^/]+)\\.json$"));
    const auto match = current.match(locator);
    return match.hasMatch() && match.captured(1) == encoded;
}

std::optional<QStringList> PatientErasureMediaQueue::locatorSet(const SqlValue& stored, const QString& path)
{
    if (!isText(stored))
        return std::nullopt;
    QStringList out;
    // One refused member voids the whole set. Empty text splits into a single empty member and is
    // refused too, so "no locator" has to be stored as null.
    for (const QString& member : stored.text().split(u'\n')) {
        if (!isAllowedLocator(member, path))
            return std::nullopt;
        if (!out.contains(member))
            out.append(member);
    }
    return out;
}

// Builds a condition that holds only while all queue columns still have the values in the row.
// Other entries of the map, such as rowid, are ignored.
std::pair<QString, QList<SqlValue>> PatientErasureMediaQueue::snapshotPredicate(const Row& row)
{
    QStringList parts;
    QList<SqlValue> args;
    for (const QString& c : columns()) {
        const SqlValue v = row.value(c);
        // A null is written into the condition and takes no argument, so args can be shorter than
        // columns(). "=" would never match a null column.
        if (v.isNull()) {
            parts.append(c + QStringLiteral(" IS NULL"));
        } else {
            parts.append(c + QStringLiteral(" IS ?"));
            args.append(v);
        }
    }
    return {parts.join(QStringLiteral(" AND ")), args};
}

PatientErasureMediaQueue::Row PatientErasureMediaQueue::rowFrom(const SqlRow& row)
{
    Row out;
    for (int i = 0; i < row.size(); ++i)
        out.insert(row.columns().at(i), row.at(i));
    return out;
}

std::optional<PatientErasureMediaQueue::Row> PatientErasureMediaQueue::read(Database& tx, const QString& tenantNamespace,
                                                                          const QString& eventId, const QString& path)
{
    return readKey(tx, {tenantNamespace, eventId, path});
}

// Returns true if the call inserted the row or changed it, and false if the stored row already
// held everything.
bool PatientErasureMediaQueue::merge(Database& tx, const Row& candidateIn)
{
    const Row candidate = validateCandidate(candidateIn);
    const QList<SqlValue> key = keyArgs(candidate);
    for (int pass = 0; pass < 3; ++pass) {
        try {
            if (const auto stored = readKey(tx, key))
                return mergeExisting(tx, *stored, candidate);
            QList<SqlValue> values;
            for (const QString& c : columns())
                values.append(candidate.value(c));
            // If another writer inserts the same key first, the insert is ignored and the read
            // below finds that row, into which the candidate is then merged.
            const qint64 inserted =
                tx.execute(QStringLiteral("INSERT OR IGNORE INTO patient_erasure_media_queue (") + columns().join(u',')
                               + QStringLiteral(") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                           values)
                    .changes;
            const auto now = readKey(tx, key);
            // No row after the insert means that it was refused or that the row was removed again;
            // the pass is repeated, and the third such pass ends in the conflict below.
            if (!now)
                continue;
            validatePair(*now, candidate);
            const bool changed = mergeExisting(tx, *now, candidate);
            // Merging into a row just inserted normally finds nothing to change, so the insert
            // itself has to count as a change.
            return inserted == 1 || changed;
        } catch (const RowDisappeared&) {
            continue;
        }
    }
    conflict(QStringLiteral("queue_row_changed"));
}

// Sets a blocked row back to pending. A missing row or one that isn't blocked gives false, while
// unusable arguments or a malformed row raise a conflict.
bool PatientErasureMediaQueue::reviveForReconcile(Database& tx, const QString& tenantNamespace, const QString& eventId,
                                                  const QString& path, const SqlValue& nowIn)
{
    if (!IdentifierValidators::isCanonicalTenantNamespace(tenantNamespace))
        conflict(QStringLiteral("tenant_namespace_invalid"));
    if (!isCleanKey(eventId))
        conflict(QStringLiteral("event_id_invalid"));
    if (!isCleanKey(path))
        conflict(QStringLiteral("path_invalid"));
    const auto now = canonicalizeStrict(nowIn);
    if (!now)
        conflict(QStringLiteral("now_invalid"));
    for (int pass = 0; pass < 3; ++pass) {
        const auto row = readKey(tx, {tenantNamespace, eventId, path});
        if (!row)
            return false;
        validateExisting(*row);
        if (row->value(QStringLiteral("status")).text() != QLatin1String("blocked"))
            return false;
        // A row with a partial binding or a foreign locator is refused, since reviving it would
        // only hand the drain an entry it can't parse.
        validatePair(*row, *row);
        const SqlValue locator = row->value(QStringLiteral("remote_current_locator"));
        if (!locator.isNull() && !locatorSet(locator, path))
            conflict(QStringLiteral("locator_invalid"));
        const auto [where, args] = snapshotPredicate(*row);
        // The attempt count returns to 0, so the retry delays start from the beginning, and the
        // row is due at once. created_at stays, which keeps the row's place in the drain's order.
        // The two leading arguments are next_attempt_at and updated_at.
        const qint64 changed =
            tx.execute(QStringLiteral("UPDATE patient_erasure_media_queue SET status = 'pending', attempt_count = 0, "
                                      "next_attempt_at = ?, last_attempt_at = NULL, last_error_code = NULL, updated_at = ? "
                                      "WHERE ")
                           + where,
                       QList<SqlValue>{*now, *now} + args)
                .changes;
        if (changed == 1)
            return true;
        // A count of 0 falls through to the next pass, which reads the row again and may find it
        // gone or no longer blocked.
        if (changed > 1)
            conflict(QStringLiteral("queue_row_changed"));
    }
    conflict(QStringLiteral("queue_row_changed"));
}

bool PatientErasureMediaQueue::isDurableRowWellFormed(const Row& row)
{
    try {
        validateExisting(row);
        for (const char* c : {"next_attempt_at", "created_at", "updated_at", "last_attempt_at"}) {
            const SqlValue v = row.value(QString::fromLatin1(c));
            if (v.isNull() && QLatin1String(c) == QLatin1String("last_attempt_at"))
                continue;
            // Stricter than validateExisting(): the text must already equal its canonical form. A
            // time ending in "+05:30" is readable and passes there, but fails here.
            const auto canonical = canonicalizeStrict(v);
            if (!canonical || *canonical != v.text())
                return false;
        }
        const SqlValue path = row.value(QStringLiteral("path"));
        if (!isText(path))
            return false;
        validatePair(row, row);
        const SqlValue locator = row.value(QStringLiteral("remote_current_locator"));
        return locator.isNull() || locatorSet(locator, path.text()).has_value();
    } catch (const Conflict&) {
        return false;
    }
}

// Brings stored times into canonical form and blocks rows that can't be made valid. Returns the
// number of rows written.
int PatientErasureMediaQueue::normalizeLegacyRows(Database& db, Instant now)
{
    const QString stamp = formatUtcTimestamp(now);
    const QString legacyInvalid = QStringLiteral("legacy_row_invalid");
    const char* const timeColumns[] = {"next_attempt_at", "created_at", "updated_at", "last_attempt_at"};
    int rewritten = 0;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT rowid, * FROM patient_erasure_media_queue"))) {
        const Row stored = rowFrom(r);
        const SqlValue status = stored.value(QStringLiteral("status"));
        const SqlValue code = stored.value(QStringLiteral("last_error_code"));
        // Rows blocked by an earlier call are skipped; otherwise each call would stamp them anew
        // and count them again.
        if (isText(status) && status.text() == QLatin1String("blocked") && isText(code) && code.text() == legacyInvalid)
            continue;

        // The working copy carries the lenient canonical times, so the row rules below judge the
        // row as it would stand after the rewrite.
        Row working = stored;
        QMap<QString, QString> canonical;
        bool invalid = false;
        for (const char* c : timeColumns) {
            const QString name = QString::fromLatin1(c);
            const SqlValue v = stored.value(name);
            if (v.isNull() && name == QLatin1String("last_attempt_at"))
                continue;
            if (const auto t = canonicalizeTimestamp(v)) {
                canonical.insert(name, *t);
                working.insert(name, *t);
            } else {
                // The loop carries on after a bad time, so that the readable ones are still
                // collected for the blocked row.
                invalid = true;
            }
        }
        if (!invalid) {
            try {
                validateExisting(working);
                validatePair(working, working);
                const SqlValue path = working.value(QStringLiteral("path"));
                if (!isText(path))
                    conflict(QStringLiteral("path_invalid"));
                const SqlValue locator = working.value(QStringLiteral("remote_current_locator"));
                if (!locator.isNull() && !locatorSet(locator, path.text()))
                    conflict(QStringLiteral("locator_invalid"));
            } catch (const Conflict&) {
                invalid = true;
            }
        }

        QStringList sets;
        QList<SqlValue> args;
        if (invalid) {
            // The placeholders here and the arguments below must stay in step. next_attempt_at and
            // created_at keep their canonical value if they were readable and otherwise get the
            // current stamp, as last_attempt_at and updated_at do in either case.
            sets = {QStringLiteral("status = 'blocked'"), QStringLiteral("attempt_count = 0"),
                    QStringLiteral("next_attempt_at = ?"), QStringLiteral("last_attempt_at = ?"),
                    QStringLiteral("last_error_code = ?"), QStringLiteral("created_at = ?"),
                    QStringLiteral("updated_at = ?")};
            args = {canonical.value(QStringLiteral("next_attempt_at"), stamp), stamp, legacyInvalid,
                    canonical.value(QStringLiteral("created_at"), stamp), stamp};
        } else {
            for (const char* c : timeColumns) {
                const QString name = QString::fromLatin1(c);
                // Only times whose text differs are written. A row already in canonical form
                // yields no changes and is skipped, so a second call finds nothing to do for it.
                if (canonical.contains(name) && SqlValue(canonical.value(name)) != stored.value(name)) {
                    sets.append(name + QStringLiteral(" = ?"));
                    args.append(canonical.value(name));
                }
            }
        }
        const SqlValue rowid = stored.value(QStringLiteral("rowid"));
        if (sets.isEmpty() || !isInteger(rowid))
            continue;
        // The predicate is built from stored, not from working: the database still holds the old
        // texts, and the rewritten ones would not match.
        const auto [where, whereArgs] = snapshotPredicate(stored);
        const qint64 changed = db.execute(QStringLiteral("UPDATE patient_erasure_media_queue SET ")
                                              + sets.join(QStringLiteral(", "))
                                              + QStringLiteral(" WHERE rowid = ? AND ") + where,
                                          args + QList<SqlValue>{rowid} + whereArgs)
                                   .changes;
        // A row changed by another writer in the meantime is not counted and keeps that writer's
        // values.
        if (changed == 1)
            ++rewritten;
    }
    return rewritten;
}

PatientErasureMediaQueueHealth PatientErasureMediaQueue::health(Database& db)
{
    try {
        PatientErasureMediaQueueHealth out;
        out.available = true;
        const QList<SqlRow> rows = db.query(QStringLiteral("SELECT ") + columns().join(u',')
                                            + QStringLiteral(" FROM patient_erasure_media_queue"));
        for (const SqlRow& r : rows) {
            const Row row = rowFrom(r);
            const bool wellFormed = isDurableRowWellFormed(row);
            // Only a well-formed pending row counts as pending. One with status pending but, say,
            // a foreign locator is counted as blocked under malformed_entry.
            if (wellFormed && row.value(QStringLiteral("status")).toText() == QLatin1String("pending")) {
                ++out.pending;
                continue;
            }
            ++out.blocked;
            QString code = QStringLiteral("malformed_entry");
            if (wellFormed) {
                // A well-formed blocked row may have a null error code, which is reported as
                // "unknown".
                code = TextUtils::trim(row.value(QStringLiteral("last_error_code")).toText());
                if (code.isEmpty())
                    code = QStringLiteral("unknown");
            }
            out.perCode[code] += 1;
        }
        return out;
    } catch (...) {
        // Any failure, such as a missing table, gives a default report, and counts gathered so far
        // are dropped.
        return {};
    }
}

std::pair<qint64, qint64> PatientErasureMediaQueue::pendingAndBlocked(Database& db, const QString& tenantNamespace,
                                                                      const QString& eventId)
{
    // A status without rows has no group in the result, so its count stays 0. Groups with other
    // statuses are left out of both numbers.
    qint64 pending = 0, blocked = 0;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT status, COUNT(*) FROM patient_erasure_media_queue WHERE "
                                                   "tenant_namespace = ? AND event_id = ? GROUP BY status"),
                                    {tenantNamespace, eventId})) {
        const qint64 n = r.at(1).type() == SqlValue::Type::Integer ? r.at(1).integer() : r.at(1).toText().toLongLong();
        if (r.at(0).toText() == QLatin1String("pending"))
            pending = n;
        else if (r.at(0).toText() == QLatin1String("blocked"))
            blocked = n;
    }
    return {pending, blocked};
}
