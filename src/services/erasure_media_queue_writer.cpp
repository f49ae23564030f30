/*
 * Files one row per namespace, event and path in patient_erasure_media_queue, within the
 * transaction the caller passes in. merge() hands the row to a process-wide replaceable function,
 * or to builtInMerge() when none is installed. The built-in merge reads the stored row first, then
 * inserts, fills gaps, leaves it alone or throws on a conflict. A mutex guards only the installed
 * function, not the database work.
 */
#include "services/erasure_media_queue_writer.h"

#include "runtime/state_error.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <mutex>

namespace {

std::mutex& mergeMutex()
{
    static std::mutex m;
    return m;
}

ErasureMediaQueueWriter::Merge& installed()
{
    static ErasureMediaQueueWriter::Merge merge;
    return merge;
}

// An absent optional becomes an SQL NULL, which builtInMerge() takes as "the candidate says
// nothing about this column".
SqlValue sqlOf(const std::optional<QString>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue sqlOf(const std::optional<std::int64_t>& v) { return v ? SqlValue(qint64(*v)) : SqlValue(); }

}  // namespace

bool ErasureMediaQueueWriter::merge(Database& tx, const ErasureMediaQueueRow& row)
{
    // Copied under the lock and called outside it, so slow SQL does not block install(), and a
    // merge that itself calls install() does not deadlock.
    Merge merge;
    {
        std::lock_guard lock(mergeMutex());
        merge = installed();
    }
    return merge ? merge(tx, row) : builtInMerge(tx, row);
}

// A merge() call that has already taken its copy finishes with the previous function; later calls
// see the new one.
void ErasureMediaQueueWriter::install(Merge merge)
{
    std::lock_guard lock(mergeMutex());
    installed() = std::move(merge);
}

std::optional<QString> ErasureMediaQueueWriter::statusOf(Database& tx, const QString& tenantNamespace,
                                                         const QString& eventId, const QString& path)
{
    const auto rows = tx.query(QStringLiteral("SELECT status FROM patient_erasure_media_queue WHERE tenant_namespace = ? "
                                              "AND event_id = ? AND path = ? LIMIT 1"),
                               {tenantNamespace, eventId, path});
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().at(0).toText();
}

bool ErasureMediaQueueWriter::builtInMerge(Database& tx, const ErasureMediaQueueRow& row)
{
    const auto rows = tx.query(
        QStringLiteral("SELECT patient_id, doc_type, remote_current_locator, remote_google_issuer, remote_google_subject, "
                       "remote_google_binding_generation FROM patient_erasure_media_queue WHERE tenant_namespace = ? "
                       "AND event_id = ? AND path = ? LIMIT 1"),
        {row.tenantNamespace, row.eventId, row.path});
    // The order must match columns 2 to 5 of the SELECT above, the names array and the
    // placeholders of both statements below, since all are matched by position.
    const QList<SqlValue> remote{sqlOf(row.remoteCurrentLocator), sqlOf(row.remoteGoogleIssuer),
                                 sqlOf(row.remoteGoogleSubject), sqlOf(row.remoteGoogleBindingGeneration)};
    if (rows.isEmpty()) {
        tx.execute(QStringLiteral("INSERT INTO patient_erasure_media_queue (tenant_namespace, event_id, path, patient_id, "
                                  "doc_type, remote_current_locator, remote_google_issuer, remote_google_subject, "
                                  "remote_google_binding_generation, status, attempt_count, next_attempt_at, "
                                  "last_attempt_at, last_error_code, created_at, updated_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?)"),
                   {row.tenantNamespace, row.eventId, row.path, row.patientId, row.docType, remote[0], remote[1],
                    remote[2], remote[3], row.status, qint64(row.attemptCount), row.nextAttemptAt,
                    sqlOf(row.lastErrorCode), row.createdAt, row.updatedAt});
        return true;
    }
    // Patient and document type are not part of the key, so a stored row may disagree on them;
    // that is an error, not an update.
    const SqlRow& stored = rows.first();
    if (stored.at(0).toText() != row.patientId)
        throw StateError(QStringLiteral("patient_id_mismatch"));
    if (stored.at(1).toText() != row.docType)
        throw StateError(QStringLiteral("doc_type_mismatch"));
    static const char* const names[] = {"remote_current_locator", "remote_google_issuer", "remote_google_subject",
                                        "remote_google_binding_generation"};
    bool fill = false;
    for (int i = 0; i < 4; ++i) {
        const SqlValue& have = stored.at(2 + i);
        // For example, a stored NULL locator with candidate "a" is filled, stored "a" with "a" or
        // NULL passes, and stored "a" with "b" throws "remote_current_locator_mismatch".
        if (remote[i].isNull() || have == remote[i])
            continue;
        if (!have.isNull())
            throw StateError(QLatin1String(names[i]) + QStringLiteral("_mismatch"));
        fill = true;
    }
    // Reached only when no column conflicts, so a mismatch throws before anything is written.
    if (!fill)
        return false;
    // COALESCE keeps each value already stored. Status, attempt count and next attempt time stay
    // as they are, so merging again does not restart a row's progress.
    tx.execute(QStringLiteral("UPDATE patient_erasure_media_queue SET remote_current_locator = COALESCE(remote_current_locator, ?), "
                              "remote_google_issuer = COALESCE(remote_google_issuer, ?), remote_google_subject = "
                              "COALESCE(remote_google_subject, ?), remote_google_binding_generation = "
                              "COALESCE(remote_google_binding_generation, ?), updated_at = ? WHERE tenant_namespace = ? "
                              "AND event_id = ? AND path = ?"),
               {remote[0], remote[1], remote[2], remote[3], row.updatedAt, row.tenantNamespace, row.eventId, row.path});
    return true;
}
