/*
 * Guards writes for a patient against erasure barriers, and moves an erased patient's pending plan
 * PDFs from the device settings journal into the media deletion queue. The scrub pages through the
 * journal by key, filters each entry by tenant and then by patient, decides whether the file's
 * ownership is proved, merges a queue row and only then deletes the entry. All of it runs on the
 * caller's database handle, so a throw part way leaves earlier merges and deletes for the caller's
 * transaction to undo.
 */
#include "services/dental/core/dental_plan_pdf_journal_erasure.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "services/drive/media_backup_locator.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/media/patient_erasure_barriers.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/patient_erasure_media_queue_conflict.h"
#include "storage/database.h"

namespace {

// One code covers every structural fault in an entry, from a non-text column to a missing path, so
// the message does not tell which check failed.
[[noreturn]] void malformed()
{
    throw FormatError(QStringLiteral("pending_pdf_journal_malformed"));
}

// Drops empty strings and repeats while keeping first-seen order: "a", "", "b", "a" becomes "a",
// "b".
QStringList distinct(const QStringList& values)
{
    QStringList out;
    for (const QString& v : values)
        if (!v.isEmpty() && !out.contains(v))
            out << v;
    return out;
}

} // namespace

void DentalPlanPdfJournalErasure::requireNoErasureBarrier(Database& tx, const QStringList& acceptedTenantNamespaces,
                                                          const QString& patientNumber)
{
    // Filtering comes before the emptiness test, so a list holding only empty names counts as no
    // tenant and is refused instead of being looked up.
    const QStringList tenants = distinct(acceptedTenantNamespaces);
    if (tenants.isEmpty() || PatientNumber::canonical(patientNumber).isEmpty())
        throw StateError(QStringLiteral("dental_pdf_patient_scope_unavailable"));
    if (PatientErasureBarriers::names(tx, tenants, patientNumber))
        throw PatientErasureBarrierException(QStringLiteral("dental_pdf_patient_erased"), false, false);
}

// The barrier is tested first so that an erased patient is reported as erased, not merely as
// unavailable.
void DentalPlanPdfJournalErasure::requireLivePatient(Database& tx, const QStringList& acceptedTenantNamespaces,
                                                     const QString& patientNumber)
{
    requireNoErasureBarrier(tx, acceptedTenantNamespaces, patientNumber);
    if (!PatientErasureBarriers::hasLivePatient(tx, patientNumber))
        throw StateError(QStringLiteral("dental_pdf_patient_unavailable"));
}

