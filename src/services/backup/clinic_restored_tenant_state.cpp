/*
 * Moves the tenant-bound rows of a restored copy under the live namespace and merges pending media
 * deletions from several sources into one row each. It works in two calls: normalize rebinds
 * clinical resources and the signature journal, checks the filing intents and empties the queue
 * table, handing its rows back; restoreQueue takes those rows together with the live device's and
 * writes the merged set. Between the two calls the removed rows exist only in the returned list,
 * so the caller has to pass them on. Each call is one transaction, and a row that breaks a rule
 * ends it with a FormatError.
 */
#include "services/backup/clinic_restored_tenant_state.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/dental/provider_signature_filing_journal.h"
#include "services/drive/media_backup_locator.h"
#include "services/patients/patient_identity_queries.h"
#include "services/sync/sync_schema.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QDateTime>
#include <QMap>

#include <algorithm>
#include <optional>
#include <tuple>

namespace {
using Row = ClinicRestoredTenantState::Row;
const QString kQueue = QStringLiteral("patient_erasure_media_queue");
// The list gives restoreQueue both the INSERT column names and the order of the bound values, so
// the two cannot drift apart. A column absent from this list is dropped when the queue is written
// back, even if a snapshot carried it.
const QStringList kQueueColumns{
    QStringLiteral("tenant_namespace"), QStringLiteral("event_id"), QStringLiteral("path"),
    QStringLiteral("patient_id"), QStringLiteral("doc_type"), QStringLiteral("remote_current_locator"),
    QStringLiteral("remote_google_issuer"), QStringLiteral("remote_google_subject"),
    QStringLiteral("remote_google_binding_generation"), QStringLiteral("status"), QStringLiteral("attempt_count"),
    QStringLiteral("next_attempt_at"), QStringLiteral("last_attempt_at"), QStringLiteral("last_error_code"),
    QStringLiteral("created_at"), QStringLiteral("updated_at")};

[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

bool isText(const SqlValue& v) { return v.type() == SqlValue::Type::Text; }
bool nonBlankText(const SqlValue& v) { return isText(v) && !v.text().trimmed().isEmpty(); }
// Covers NUL, tab, newline and DEL. coalesce depends on this check for its NUL-separated group
// keys.
bool hasControl(const QString& s)
{
    return std::any_of(s.cbegin(), s.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}
bool untrimmed(const QString& s) { return s.trimmed() != s; }

Row rowOf(const SqlRow& r)
{
    Row row;
    for (int i = 0; i < r.size(); ++i)
        row.insert(r.columns().at(i), r.at(i));
    return row;
}

// Gives nullopt for exactly the values isUtcTimestamp refuses, so a caller that has already run
// that check may dereference the result.
std::optional<QDateTime> instantOf(const SqlValue& v)
{
    if (!ClinicRestoredTenantState::isUtcTimestamp(v))
        return std::nullopt;
    return QDateTime::fromString(v.text(), Qt::ISODateWithMs);
}

// a < b by instant, then by text in code-unit order.
bool earlier(const SqlValue& a, const SqlValue& b)
{
    // Both values must have passed isUtcTimestamp, because the instants are dereferenced
    // unchecked. coalesce checks every time column before grouping and tests its running value for
    // null before calling this.
    const auto x = instantOf(a), y = instantOf(b);
    if (*x != *y)
        return *x < *y;
    // Two spellings of one instant still need a fixed order: "2024-01-01T00:00:00.000Z" sorts
    // before "2024-01-01T00:00:00Z" because '.' is below 'Z'. The merged value then does not
    // depend on which row came first.
    return a.text() < b.text();
}

// Folds the two "_local" spellings into their plain forms, so that a row saying
// "dental_image_local" and one saying "dental_image" for the same event and path merge instead of
// ending in an identity conflict.
QString mappedDocType(const QString& docType)
{
    if (docType == QLatin1String("dental_image_local"))
        return QStringLiteral("dental_image");
    if (docType == QLatin1String("imaging_original_local"))
        return QStringLiteral("imaging_original");
    return docType;
}

// NULL means no code was recorded; an empty or padded text is refused rather than read as none.
bool optionalCode(const SqlValue& v) { return v.isNull() || (isText(v) && !v.text().isEmpty() && !untrimmed(v.text())); }
}  // namespace

bool ClinicRestoredTenantState::isUtcTimestamp(const SqlValue& value)
{
    if (!isText(value))
        return false;
    const QString& s = value.text();
    // The literal "Z" is required, so "2024-05-01T10:00:00+02:00" is refused although it names a
    // definite instant.
    if (s.isEmpty() || untrimmed(s) || !s.endsWith(QLatin1Char('Z')))
        return false;
    const QDateTime parsed = QDateTime::fromString(s, Qt::ISODateWithMs);
    return parsed.isValid() && parsed.timeSpec() == Qt::UTC;
}

bool ClinicRestoredTenantState::isLocatorAllowed(const QString& locator, const QString& path)
{
    // Without this test an empty path would let the bare prefix "media:v2:" through the last
    // comparison below.
    if (path.isEmpty())
        return false;
    // A locator has to belong to this very path in one of three forms. For the path "a/b.png",
    // "media:v2:a/b.png" is accepted and "media:v2:a/c.png" is not.
    return MediaBackupLocator::isValidCurrentForPath(locator, path) || locator == MediaBackupLocator::legacy(path)
           || locator == QStringLiteral("media:v2:") + path;
}

QList<Row> ClinicRestoredTenantState::snapshotQueue(Database& db)
{
    QList<Row> rows;
    if (!db.tableExists(kQueue))
        return rows;
    // SELECT * keyed by column name lets tables of different shapes be read alike; a column the
    // table lacks later reads as a default value from the row map.
    for (const SqlRow& r : db.query(QStringLiteral("SELECT * FROM patient_erasure_media_queue")))
        rows.append(rowOf(r));
    return rows;
}

Row ClinicRestoredTenantState::normalizedRow(const Row& row, const QStringList& accepted, const QString& live)
{
    // A missing tenant column fails here too, since the map then yields a value that is not text.
    const SqlValue tenant = row.value(QStringLiteral("tenant_namespace"));
    if (!isText(tenant) || !accepted.contains(tenant.text()))
        fail("restore_media_queue_tenant_unaccepted");
    for (const char* column : {"event_id", "path", "patient_id", "doc_type", "status", "next_attempt_at", "created_at",
                               "updated_at"})
        if (!nonBlankText(row.value(QLatin1String(column))))
            fail("restore_media_queue_invalid");
    const QString status = row.value(QStringLiteral("status")).text();
    const SqlValue attempts = row.value(QStringLiteral("attempt_count"));
    // The count must be stored as an integer: the text "3" is refused just as -1 is.
    if ((status != QLatin1String("pending") && status != QLatin1String("blocked"))
        || attempts.type() != SqlValue::Type::Integer || attempts.integer() < 0)
        fail("restore_media_queue_invalid");
    const SqlValue locator = row.value(QStringLiteral("remote_current_locator"));
    if (!locator.isNull()) {
        if (!isText(locator))
            fail("restore_media_queue_locator_invalid");
        const QString path = row.value(QStringLiteral("path")).text();
        int parts = 0;
        // Several locators share one column, separated by newlines. Empty pieces are passed over
        // here, whereas coalesce refuses them.
        for (const QString& part : locator.text().split(QLatin1Char('\n'))) {
            if (part.isEmpty())
                continue;
            ++parts;
            if (!isLocatorAllowed(part, path))
                fail("restore_media_queue_locator_invalid");
        }
        // A locator that is present but holds no piece, such as "" or a lone newline, is refused;
        // having none is expressed by NULL.
        if (parts == 0)
            fail("restore_media_queue_locator_invalid");
    }
    Row out = row;
    // The namespace is replaced only after every check has passed, and on a copy, so the input row
    // keeps its own tenant.
    out.insert(QStringLiteral("tenant_namespace"), live);
    return out;
}

QList<Row> ClinicRestoredTenantState::coalesce(const QList<Row>& rows, const QStringList& accepted, const QString& live)
{
    // The output carries the live namespace, so that namespace must itself be accepted, or rows
    // already normalized would be refused when they come through normalizedRow again. The test
    // also applies to an empty input.
    if (!accepted.contains(live))
        fail("restore_media_queue_tenant_unaccepted");
    QMap<QString, QList<Row>> groups;  // key order is code-unit order
    for (const Row& input : rows) {
        Row row = normalizedRow(input, accepted, live);
        const QString eventId = row.value(QStringLiteral("event_id")).text();
        const QString path = row.value(QStringLiteral("path")).text();
        const QString docType = row.value(QStringLiteral("doc_type")).text();
        // The number is brought to its canonical form before grouping, so different spellings of
        // one patient compare equal in the merge; an empty result is refused below.
        const QString number = PatientIdentityQueries::canonicalPatientNumber(row.value(QStringLiteral("patient_id")).text());
        // Refusing control characters keeps the group key unambiguous: with a NUL allowed, event
        // "a" with path "b NUL c" and event "a NUL b" with path "c" would share one key.
        if (hasControl(eventId) || hasControl(path) || untrimmed(eventId) || untrimmed(docType) || number.isEmpty())
            fail("restore_media_queue_invalid");
        row.insert(QStringLiteral("doc_type"), mappedDocType(docType));
        row.insert(QStringLiteral("patient_id"), number);
        for (const char* column : {"next_attempt_at", "created_at", "updated_at"})
            if (!isUtcTimestamp(row.value(QLatin1String(column))))
                fail("restore_media_queue_invalid");
        const SqlValue last = row.value(QStringLiteral("last_attempt_at"));
        if ((!last.isNull() && !isUtcTimestamp(last)) || !optionalCode(row.value(QStringLiteral("last_error_code"))))
            fail("restore_media_queue_invalid");
        groups[live + QChar(0) + eventId + QChar(0) + path].append(row);
    }
    QList<Row> out;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        const QList<Row>& group = it.value();
        // Starting from the first row is enough for the event, path, patient and document type,
        // which are equal across the group once the checks below pass. The other queue columns are
        // overwritten after the loop.
        Row merged = group.front();
        const QString path = merged.value(QStringLiteral("path")).text();
        QStringList locators;
        std::optional<std::tuple<QString, QString, qint64>> remote;
        bool blocked = false;
        qint64 attempts = 0;
        SqlValue next, lastAttempt, created, updated, errorCode;
        for (const Row& row : group) {
            // The same event and path must name one patient and one document type; a disagreement
            // stops the restore, since choosing either side could tie the deletion to the wrong
            // record.
            if (row.value(QStringLiteral("patient_id")) != merged.value(QStringLiteral("patient_id"))
                || row.value(QStringLiteral("doc_type")) != merged.value(QStringLiteral("doc_type")))
                fail("restore_media_queue_identity_conflict");
            const SqlValue loc = row.value(QStringLiteral("remote_current_locator"));
            if (!loc.isNull())
                for (const QString& part : loc.text().split(QLatin1Char('\n'))) {
                    // Stricter than the row check: a doubled or trailing newline, padding or a
                    // carriage return in any piece fails the merge.
                    if (part.isEmpty() || untrimmed(part) || part.contains(QLatin1Char('\r'))
                        || !isLocatorAllowed(part, path))
                        fail("restore_media_queue_locator_invalid");
                    if (!locators.contains(part))
                        locators.append(part);
                }
            const SqlValue issuer = row.value(QStringLiteral("remote_google_issuer"));
            const SqlValue subject = row.value(QStringLiteral("remote_google_subject"));
            const SqlValue generation = row.value(QStringLiteral("remote_google_binding_generation"));
            const auto nameOk = [](const SqlValue& v) {
                return v.isNull() || (isText(v) && !v.text().isEmpty() && !untrimmed(v.text()));
            };
            const bool generationOk =
                generation.isNull() || (generation.type() == SqlValue::Type::Integer && generation.integer() >= 0);
            // Issuer, subject and generation count as one identity, so a row holds all three or
            // none. With only issuer and subject set, the sum is 2 and the row is refused.
            const int set = int(!issuer.isNull()) + int(!subject.isNull()) + int(!generation.isNull());
            if (!nameOk(issuer) || !nameOk(subject) || !generationOk || (set != 0 && set != 3))
                fail("restore_media_queue_remote_identity_conflict");
            if (set == 3) {
                const auto tuple = std::make_tuple(issuer.text(), subject.text(), generation.integer());
                // Rows without a remote identity do not conflict with those that have one, but two
                // full identities must match in all three parts.
                if (remote && *remote != tuple)
                    fail("restore_media_queue_remote_identity_conflict");
                remote = tuple;
            }
            // One blocked row makes the merged row blocked, whatever the others say.
            blocked = blocked || row.value(QStringLiteral("status")).text() == QLatin1String("blocked");
            // The highest count is kept, not the sum: 3 and 5 give 5, so a row present on both
            // sides is not counted twice.
            attempts = std::max(attempts, row.value(QStringLiteral("attempt_count")).integer());
            const SqlValue n = row.value(QStringLiteral("next_attempt_at"));
            // The latest next attempt wins, so merging does not bring a retry forward: 10:00 and
            // 12:00 give 12:00.
            if (next.isNull() || earlier(next, n))
                next = n;
            const SqlValue la = row.value(QStringLiteral("last_attempt_at"));
            // NULL means no attempt was recorded and is passed over; the merged value stays NULL
            // only if every row has NULL.
            if (!la.isNull() && (lastAttempt.isNull() || earlier(lastAttempt, la)))
                lastAttempt = la;
            const SqlValue c = row.value(QStringLiteral("created_at"));
            // The arguments are swapped compared with the other times, because the earliest
            // creation is the one to keep.
            if (created.isNull() || earlier(c, created))
                created = c;
            const SqlValue u = row.value(QStringLiteral("updated_at"));
            if (updated.isNull() || earlier(updated, u))
                updated = u;
            const SqlValue e = row.value(QStringLiteral("last_error_code"));
            // The greatest code in code-unit order is kept, which makes the choice independent of
            // row order. It is picked by text and not by time, so it need not belong to the latest
            // attempt.
            if (!e.isNull() && (errorCode.isNull() || errorCode.text() < e.text()))
                errorCode = e;
        }
        // Sorting after the duplicates are gone makes the joined text the same for any row order:
        // rows holding "b" and "a", "b" both lead to "a", "b".
        std::sort(locators.begin(), locators.end(), [](const QString& a, const QString& b) { return a < b; });
        merged.insert(QStringLiteral("tenant_namespace"), live);
        merged.insert(QStringLiteral("remote_current_locator"),
                      locators.isEmpty() ? SqlValue() : SqlValue(locators.join(QLatin1Char('\n'))));
        merged.insert(QStringLiteral("remote_google_issuer"), remote ? SqlValue(std::get<0>(*remote)) : SqlValue());
        merged.insert(QStringLiteral("remote_google_subject"), remote ? SqlValue(std::get<1>(*remote)) : SqlValue());
        merged.insert(QStringLiteral("remote_google_binding_generation"),
                      remote ? SqlValue(std::get<2>(*remote)) : SqlValue());
        merged.insert(QStringLiteral("status"), blocked ? QStringLiteral("blocked") : QStringLiteral("pending"));
        merged.insert(QStringLiteral("attempt_count"), attempts);
        merged.insert(QStringLiteral("next_attempt_at"), next);
        merged.insert(QStringLiteral("last_attempt_at"), lastAttempt);
        merged.insert(QStringLiteral("created_at"), created);
        merged.insert(QStringLiteral("updated_at"), updated);
        merged.insert(QStringLiteral("last_error_code"), errorCode);
        out.append(merged);
    }
    return out;
}

QList<Row> ClinicRestoredTenantState::normalize(Database& db, const QStringList& accepted, const QString& live,
                                                const QSet<QString>& mediaStorageKeys)
{
    return db.transaction([&](Database& tx) {
        if (tx.tableExists(QStringLiteral("clinical_resources"))) {
            QMap<QString, ClinicalResourceStorageCodec> codecs;
            // Paged by the text id itself (an id read as a number is 0 for every real id, and the
            // first page came back for ever).
            std::optional<SqlValue> after;
            for (;;) {
                const QList<SqlRow> page =
                    after ? tx.query(QStringLiteral("SELECT * FROM clinical_resources WHERE id > ? ORDER BY id LIMIT 64"),
                                     {*after})
                          : tx.query(QStringLiteral("SELECT * FROM clinical_resources ORDER BY id LIMIT 64"));
                if (page.isEmpty())
                    break;
                for (const SqlRow& r : page) {
                    // The cursor advances before the live-tenant skip below. If it moved only for
                    // rebound rows, a full page of live rows would be fetched again without end.
                    after = r.value(QStringLiteral("id"));
                    const SqlValue tenant = r.value(QStringLiteral("tenant_namespace"));
                    if (!isText(tenant) || !accepted.contains(tenant.text()))
                        fail("restore_clinical_resource_tenant_unaccepted");
                    if (tenant.text() == live)
                        continue;
                    auto codec = codecs.find(tenant.text());
                    // One codec is built for each alias namespace and reused across pages, since a
                    // codec is bound to the namespace it reads.
                    if (codec == codecs.end())
                        codec = codecs.insert(tenant.text(), ClinicalResourceStorageCodec(ClinicalResourceCodec(
                                                                 ClinicalResourceSupport::dentalSupportTable(), tenant.text())));
                    const SyncStoredRow rebound = codec->rebindTenantRow(SyncStoredRow::fromSql(r), live);
                    const auto text = [&](const char* column) {
                        return SqlValue(rebound.value(QLatin1String(column)).json().toString());
                    };
                    // Only the three columns named here are written. The id stays as it was, so
                    // the update cannot disturb the paging.
                    tx.execute(QStringLiteral("UPDATE clinical_resources SET tenant_namespace = ?, scope_id = ?, "
                                              "content_hash = ? WHERE id = ?"),
                               {text("tenant_namespace"), text("scope_id"), text("content_hash"), *after});
                }
            }
        }
        if (tx.tableExists(QStringLiteral("clinical_media_filing_intents"))) {
            for (const SqlRow& r :
                 tx.query(QStringLiteral("SELECT resource_id, tenant_namespace FROM clinical_media_filing_intents "
                                         "ORDER BY resource_id COLLATE BINARY"))) {
                const SqlValue id = r.value(QStringLiteral("resource_id"));
                const SqlValue tenant = r.value(QStringLiteral("tenant_namespace"));
                if (!nonBlankText(id) || !isText(tenant) || !accepted.contains(tenant.text()))
                    fail("restore_clinical_media_filing_intent_unaccepted");
                // Rebinding an alias's intents is the filing store's; until it offers it, a copy
                // holding one under an alias is refused rather than carried under the wrong tenant.
                if (tenant.text() != live)
                    fail("restore_clinical_media_filing_intent_invalid");
            }
        }
        // The signature filings move with the resources they correct. The keys are tried in a
        // fixed order, so the same copy is always read the same way.
        QStringList storageKeys(mediaStorageKeys.cbegin(), mediaStorageKeys.cend());
        std::sort(storageKeys.begin(), storageKeys.end());
        rebindProviderSignatureJournalForRestore(storageKeys, accepted, tx, live);
        QList<Row> rows;
        if (tx.tableExists(kQueue)) {
            // The rows must be read before the delete. Each then gets only the single-row check;
            // timestamps, patient numbers and conflicts between rows are checked when restoreQueue
            // calls coalesce.
            const QList<Row> stored = snapshotQueue(tx);
            tx.execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
            for (const Row& row : stored)
                rows.append(normalizedRow(row, accepted, live));
        }
        return rows;
    });
}

void ClinicRestoredTenantState::restoreQueue(Database& db, const QList<Row>& liveRows, const QStringList& accepted,
                                             const QList<Row>& backupRows, const QString& live)
{
    db.transaction([&](Database& tx) {
        // The schema comes first, so the table exists for the snapshot, the delete and the inserts
        // below, even if the copy never had one.
        SyncSchema::installPatientErasureMediaQueueSchemaV29(tx, Clock::system().now());
        // The order of the three sources does not affect the merged values, because each merge
        // rule is independent of row order; it can only decide which failure is met first.
        QList<Row> all = backupRows;
        all += snapshotQueue(tx);
        all += liveRows;
        // The table's own rows are already in the list at this point, so clearing the table
        // afterwards loses none of them, and no row is deleted until the whole merge has
        // succeeded.
        const QList<Row> merged = coalesce(all, accepted, live);
        tx.execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
        QStringList marks;
        for (qsizetype i = 0; i < kQueueColumns.size(); ++i)
            marks.append(QStringLiteral("?"));
        const QString sql = QStringLiteral("INSERT INTO patient_erasure_media_queue (") + kQueueColumns.join(QLatin1Char(','))
                            + QStringLiteral(") VALUES (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
        for (const Row& row : merged) {
            QList<SqlValue> args;
            for (const QString& column : kQueueColumns)
                args.append(row.value(column));
            tx.execute(sql, args);
        }
    });
}
