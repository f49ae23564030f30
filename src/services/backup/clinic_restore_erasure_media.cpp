/*
 * Gathers the paths that one patient's records give for files and turns each into an erasure queue
 * row. rowsFor expands the patient number into its aliases, passes them to the document and
 * profile steps, selects the clinical resources itself, and joins the three results without
 * merging a path that appears in more than one. Each step decides whether a path is proven to be
 * the patient's and under which storage key; rowOf then turns that verdict into status, locator
 * and error code. A missing table gives no rows, but a refused or contradictory image throws, so
 * the caller gets nothing, not even the document rows.
 */
#include "services/backup/clinic_restore_erasure_media.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_apply_domain_writer.h"
#include "storage/database.h"
#include "storage/sql_column_info.h"
#include "storage/sql_row.h"

#include <algorithm>

namespace {
using W = SyncApplyDomainWriter;
using Row = ClinicRestoreErasureMedia::Row;

[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// The name is compared exactly, letter case included, so a column declared in another case counts
// as absent.
bool hasColumn(Database& tx, const QString& table, const QString& column)
{
    const QList<SqlColumnInfo> info = tx.tableInfo(table);
    return std::any_of(info.cbegin(), info.cend(), [&](const SqlColumnInfo& c) { return c.name == column; });
}

// One queue row. `locatedUnder` is the storage key the file can be found under on Drive (only
// for a file proven to be the patient's own there).
Row rowOf(const ClinicRestoreErasureMedia::Barrier& b, const ClinicRestoreErasureMedia::Context& c, const QString& path,
          const QString& patientId, const QString& docType, bool confirmed, const std::optional<QString>& locatedUnder)
{
    Row row;
    row.insert(QStringLiteral("tenant_namespace"), b.tenantNamespace);
    row.insert(QStringLiteral("event_id"), b.eventId);
    row.insert(QStringLiteral("path"), path);
    row.insert(QStringLiteral("patient_id"), patientId);
    row.insert(QStringLiteral("doc_type"), docType);
    std::optional<QString> locator;
    // The locator is asked only about confirmed files, and may be an empty function, which would
    // throw if called. Any of the three tests failing leaves the row without a locator.
    if (confirmed && locatedUnder && c.locator)
        locator = c.locator(path, *locatedUnder);
    if (locator)
        row.insert(QStringLiteral("remote_current_locator"), *locator);
    // The Drive identity goes on blocked rows too; it does not depend on the verdict or on a
    // locator.
    if (c.drive) {
        row.insert(QStringLiteral("remote_google_issuer"), c.drive->issuer);
        row.insert(QStringLiteral("remote_google_subject"), c.drive->subject);
        row.insert(QStringLiteral("remote_google_binding_generation"), c.drive->generation);
    }
    // A confirmed row stays pending even with no locator or no Drive identity; those gaps show
    // only in last_error_code.
    row.insert(QStringLiteral("status"), confirmed ? QStringLiteral("pending") : QStringLiteral("blocked"));
    row.insert(QStringLiteral("attempt_count"), qint64(0));
    // Every time in the row is the barrier's erased-at text and no clock is read here, so building
    // the rows again gives the same times.
    row.insert(QStringLiteral("next_attempt_at"), b.erasedAt);
    if (!confirmed) {
        row.insert(QStringLiteral("last_attempt_at"), b.erasedAt);
        // One code is kept, by precedence: unconfirmed ownership, then no locator, then no Drive
        // identity. A confirmed row lacking both locator and identity therefore says
        // "remote_locator_unavailable". With nothing lacking, the key is left out.
        row.insert(QStringLiteral("last_error_code"), QStringLiteral("ownership_not_confirmed"));
    } else if (!locator) {
        // Nothing names the file's Drive copy: the drain can only delete it here.
        row.insert(QStringLiteral("last_error_code"), QStringLiteral("remote_locator_unavailable"));
    } else if (!c.drive) {
        row.insert(QStringLiteral("last_error_code"), QStringLiteral("remote_identity_unavailable"));
    }
    row.insert(QStringLiteral("created_at"), b.erasedAt);
    row.insert(QStringLiteral("updated_at"), b.erasedAt);
    return row;
}

// Gives the storage key read from the path only if it is among the given keys. A path with no key
// and one with a key outside the set both give nothing, so callers cannot tell them apart.
std::optional<QString> ownedKey(const QString& path, const QSet<QString>& keys)
{
    const std::optional<QString> key = StoragePathManager::storageKeyFromManagedMediaPath(path);
    if (key && keys.contains(*key))
        return key;
    return std::nullopt;
}
}  // namespace

QList<Row> ClinicRestoreErasureMedia::documentRows(Database& tx, const Barrier& b, const QStringList& aliases,
                                                   const Context& c)
{
    const QString table = QStringLiteral("local_documents");
    QList<Row> out;
    // Either column missing means no document can be tied to the patient or to a file, so the
    // result is empty rather than an error.
    if (aliases.isEmpty() || !tx.tableExists(table) || !hasColumn(tx, table, QStringLiteral("patient_id"))
        || !hasColumn(tx, table, QStringLiteral("file_path")))
        return out;
    // doc_type is optional: without the column it is left out of the SELECT, and index 2 must then
    // not be read.
    const bool typed = hasColumn(tx, table, QStringLiteral("doc_type"));
    const QList<SqlRow> rows = tx.query(
        QStringLiteral("SELECT patient_id, file_path") + (typed ? QStringLiteral(", doc_type") : QString())
            + QStringLiteral(" FROM local_documents WHERE UPPER(TRIM(patient_id)) IN (") + W::marks(aliases.size())
            + QStringLiteral(") AND TRIM(COALESCE(file_path, '')) <> '' ORDER BY rowid"),
        W::textArgs(aliases));
    for (const SqlRow& r : rows) {
        const SqlValue& patient = r.at(0);
        const SqlValue& path = r.at(1);
        // SQLite can hold a number where text is expected, and TRIM makes it text for the match,
        // so the stored type is tested again here. Entries whose path is the text payload marker
        // get no row.
        if (patient.type() != SqlValue::Type::Text || path.type() != SqlValue::Type::Text
            || TextUtils::trim(path.text()).toLower() == StoragePathManager::kTextPayload)
            continue;
        const SqlValue type = typed ? r.at(2) : SqlValue();
        const QString docType =
            type.type() == SqlValue::Type::Text && !type.text().isEmpty() ? type.text() : QStringLiteral("unknown");
        // The row carries its own patient number in canonical form. If that differs from the
        // barrier's, although an alias matched, the row is still built but blocked.
        const QString rowPatient = PatientNumber::canonical(patient.text());
        const std::optional<QString> key = ownedKey(path.text(), c.mediaStorageKeys);
        // All three must hold: the same canonical patient, a key from the context's set, and a
        // path that fits this type, key and patient. The type may be the "unknown" fallback from
        // above.
        const bool confirmed = rowPatient == b.patientId && key
                               && StoragePathManager::isOwnedDocumentFilePathForStorageKey(path.text(), docType, *key,
                                                                                           rowPatient);
        out.append(rowOf(b, c, path.text(), rowPatient, docType, confirmed, confirmed ? key : std::nullopt));
    }
    return out;
}

QList<Row> ClinicRestoreErasureMedia::profileRows(Database& tx, const Barrier& b, const QStringList& aliases,
                                                  const Context& c)
{
    QList<Row> out;
    if (!tx.tableExists(QStringLiteral("patients")))
        return out;
    QStringList paths;  // in first-seen order, each once
    const auto add = [&](const QString& path) {
        if (!paths.contains(path))
            paths.append(path);
    };
    if (!aliases.isEmpty() && hasColumn(tx, QStringLiteral("patients"), QStringLiteral("profile_photo_path")))
        for (const SqlRow& r :
             tx.query(QStringLiteral("SELECT profile_photo_path FROM patients WHERE UPPER(TRIM(patient_number)) IN (")
                          + W::marks(aliases.size()) + QStringLiteral(") ORDER BY rowid"),
                      W::textArgs(aliases)))
            if (r.at(0).type() == SqlValue::Type::Text && !r.at(0).text().isEmpty())
                add(r.at(0).text());
    // These conventional paths are added for every alias even when no record names them. One
    // already found in the table is not added twice and keeps its earlier place.
    for (const QString& alias : aliases)
        add(QStringLiteral("patients/profile_photos/") + alias + QStringLiteral(".jpg"));
    for (const QString& path : paths) {
        const std::optional<QString> legacyPatient = StoragePathManager::patientIdFromLegacyProfilePhotoPath(path);
        // The path itself names the patient here, which proves ownership without any storage key.
        const bool legacy = legacyPatient && PatientNumber::canonical(*legacyPatient) == b.patientId;
        const std::optional<QString> key = ownedKey(path, c.mediaStorageKeys);
        // With a key, either proof makes the file locatable. A legacy path without a key is still
        // confirmed, so it becomes pending with "remote_locator_unavailable"; a path with neither
        // proof is blocked.
        const bool locatable =
            key && (StoragePathManager::isOwnedDentalImagePathForStorageKey(path, *key, b.patientId) || legacy);
        out.append(rowOf(b, c, path, b.patientId, QStringLiteral("patient_profile_image"), locatable || legacy,
                         locatable ? key : std::nullopt));
    }
    return out;
}

QList<Row> ClinicRestoreErasureMedia::dentalImageRows(const QList<SyncStoredRow>& resources, const Barrier& b,
                                                      const Context& c)
{
    // One distinct path and the combined verdict of the resources that name it.
    struct Reference {
        QString path;
        QString docType;
        QString patientId;
        std::optional<QString> key;
        bool owned = true;
    };
    QList<Reference> refs;
    for (const SyncStoredRow& row : resources) {
        const ClinicalResourceErasureImage image =
            ClinicalResourceErasureMediaPolicy::dentalImage(row, c.mediaSchemas, b.patientId, c.mediaStorageKeys);
        // One refused resource ends the whole build; no partial list is returned.
        if (!image.refusal.isEmpty())
            throw FormatError(image.refusal);
        if (!image.named)
            continue;
        const bool own = image.ownedKey.has_value();
        const auto seen =
            std::find_if(refs.begin(), refs.end(), [&](const Reference& r) { return r.path == image.path; });
        if (seen == refs.end()) {
            refs.append({image.path, image.docType, b.patientId, image.ownedKey, own});
            continue;
        }
        // One path under two types cannot become a single row, and neither type is preferred.
        if (seen->docType != image.docType)
            refuse("patient_media_type_conflict");
        // Owned only while every occurrence is.
        seen->owned = seen->owned && own;
        // The last key wins, but it counts only while owned holds. If a path is seen as owned, not
        // owned, then owned again, owned stays false and the row is blocked without a key,
        // whatever is stored here.
        seen->key = image.ownedKey;
    }
    QList<Row> out;
    for (const Reference& r : refs)
        out.append(rowOf(b, c, r.path, r.patientId, r.docType, r.owned, r.owned ? r.key : std::nullopt));
    return out;
}

QList<Row> ClinicRestoreErasureMedia::rowsFor(Database& tx, const Barrier& b, const Context& c)
{
    const QStringList aliases = PatientNumber::identifierAliases(b.patientId);
    QList<Row> out = documentRows(tx, b, aliases, c);
    out += profileRows(tx, b, aliases, c);
    // Both lists must be non-empty, since each fills an IN list with placeholders.
    if (!aliases.isEmpty() && !c.acceptedNamespaces.isEmpty() && tx.tableExists(QStringLiteral("clinical_resources"))) {
        QStringList tenants = c.acceptedNamespaces;
        std::sort(tenants.begin(), tenants.end(), TextUtils::lessUtf16);
        const QList<SyncStoredRow> resources = W::rowsWhere(
            tx, QStringLiteral("clinical_resources"),
            QStringLiteral("tenant_namespace IN (") + W::marks(tenants.size())
                + QStringLiteral(") AND UPPER(TRIM(patient_id)) IN (") + W::marks(aliases.size())
                + QStringLiteral(") ORDER BY id COLLATE BINARY ASC"),
            W::textArgs(tenants) + W::textArgs(aliases));
        // The arguments above follow the placeholders: with 2 namespaces and 3 aliases, the first
        // two bind to tenant_namespace and the last three to patient_id. The order by id fixes
        // which image is met first, and so the row order.
        out += dentalImageRows(resources, b, c);
    }
    return out;
}