DentalPlanPdfJournalErasure::Result DentalPlanPdfJournalErasure::scrub(
    Database& tx, const QSet<QString>& storageKeys, const QStringList& acceptedTenantNamespaces, const QString& erasedAt,
    const QString& barrierEventId, const QStringList& patientAliases,
    const std::optional<SyncDriveBindingIdentity>& driveBinding, const QString& primaryTenantNamespace)
{
    Result result;
    // A database without the settings table has no journal to scrub, and the query below would
    // fail on it, so the result is zero queued and zero blocked.
    if (tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                                     "'device_settings'"))
            .toInteger()
        == 0)
        return result;
    // Aliases are compared in canonical form. Those that canonicalise to nothing are left out,
    // otherwise an entry with an unusable patient number would match the erased patient.
    QSet<QString> erased;
    for (const QString& alias : patientAliases)
        if (const QString c = PatientNumber::canonical(alias); !c.isEmpty())
            erased.insert(c);
    const QSet<QString> accepted(acceptedTenantNamespaces.begin(), acceptedTenantNamespaces.end());
    QSet<QString> seenPaths;
    QString last;
    // Each page resumes after the last key read rather than at an offset, so deleting rows on the
    // way cannot make later ones be skipped. With 300 entries the pages hold 128, 128 and 44 rows,
    // and a fourth, empty page ends the loop. GLOB is used because it takes the underscores
    // literally, where LIKE would treat them as wildcards.
    for (;;) {
        const QList<SqlRow> page =
            tx.query(QStringLiteral("SELECT key, value FROM device_settings WHERE key GLOB ? AND key > ? ORDER BY key "
                                    "ASC LIMIT %1")
                         .arg(PageSize),
                     {QStringLiteral("dental_pdf_pending_*"), last});
        if (page.isEmpty())
            break;
        for (const SqlRow& row : page) {
            if (row.at(0).type() != SqlValue::Type::Text)
                malformed();
            const QString key = row.at(0).text();
            // The cursor moves before any filter can skip the row; if it moved only for deleted
            // entries, a full page of other patients' entries would be read again forever.
            last = key;
            if (row.at(1).type() != SqlValue::Type::Text)
                malformed();
            // The limit counts UTF-8 bytes, not QString characters, and is applied before parsing.
            // An entry of exactly 262,144 bytes still passes.
            const QByteArray bytes = row.at(1).text().toUtf8();
            if (bytes.size() > MaxEntryBytes)
                throw FormatError(QStringLiteral("pending_pdf_journal_oversized"));
            const JsonReader::Result read = JsonReader::read(bytes);
            if (!read.ok() || !read.value.isObject())
                malformed();
            const JsonObject& entry = read.value.toObject();
            const JsonValue& tenant = entry.value(QStringLiteral("tenant_namespace"));
            // The tenant is known only after parsing, so the size and JSON checks above apply to
            // every entry, while the field checks below apply to accepted tenants alone.
            if (!tenant.isString() || !accepted.contains(tenant.toString()))
                continue;
            const JsonValue& pending = entry.value(QStringLiteral("pending"));
            const JsonValue& payload = pending.toObject().value(QStringLiteral("payload"));
            if (!pending.isObject() || !payload.isObject())
                malformed();
            const JsonValue& number = payload.toObject().value(QStringLiteral("patient_number"));
            if (!number.isString())
                malformed();
            const QString patient = PatientNumber::canonical(number.toString());
            if (!erased.contains(patient))
                continue;
            const JsonValue& pathValue = pending.toObject().value(QStringLiteral("relative_path"));
            if (!pathValue.isString())
                malformed();
            const QString path = pathValue.toString();
            // The folder is the part before the first slash. A path with no slash, or one that
            // starts with a slash, gives an empty folder and so cannot count as owned.
            const qsizetype slash = path.indexOf(u'/');
            const QString folder = slash > 0 ? path.left(slash) : QString();
            // Every condition must hold: a folder among the given storage keys, a path that is not
            // a text payload sentinel, and a managed dental plan path for that same folder and
            // patient. Failing one does not drop the entry; it is queued as blocked.
            const bool owned = !folder.isEmpty() && storageKeys.contains(folder)
                               && !StoragePathManager::isTextPayloadSentinel(path)
                               && StoragePathManager::isManagedDocumentPathForStorageKey(
                                   path, QStringLiteral("dental_plan"), folder, patient);

            PatientErasureMediaQueue::Row queued{
                {QStringLiteral("tenant_namespace"), primaryTenantNamespace},
                {QStringLiteral("event_id"), barrierEventId},
                {QStringLiteral("path"), path},
                {QStringLiteral("patient_id"), patient},
                {QStringLiteral("doc_type"), QStringLiteral("dental_plan")},
                {QStringLiteral("status"), owned ? QStringLiteral("pending") : QStringLiteral("blocked")},
                {QStringLiteral("attempt_count"), qint64(0)},
                {QStringLiteral("next_attempt_at"), erasedAt},
                {QStringLiteral("created_at"), erasedAt},
                {QStringLiteral("updated_at"), erasedAt},
            };
            if (owned)
                queued.insert(QStringLiteral("remote_current_locator"), MediaBackupLocator::current(path, folder));
            if (driveBinding) {
                queued.insert(QStringLiteral("remote_google_issuer"), driveBinding->issuer);
                queued.insert(QStringLiteral("remote_google_subject"), driveBinding->subject);
                queued.insert(QStringLiteral("remote_google_binding_generation"), driveBinding->generation);
            }
            // An unproved file records the erasure time as its last attempt along with the error
            // code. An owned file without a drive binding stays pending and only carries the code
            // saying that the remote identity is unavailable.
            if (!owned) {
                queued.insert(QStringLiteral("last_attempt_at"), erasedAt);
                queued.insert(QStringLiteral("last_error_code"), QStringLiteral("ownership_not_confirmed"));
            } else if (!driveBinding) {
                queued.insert(QStringLiteral("last_error_code"), QStringLiteral("remote_identity_unavailable"));
            }
            PatientErasureMediaQueue::merge(tx, queued);
            // The stored status is read back because the merge, not the value built above, decides
            // what the row holds. It also proves that the row exists before the journal entry,
            // which names the file, is deleted.
            const QList<SqlRow> back = tx.query(
                QStringLiteral("SELECT status FROM patient_erasure_media_queue WHERE tenant_namespace = ? AND "
                               "event_id = ? AND path = ?"),
                {primaryTenantNamespace, barrierEventId, path});
            if (back.isEmpty())
                throw PatientErasureMediaQueueConflict(QStringLiteral("queue_row_missing_after_merge"));
            // Two entries naming the same path share one queue row, so the path is counted once,
            // yet both journal entries are deleted.
            if (!seenPaths.contains(path)) {
                seenPaths.insert(path);
                ++result.queued;
                if (back.front().at(0).toText() == u"blocked")
                    ++result.blocked;
            }
            tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {key});
        }
    }
    return result;
}
