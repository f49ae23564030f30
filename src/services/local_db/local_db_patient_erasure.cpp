/*
 * Erases one patient in two phases: the preparation reads the patient's rows outside the
 * transaction and proves who owns each file, then one event-store batch rereads those rows,
 * refuses if they differ, scrubs and tombstones them, and queues the files for deletion. Files are
 * not touched before the commit; a drainer works the queue off afterwards and a scheduler wakes it
 * again for rows still waiting. An erasure or a scheduled drain holds a lease counted in _active,
 * which is refused during a restore or after close() and which close() waits for. The mutex guards
 * that count, the closing flag and the current drainer and scheduler.
 */
#include "services/local_db/local_db_patient_erasure.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/clock.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/dental/dental_image_metadata.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/local_db/patient_erasure_preparation_exception.h"
#include "services/media/clinical_media_store.h"
#include "services/media/local_mutation_lifecycle.h"
#include "services/patient_number.h"
#include "services/sync/patient_erasure_fields.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_apply_domain_writer.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_patient_erasure_barrier.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_validated_event.h"
#include "storage/database.h"
#include "storage/sql_row.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace {

using W = SyncApplyDomainWriter;
using Type = SyncEntityType;
using Refusal = PatientErasurePreparationException;

const QString kFileOutside = QStringLiteral(
    "A patient file is outside Halvyra managed storage. Move or remove it before erasing this record.");
const QString kImageInvalid = QStringLiteral("Dental image metadata is invalid. Repair it before erasing this record.");

// Builds the test that a column holds one of n spellings of the patient's number. Only the column
// is trimmed and upper-cased in SQL, so the bound aliases must already be in that form. The caller
// binds exactly n values at this place in the argument order, and the column is spliced into the
// SQL text, so it must be a fixed name and not data.
QString inAliases(const QString& column, qsizetype n)
{
    return QStringLiteral("UPPER(TRIM(") + column + QStringLiteral(")) IN (") + W::marks(n) + u')';
}

// Compares UTF-8 bytes, because QString's own order goes by UTF-16 units and differs for
// characters outside the basic plane. U+1F600 starts with unit D83D and so sorts before U+FF01 as
// a QString, but its first byte F0 puts it after EF here. SQLite's BINARY collation on UTF-8 text
// gives the same order as this.
bool lessBytes(const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); }

// The separator keeps neighbouring fields apart in a snapshot: without it the pairs "ab", "c" and
// "a", "bc" would both read "abc", and a changed row could pass for the prepared one.
QString joinNul(const QStringList& parts) { return parts.join(QChar(u'\0')); }

// Anything that is not text, a null included, reads as an empty string. In a snapshot a null path
// and an empty path are therefore the same value.
QString textOr(const SqlValue& v) { return v.type() == SqlValue::Type::Text ? v.text() : QString(); }

// The deleted_at of a delete event: ISO in UTC with milliseconds (microseconds when not zero).
QString deleteTime(const SyncVersion& v) { return Instant::fromMicros(v.physicalMicros()).toIsoString(); }

}  // namespace

// One file to be deleted after the commit. The patientId is the owner that the path proves, which
// for a corrected imaging record can be a different patient from the one being erased. The
// storageKey is empty for a legacy profile photo path; such a file gets no remote locator when it
// is queued.
struct LocalDbPatientErasure::Plan {
    QString patientId;
    QString path;
    QString docType;
    std::optional<QString> storageKey;
};

// A live document as the preparation saw it. An unmanaged one has no file to delete, but it still
// counts in the comparison inside the transaction.
struct LocalDbPatientErasure::DocumentPlan {
    QString id, patientId, filePath, docType;
    bool managed = false;
    // The fields and their order must stay the same as in liveDocumentIdsAsPrepared, which builds
    // the same string from the reread row. If only one side changes, every erasure of a patient
    // with documents is refused as changed.
    QString snapshot() const { return joinNul({id, patientId, filePath, docType}); }
};

// The snapshots cover the rows that were read, including those that yield no file, so that a row
// added, removed or edited before the transaction is noticed even when it names no media.
struct LocalDbPatientErasure::ImagePreparation {
    QSet<QString> snapshots;
    QList<Plan> plans;
};

// A second call does nothing, so a lease released early is not counted down twice. The flag is
// read before the mutex is taken, so a single lease must not be released from two threads at once.
// Waiters are woken only when the last lease goes.
void LocalDbPatientErasure::Lease::release()
{
    if (_released)
        return;
    _released = true;
    std::lock_guard lock(_owner->_mutex);
    if (--_owner->_active == 0)
        _owner->_idle.notify_all();
}

LocalDbPatientErasure::LocalDbPatientErasure(LocalDbService& service) : _service(service) {}

// Disposes the scheduler but does not wait for leases that are still held; that wait belongs to
// close(), which has to come first when work may be under way.
LocalDbPatientErasure::~LocalDbPatientErasure()
{
    if (auto s = scheduler())
        s->dispose();
}

// The drainer's callbacks hold a copy of the seams they were built with, so the cached drainer is
// dropped here and the next drain builds one from the new seams.
void LocalDbPatientErasure::configure(Seams seams)
{
    std::lock_guard lock(_mutex);
    _seams = std::move(seams);
    _configured = true;
    _drainer.reset();
}

bool LocalDbPatientErasure::configured() const
{
    std::lock_guard lock(_mutex);
    return _configured;
}

// Reports a named step to the observer, if there is one. An exception thrown from it travels on
// like any other failure: inside the batch it rolls the erasure back, while settleAfterCommit
// swallows it.
void LocalDbPatientErasure::fault(const QString& step) const
{
    if (_seams.faultPoint)
        _seams.faultPoint(step);
}

// Hands out the lease under which the queue may be changed. Closing is tested and the count raised
// under one lock, so close() either sees this lease and waits for it or has already made this call
// fail. Callers must keep the returned object for as long as they work on the queue.
std::unique_ptr<LocalDbPatientErasure::Lease> LocalDbPatientErasure::enterQueueMutation()
{
    if (_service.isRestoreInProgress() || _service.isRestoreRecoveryRequired())
        throw ClinicRestoreInProgressException();
    {
        std::lock_guard lock(_mutex);
        if (_closing)
            throw StateError(QStringLiteral("patient_erasure_closed"));
        ++_active;
    }
    auto lease = std::make_unique<Lease>(this);
    // A restore that began while the lease was being taken wins.
    if (_service.isRestoreInProgress())
        throw ClinicRestoreInProgressException();
    return lease;
}

int LocalDbPatientErasure::activeQueueMutations() const
{
    std::lock_guard lock(_mutex);
    return _active;
}

// The closing flag is set first, so that no new lease can be taken while the count runs down;
// waiting first could go on as long as new work kept arriving. A thread that holds a lease must
// not call this, because it would wait for itself.
void LocalDbPatientErasure::close()
{
    {
        std::lock_guard lock(_mutex);
        _closing = true;
    }
    invalidateScheduler();
    // A drain already under way (a wake on the pool, the work after a bootstrap) ends first.
    waitUntilQueueIdle();
}

// Waits on the count under the mutex and returns at zero. It does not keep new leases out by
// itself: unless the closing flag is set, one can be taken as soon as this returns.
void LocalDbPatientErasure::waitUntilQueueIdle()
{
    std::unique_lock lock(_mutex);
    _idle.wait(lock, [this] { return _active == 0; });
}

// --- ownership ---------------------------------------------------------------------------------

bool LocalDbPatientErasure::ownsQueuedPath(const QString& path, const QString& patientId, const QString& kind)
{
    // Proves, for the drainer, that a queued path belongs to the patient and kind stored in its
    // row, with the clinic's storage keys as they are now. The kind is the doc_type given by the
    // preparation and chooses the rule. Only a profile image may come without a storage key, and
    // then the number in the legacy path must agree with the patient's in canonical form. A kind
    // with no rule of its own is judged as a document.
    const QStringList keys = _service.getClinicalMediaStorageKeys();
    const auto key = StoragePathManager::storageKeyFromManagedMediaPath(path);
    if (kind == QLatin1String("patient_profile_image") && !key) {
        const auto legacy = StoragePathManager::patientIdFromLegacyProfilePhotoPath(path);
        return legacy && PatientNumber::canonical(*legacy) == PatientNumber::canonical(patientId);
    }
    if (!key || !keys.contains(*key))
        return false;
    if (kind == QLatin1String("patient_profile_image"))
        return StoragePathManager::isOwnedPatientProfileImagePathForStorageKey(path, *key, patientId);
    if (kind.startsWith(QLatin1String("dental_image")))
        return StoragePathManager::isOwnedDentalImagePathForStorageKey(path, *key, patientId);
    if (kind.startsWith(QLatin1String("imaging_original")))
        return StoragePathManager::isOwnedImagingMediaPathForStorageKey(path, *key, patientId);
    return StoragePathManager::isOwnedDocumentFilePathForStorageKey(path, kind, *key, patientId);
}

// --- preparations --------------------------------------------------------------------------------

QList<LocalDbPatientErasure::DocumentPlan> LocalDbPatientErasure::prepareDocuments(Database& db,
                                                                                  const QSet<QString>& keys,
                                                                                  const QStringList& aliases)
{
    // Lists the patient's live documents and refuses the whole erasure if one names a file that
    // cannot be proved to lie in the clinic's managed storage. Refusing here costs nothing, as no
    // row has been changed yet.
    QList<DocumentPlan> out;
    const QList<SqlRow> rows = db.query(
        QStringLiteral("SELECT id, patient_id, file_path, doc_type FROM local_documents WHERE ")
            + inAliases(QStringLiteral("patient_id"), aliases.size())
            + QStringLiteral(" AND deleted_at IS NULL ORDER BY id COLLATE BINARY"),
        W::textArgs(aliases));
    for (const SqlRow& r : rows) {
        DocumentPlan p{TextUtils::trim(r.at(0).toText()), textOr(r.at(1)), textOr(r.at(2)), textOr(r.at(3))};
        // The patient id is tested again in code, since textOr turns a non-text value into an
        // empty string that SQL may still have matched. Such a row has no usable identity for a
        // file plan and stops the erasure.
        if (p.id.isEmpty() || !aliases.contains(TextUtils::trim(p.patientId).toUpper()))
            throw Refusal(QStringLiteral("A patient document has an unrecognised patient identity. Repair the "
                                         "document before erasing this record."));
        // An empty path, or the text_payload marker in any case and with surrounding spaces, means
        // that the document has no file. For example " Text_Payload " is unmanaged, while
        // "patients/x.pdf" goes on to the ownership test below.
        p.managed = !p.filePath.isEmpty() && TextUtils::trim(p.filePath).toLower() != QLatin1String("text_payload");
        if (p.managed) {
            const auto key = StoragePathManager::storageKeyFromManagedMediaPath(p.filePath);
            if (!key || !keys.contains(*key) || StoragePathManager::isTextPayloadSentinel(p.filePath)
                || !StoragePathManager::isManagedDocumentPathForStorageKey(p.filePath, p.docType, *key, p.patientId))
                throw Refusal(kFileOutside);
        }
        out.append(p);
    }
    return out;
}

namespace {

// The payload of an image row as a map, or none for a scrubbed tombstone.
std::optional<JsonObject> imagePayload(const SqlValue& payload, const SqlValue& deletedAt)
{
    // Only an empty object on a row that has a deleted_at counts as an already scrubbed tombstone.
    // An empty object on a live row is returned as it is, so that the caller finds the missing
    // media reference and can refuse.
    if (payload.type() != SqlValue::Type::Text)
        throw Refusal(kImageInvalid);
    const QByteArray utf8 = payload.text().toUtf8();
    const JsonReader::Result read = JsonReader::read(utf8);
    if (!read.ok())
        throw Refusal(kImageInvalid);
    const JsonValue& decoded = read.value;
    if (!decoded.isObject())
        throw Refusal(kImageInvalid);
    if (decoded.toObject().isEmpty() && !deletedAt.isNull())
        return std::nullopt;
    return decoded.toObject();
}

// Serves each clinical resource of the patient, not only images. The five named columns must be
// text, and deleted_at text or null, or the erasure is refused. clinicalResourcesAsPrepared
// rebuilds the same string from other row types, so the order of the fields must be changed in
// both places together.
QString dentalSnapshot(const SqlRow& r)
{
    // tenant_namespace, id, patient_id, event_kind, payload_json, deleted_at
    for (const char* c : {"tenant_namespace", "id", "patient_id", "event_kind", "payload_json"})
        if (r.value(QString::fromLatin1(c)).type() != SqlValue::Type::Text)
            throw Refusal(kImageInvalid);
    const SqlValue& d = r.value(QStringLiteral("deleted_at"));
    if (!d.isNull() && d.type() != SqlValue::Type::Text)
        throw Refusal(kImageInvalid);
    return joinNul({r.value(QStringLiteral("tenant_namespace")).text(), r.value(QStringLiteral("id")).text(),
                    r.value(QStringLiteral("patient_id")).text(), r.value(QStringLiteral("event_kind")).text(),
                    r.value(QStringLiteral("payload_json")).text(), d.isNull() ? QString() : d.text()});
}

QString textMember(const JsonObject& o, const char* key)
{
    const JsonValue v = o.value(QString::fromLatin1(key));
    return v.isString() ? v.toString() : QString();
}

void addPlan(QList<LocalDbPatientErasure::Plan>& plans, LocalDbPatientErasure::Plan plan, const QString& conflictText);

}  // namespace

namespace {
// Several records may name one file, and it must be queued once. A second plan for a path is
// dropped if its owner agrees in canonical form, and refuses the erasure if it does not, because
// the file would then have two claimed owners.
void addPlan(QList<LocalDbPatientErasure::Plan>& plans, LocalDbPatientErasure::Plan plan, const QString& conflictText)
{
    for (const auto& p : plans) {
        if (p.path != plan.path)
            continue;
        if (PatientNumber::canonical(p.patientId) != PatientNumber::canonical(plan.patientId))
            throw Refusal(conflictText);
        return;  // the first plan for a path wins
    }
    plans.append(std::move(plan));
}
}  // namespace

LocalDbPatientErasure::ImagePreparation LocalDbPatientErasure::prepareDentalImages(Database& db,
                                                                                  const QSet<QString>& keys,
                                                                                  const QStringList& tenants,
                                                                                  const QStringList& aliases)
{
    // Collects the files named by the patient's clinical resources in the accepted tenants. Each
    // row gets a snapshot; only image metadata and imaging instances of version 1 can give a plan,
    // and rows of other schemas must be shown not to carry media. When the table does not exist
    // the result is empty, and the transaction then requires it to be still absent.
    ImagePreparation out;
    if (!db.tableExists(QStringLiteral("clinical_resources")))
        return out;
    const QString tenantIn = QStringLiteral("tenant_namespace IN (") + W::marks(tenants.size()) + u')';
    const QString columns = QStringLiteral(
        "id, tenant_namespace, patient_id, module_id, schema_name, schema_version, event_kind, root_resource_id, "
        "correction_of_id, payload_json, deleted_at");
    const QList<SqlRow> rows = db.query(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM clinical_resources WHERE ")
                                            + tenantIn + QStringLiteral(" AND ")
                                            + inAliases(QStringLiteral("patient_id"), aliases.size())
                                            + QStringLiteral(" ORDER BY tenant_namespace COLLATE BINARY, id COLLATE BINARY"),
                                        W::textArgs(tenants) + W::textArgs(aliases));
    // The clinic-wide file index of the live imaging instances.
    QMultiHash<QString, QString> index;  // reference -> resource id
    // Unlike the query above, this one reads the live instances of every patient in the accepted
    // tenants. An unreadable payload therefore refuses the erasure even when it belongs to
    // somebody else, unless that record is marked entered_in_error, which is skipped before its
    // payload is parsed.
    for (const SqlRow& r : db.query(QStringLiteral("SELECT ") + columns + QStringLiteral(" FROM clinical_resources WHERE ")
                                        + tenantIn
                                        + QStringLiteral(" AND deleted_at IS NULL AND module_id = 'dental.imaging_advanced' "
                                                         "AND schema_name = 'dental.imaging_instance.v1' AND "
                                                         "schema_version = 1 ORDER BY tenant_namespace, id"),
                                    W::textArgs(tenants))) {
        if (r.value(QStringLiteral("event_kind")).toText() == QLatin1String("entered_in_error"))
            continue;
        const auto payload = imagePayload(r.value(QStringLiteral("payload_json")), r.value(QStringLiteral("deleted_at")));
        if (!payload)
            continue;
        const QString reference = textMember(*payload, "media_relative_reference");
        if (!reference.isEmpty())
            index.insert(reference, r.value(QStringLiteral("id")).toText());
    }
    // The schemas of the installed clinical modules whose records name media.
    QList<ClinicalResourceSchemaMediaFields> mediaSchemas;
    // A registry that cannot be had does not fail the erasure at this point. The list then holds
    // only what was collected so far, possibly nothing, and the media policy judges the remaining
    // rows with that.
    try {
        const auto registry = ClinicalResourceHandlerRegistryHolder::process().current();
        for (const auto& entry : registry->resourceSchemas())
            if (!entry.mediaReferenceFields.isEmpty())
                mediaSchemas.append({entry.moduleId, entry.schemaName, entry.mediaReferenceFields});
    } catch (const HalvyraError&) {
    }
    for (const SqlRow& r : rows) {
        const QString snapshot = dentalSnapshot(r);
        // Snapshots are compared as sets, where two equal rows would count as one. A duplicate is
        // refused so that the later comparison cannot miss a row.
        if (out.snapshots.contains(snapshot))
            throw Refusal(QStringLiteral("Clinical resource metadata is not uniquely identifiable. Repair it before "
                                         "erasing this record."));
        out.snapshots.insert(snapshot);
        const QString module = r.value(QStringLiteral("module_id")).toText();
        const QString schema = r.value(QStringLiteral("schema_name")).toText();
        const qint64 version = r.value(QStringLiteral("schema_version")).toInteger(-1);
        const QString rowPatient = PatientNumber::canonical(textOr(r.value(QStringLiteral("patient_id"))));
        const bool imaging = module == QLatin1String("dental.imaging_advanced")
                             && schema == QLatin1String("dental.imaging_instance.v1") && version == 1;
        const bool image = module == QLatin1String("dental.core") && schema == QLatin1String("dental.image_metadata.v1")
                           && version == 1;
        // This code cannot read the payload of another schema, so the policy decides from the
        // complete row and the known media fields. A row that may name a file stops the erasure,
        // because scrubbing it would lose the only reference to that file. The others pass without
        // a plan and are still scrubbed later.
        if (!imaging && !image) {
            SyncStoredRow stored;
            for (int i = 0; i < r.size(); ++i)
                stored.insert(r.columns().at(i), SyncStoredValue::fromSql(r.at(i)));
            if (ClinicalResourceErasureMediaPolicy::mayCarryUnresolvedMedia(stored, mediaSchemas))
                throw Refusal(QStringLiteral("patient_resource_media_schema_unavailable"));
            continue;
        }
        const auto payload = imagePayload(r.value(QStringLiteral("payload_json")), r.value(QStringLiteral("deleted_at")));
        if (!payload)
            continue;
        if (image) {
            if (!aliases.contains(rowPatient))
                throw Refusal(QStringLiteral("Dental image metadata has an unrecognised patient identity. Repair it "
                                             "before erasing this record."));
            // The record is read as image metadata: one that is not valid metadata names no file
            // this erasure can prove, so it is repaired first.
            QString reference;
            try {
                reference = DentalImageMetadata::fromPayload(*payload).mediaRelativeReference;
            } catch (const std::exception&) {
                throw Refusal(kImageInvalid);
            }
            // The reference must pass three tests: its storage key is one of the clinic's, the
            // path is owned by the row's patient, and its folder kind is images. A file of the
            // same patient in another folder, such as imaging, is refused here.
            const auto key = StoragePathManager::storageKeyFromManagedMediaPath(reference);
            const auto identity = StoragePathManager::patientMediaIdentityFromPath(reference);
            if (!key || !keys.contains(*key)
                || !StoragePathManager::isOwnedPatientMediaPathForStorageKey(reference, *key, rowPatient) || !identity
                || identity->kind != QLatin1String("images"))
                throw Refusal(QStringLiteral("A dental image is outside Halvyra managed image storage. Move or remove "
                                             "it before erasing this record."));
            addPlan(out.plans, Plan{rowPatient, reference, QStringLiteral("dental_image"), *key},
                    QStringLiteral("A dental image has conflicting patient ownership metadata. Repair it before "
                                   "erasing this record."));
            continue;
        }
        if (!aliases.contains(rowPatient))
            throw Refusal(QStringLiteral("A DICOM study has an unrecognised patient identity. Repair it before "
                                         "erasing this record."));
        const QString reference = textMember(*payload, "media_relative_reference");
        if (reference.isEmpty())
            throw Refusal(QStringLiteral("A DICOM study does not name its sealed file. Repair it before erasing this "
                                         "record."));
        const auto identity = StoragePathManager::patientMediaIdentityFromPath(reference);
        // An imaging file is owned when its path gives the imaging kind, one of the clinic's keys
        // and the same patient as the row. When this is false, only the correction case below can
        // still accept the file.
        const bool owned = identity && identity->kind == QLatin1String("imaging") && keys.contains(identity->storageKey)
                           && PatientNumber::canonical(identity->patientId) == rowPatient;
        QString root = textMember(*payload, "media_reference_root_id");
        if (root.isEmpty())
            root = textOr(r.value(QStringLiteral("root_resource_id")));
        QString owner = rowPatient;
        // A corrected record may point at an original stored under another patient. If a record of
        // patient A corrects an earlier one and its path names patient B, then correction_of_id
        // and a root must both be present, and B becomes the plan's owner. The owner has to be the
        // one in the path, since ownsQueuedPath compares the queued patient with the path before
        // the file is deleted.
        if (!owned) {
            const bool correction = r.value(QStringLiteral("event_kind")).toText() == QLatin1String("corrected")
                                    && !textOr(r.value(QStringLiteral("correction_of_id"))).isEmpty() && !root.isEmpty();
            if (!correction || !identity || identity->kind != QLatin1String("imaging"))
                throw Refusal(QStringLiteral("A DICOM original is outside Halvyra managed storage. Move or remove it "
                                             "before erasing this record."));
            owner = PatientNumber::canonical(identity->patientId);
        }
        const QString id = r.value(QStringLiteral("id")).toText();
        bool sharedElsewhere = false;
        for (const QString& other : index.values(reference))
            sharedElsewhere = sharedElsewhere || other != id;
        if (sharedElsewhere)
            continue;
        addPlan(out.plans, Plan{owner, reference, QStringLiteral("imaging_original"), identity->storageKey},
                QStringLiteral("A DICOM original has conflicting patient ownership metadata. Repair it before erasing "
                               "this record."));
    }
    return out;
}

LocalDbPatientErasure::ImagePreparation LocalDbPatientErasure::prepareProfileImages(Database& db,
                                                                                   const QSet<QString>& keys,
                                                                                   const QStringList& aliases,
                                                                                   const QString& canonical)
{
    // Gathers the photo paths stored in the patient's rows, deleted rows included, and adds the
    // legacy path of each alias even when no row names it, so that a photo left behind under
    // another spelling is queued too. A path must be proved by storage key or by the number in its
    // legacy name, or the erasure is refused.
    ImagePreparation out;
    const auto add = [&](const QString& path) {
        const auto key = StoragePathManager::storageKeyFromManagedMediaPath(path);
        std::optional<QString> storageKey;
        if (key && keys.contains(*key)
            && StoragePathManager::isOwnedPatientProfileImagePathForStorageKey(path, *key, canonical)) {
            // Only a path under one of the clinic's keys carries a storage key into the plan. A
            // legacy photo is accepted without one, and its queue row will say that no remote
            // locator is available.
            storageKey = *key;
        } else {
            const auto legacy = StoragePathManager::patientIdFromLegacyProfilePhotoPath(path);
            if (!legacy || PatientNumber::canonical(*legacy) != canonical)
                throw Refusal(QStringLiteral("A patient profile image path has unprovable ownership. Repair it before "
                                             "erasing this record."));
        }
        Plan plan{canonical, path, QStringLiteral("patient_profile_image"), storageKey};
        for (Plan& p : out.plans)
            if (p.path == path) {
                p = plan;  // a later plan for the same path replaces the earlier one
                return;
            }
        out.plans.append(plan);
    };
    QStringList paths;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT patient_number, profile_photo_path FROM patients WHERE ")
                                        + inAliases(QStringLiteral("patient_number"), aliases.size())
                                        + QStringLiteral(" ORDER BY id"),
                                    W::textArgs(aliases))) {
        const SqlValue& photo = r.at(1);
        // Both columns are checked for type before they enter the snapshot. A blob or a number
        // would otherwise read as empty text, and a photo reference could disappear from the plans
        // without a refusal.
        if (r.at(0).type() != SqlValue::Type::Text || (!photo.isNull() && photo.type() != SqlValue::Type::Text))
            throw Refusal(QStringLiteral("Patient profile image metadata is invalid. Repair it before erasing this "
                                         "record."));
        const QString snapshot = joinNul({r.at(0).text(), textOr(photo)});
        // Two rows with the same number and the same photo give the same snapshot, and a set could
        // not tell them from one row, so they are refused.
        if (out.snapshots.contains(snapshot))
            throw Refusal(QStringLiteral("Patient profile image metadata is ambiguous. Repair it before erasing this "
                                         "record."));
        out.snapshots.insert(snapshot);
        if (!textOr(photo).isEmpty())
            paths.append(photo.text());
    }
    for (const QString& alias : aliases)
        paths.append(QStringLiteral("patients/profile_photos/") + alias + QStringLiteral(".jpg"));
    for (const QString& p : paths)
        add(p);
    return out;
}

// --- the erasure ---------------------------------------------------------------------------------

namespace {

using Plan = LocalDbPatientErasure::Plan;
using DocumentPlan = LocalDbPatientErasure::DocumentPlan;
using ImagePreparation = LocalDbPatientErasure::ImagePreparation;
using FaultPoint = std::function<void(const QString& step)>;

const QString kDocumentChanged =
    QStringLiteral("A patient document changed while erasure was being prepared. Review it and try again.");
const QString kDentalImageChanged =
    QStringLiteral("Dental image metadata changed while erasure was being prepared. Review it and try again.");
const QString kProfileImageChanged =
    QStringLiteral("Patient profile image metadata changed while erasure was being prepared. Review it and try again.");
const QString kMessageAmbiguous = QStringLiteral("message_sync_identity_ambiguous");

// What one erasure works on, settled before its transaction.
struct ErasureScope {
    // Held as a shared pointer for the length of the erasure, so that the database object used for
    // the preparation stays alive until the work after the commit is done.
    std::shared_ptr<Database> db;
    std::shared_ptr<const LocalMutationLifecycle> lifecycle;
    QString canonical;
    // The namespace that new events and queue rows are written under. Existing rows are looked up
    // under the whole tenants list instead, so the two must not be exchanged.
    QString tenant;
    QString deviceId;
    QStringList aliases;  // every spelling of the patient's number
    QStringList tenants;  // the accepted tenant namespaces, sorted and unique
    QSet<QString> keys;   // the clinic's media storage keys
    QString tenantMarks;
    // These values go with each inAliases call made for aliases.size() marks, as tenantArgs goes
    // with tenantMarks. A statement that uses both binds them in the order in which the marks
    // stand in its text.
    QList<SqlValue> aliasArgs;
    QList<SqlValue> tenantArgs;
    QList<Plan> plans;  // the files the erasure queues for deletion
    std::optional<ClinicalDriveBindingIdentity> drive;
};

// A message that is already deleted has live set to false. Its contents are scrubbed with the
// others, but it is neither counted as erased nor given a new delete event.
struct SyncedMessage {
    qint64 id;
    QString syncId;
    bool live;
};

// What the transaction's reads found of the patient.
struct ErasureRows {
    QStringList appointments;
    QStringList bills;
    QStringList documentIds;
    qint64 ratings = 0;
    QList<qint64> messageIds;  // every message row of the patient, scrubbed
    QList<SyncedMessage> synced;
    QList<qint64> legacyLive;  // live messages without a sync id
    qint64 uploads = 0;
    QList<SyncStoredRow> resources;
};

// Settles what the preparation and the transaction must agree on. A number without a canonical
// form, a missing database and an empty tenant list each fail here, before a patient row is read.
// An empty tenant list would also leave the IN lists below without a value.
ErasureScope erasureScope(LocalDbService& service, const QString& patientId)
{
    ErasureScope s;
    s.canonical = PatientNumber::canonical(patientId);
    if (s.canonical.isEmpty())
        throw ArgumentError(QStringLiteral("patientId"), QStringLiteral("A nonempty canonical patient number is required."));
    s.db = service.database();
    if (!s.db)
        throw StateError(QStringLiteral("Local database is unavailable."));
    s.lifecycle = service.localMutationLifecycle();
    s.tenant = s.lifecycle->eventStore->tenantNamespace();
    s.deviceId = s.lifecycle->eventStore->deviceId();
    s.aliases = PatientNumber::identifierAliases(s.canonical);
    s.tenants = s.lifecycle->acceptedTenantNamespaces;
    // The sort is needed by std::unique, which removes only neighbouring duplicates: b, a, b
    // becomes a, b, b and then a, b. Without it the third entry would stay.
    std::sort(s.tenants.begin(), s.tenants.end());
    s.tenants.erase(std::unique(s.tenants.begin(), s.tenants.end()), s.tenants.end());
    if (s.tenants.isEmpty())
        throw Refusal(QStringLiteral("The active clinic identity is not available."));
    const QStringList keyList = service.getClinicalMediaStorageKeys();
    s.keys = QSet<QString>(keyList.begin(), keyList.end());
    s.tenantMarks = W::marks(s.tenants.size());
    s.aliasArgs = W::textArgs(s.aliases);
    s.tenantArgs = W::textArgs(s.tenants);
    return s;
}

// One plan per file. Documents that share one file give one plan, the last of them in id order;
// two plans of one path that disagree on their owner refuse the erasure.
QList<Plan> mediaCleanupPlans(const QList<DocumentPlan>& documents, const ImagePreparation& dental,
                              const ImagePreparation& profile)
{
    QList<Plan> plans;
    // Stricter than addPlan: two plans for one path must agree on the kind and the storage key as
    // well as on the owner. A document and a dental image that name the same file therefore refuse
    // the erasure, because one queue row can hold only one kind.
    const auto addCleanup = [&plans](const Plan& plan) {
        for (const Plan& p : plans) {
            if (p.path != plan.path)
                continue;
            if (p.docType != plan.docType || p.storageKey != plan.storageKey
                || PatientNumber::canonical(p.patientId) != PatientNumber::canonical(plan.patientId))
                throw Refusal(QStringLiteral("A patient media file has conflicting ownership metadata. Repair it "
                                             "before erasing this record."));
            return;
        }
        plans.append(plan);
    };
    QList<Plan> documentPlans;
    for (const DocumentPlan& d : documents) {
        if (!d.managed)
            continue;
        Plan plan{d.patientId, d.filePath, d.docType, StoragePathManager::storageKeyFromManagedMediaPath(d.filePath)};
        // Documents are merged by path before the strict test above, so two documents that share a
        // file under different types do not conflict with each other. The later one replaces the
        // earlier one in its place in the list.
        auto same = std::find_if(documentPlans.begin(), documentPlans.end(),
                                 [&](const Plan& p) { return p.path == plan.path; });
        if (same != documentPlans.end())
            *same = plan;
        else
            documentPlans.append(plan);
    }
    for (const Plan& p : documentPlans)
        addCleanup(p);
    for (const Plan& p : dental.plans)
        addCleanup(p);
    for (const Plan& p : profile.plans)
        addCleanup(p);
    return plans;
}

// --- in the transaction: the reads, each checked as it completes ---

QStringList liveIds(Database& tx, const ErasureScope& s, const QString& table, const QString& column, const char* code)
{
    // Returns the live ids exactly as stored, untrimmed, because the delete statements later look
    // rows up with id = ?. A null or empty id fails with the given code, since no delete event
    // could name that record.
    QStringList out;
    for (const SqlRow& r : tx.query(QStringLiteral("SELECT id FROM ") + table + QStringLiteral(" WHERE ")
                                        + inAliases(column, s.aliases.size())
                                        + QStringLiteral(" AND deleted_at IS NULL ORDER BY id COLLATE BINARY"),
                                    s.aliasArgs)) {
        const QString id = r.at(0).toText();
        if (r.at(0).isNull() || id.isEmpty())
            throw FormatError(QString::fromLatin1(code));
        out.append(id);
    }
    return out;
}

// The live documents, which must be exactly the ones the preparation proved.
QStringList liveDocumentIdsAsPrepared(Database& tx, const ErasureScope& s, const QList<DocumentPlan>& documents)
{
    QSet<QString> documentSnapshots;
    QStringList documentIds;
    for (const SqlRow& r : tx.query(QStringLiteral("SELECT id, patient_id, file_path, doc_type FROM local_documents "
                                                   "WHERE ")
                                        + inAliases(QStringLiteral("patient_id"), s.aliases.size())
                                        + QStringLiteral(" AND deleted_at IS NULL ORDER BY id COLLATE BINARY"),
                                    s.aliasArgs)) {
        if (r.at(0).isNull() || r.at(0).toText().isEmpty())
            throw FormatError(QStringLiteral("document_id_invalid"));
        // The id is trimmed for the snapshot, as prepareDocuments does, but kept raw in the
        // returned list. For an id stored as " d1 " the comparison uses "d1" and the later UPDATE
        // uses " d1 ", which is the only form that finds the row.
        const QString snapshot =
            joinNul({TextUtils::trim(r.at(0).toText()), textOr(r.at(1)), textOr(r.at(2)), textOr(r.at(3))});
        if (documentSnapshots.contains(snapshot))
            throw Refusal(kDocumentChanged);
        documentSnapshots.insert(snapshot);
        documentIds.append(r.at(0).toText());
    }
    QSet<QString> planned;
    for (const DocumentPlan& d : documents)
        planned.insert(d.snapshot());
    // The sets must be equal in both directions. A document added since the preparation has a file
    // nobody has proved, and one removed or edited since would leave a plan for a file that may no
    // longer belong to it.
    if (planned != documentSnapshots)
        throw Refusal(kDocumentChanged);
    return documentIds;
}

qint64 liveRatings(Database& tx, const ErasureScope& s)
{
    // A count is enough, because the ratings are deleted together under one event that carries the
    // patient's number and not the ids of the ratings.
    return tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM star_ratings WHERE ")
                             + inAliases(QStringLiteral("patient_id"), s.aliases.size())
                             + QStringLiteral(" AND deleted_at IS NULL"),
                         s.aliasArgs)
        .toInteger();
}

// Every sync id among the patient's messages must name exactly that one row in the whole table.
void requireUniqueMessageSyncIds(Database& tx, const QMap<QString, qint64>& bySyncId)
{
    // Delete events name a message by its sync id, so an id shared with any other row, even
    // another patient's, would delete the wrong message on a peer. Every id must be found once in
    // the table and on the row already read.
    const QStringList syncIds = bySyncId.keys();
    qsizetype seen = 0;
    // The ids are bound in slices of 900, so 2000 ids make three queries of 900, 900 and 200. Map
    // keys are distinct and the slices do not overlap, so a duplicate row always turns up within a
    // single slice and chunkSeen need not outlive it.
    for (qsizetype i = 0; i < syncIds.size(); i += 900) {
        const QStringList chunk = syncIds.mid(i, 900);
        QSet<QString> chunkSeen;
        for (const SqlRow& r : tx.query(QStringLiteral("SELECT id, sync_id FROM message_logs WHERE TRIM(sync_id) "
                                                       "IN (")
                                            + W::marks(chunk.size()) + u')',
                                        W::textArgs(chunk))) {
            const QString syncId = TextUtils::trim(r.at(1).toText());
            // A row of another patient with the same sync id fails the comparison of row ids. The
            // chunkSeen test covers the same id returned twice.
            if (r.at(0).type() != SqlValue::Type::Integer || bySyncId.value(syncId, -1) != r.at(0).integer()
                || chunkSeen.contains(syncId))
                throw Refusal(kMessageAmbiguous);
            chunkSeen.insert(syncId);
        }
        seen += chunkSeen.size();
    }
    // A sync id that the table query did not return leaves the sum short. This can happen when
    // SQL's TRIM and the trimming done in code disagree about what to strip, and it is refused and
    // not passed over.
    if (seen != syncIds.size())
        throw Refusal(kMessageAmbiguous);
}

// Messages: by target, or by the target appointment for appointment-linked types.
void readMessages(Database& tx, const ErasureScope& s, ErasureRows& rows)
{
    // For these three types target_id names an appointment; for the others it is the patient's
    // number. COALESCE makes a missing type count as one of the others. Without it both the test
    // and its NOT would be null, and such a message would be selected by neither branch.
    const QString targeted = QStringLiteral(
        "LOWER(TRIM(COALESCE(m.message_type, ''))) IN ('next_appointment', 'reminder', 'reschedule')");
    const QString marks = W::marks(s.aliases.size());
    // An appointment message belongs to the patient only if a matching appointment has one of the
    // aliases and no appointment with the same trimmed, upper-cased id has a different patient or
    // none. The alias marks occur three times, which is why aliasArgs is bound three times. The
    // appointments must still name the patient when this runs.
    const QList<SqlRow> messages = tx.query(
        QStringLiteral("SELECT m.id, m.sync_id, m.deleted_at FROM message_logs m WHERE (NOT ") + targeted
            + QStringLiteral(" AND UPPER(TRIM(m.target_id)) IN (") + marks + QStringLiteral(")) OR (") + targeted
            + QStringLiteral(" AND EXISTS (SELECT 1 FROM appointments a WHERE UPPER(TRIM(a.id)) = "
                             "UPPER(TRIM(m.target_id)) AND UPPER(TRIM(a.patient_id)) IN (")
            + marks
            + QStringLiteral(")) AND NOT EXISTS (SELECT 1 FROM appointments b WHERE UPPER(TRIM(b.id)) = "
                             "UPPER(TRIM(m.target_id)) AND UPPER(TRIM(COALESCE(b.patient_id, ''))) NOT IN (")
            + marks + QStringLiteral("))) ORDER BY m.sync_id COLLATE BINARY, m.id"),
        s.aliasArgs + s.aliasArgs + s.aliasArgs);
    QMap<QString, qint64> bySyncId;
    for (const SqlRow& r : messages) {
        if (r.at(0).type() != SqlValue::Type::Integer)
            throw Refusal(kMessageAmbiguous);
        rows.messageIds.append(r.at(0).integer());
        const QString syncId = TextUtils::trim(r.at(1).toText());
        // Without a sync id there is nothing to name in an event, so a live message goes to the
        // list that is deleted locally. A deleted one stays only in messageIds, which means that
        // it is scrubbed and nothing more.
        if (syncId.isEmpty()) {
            if (r.at(2).isNull())
                rows.legacyLive.append(r.at(0).integer());
            continue;
        }
        if (bySyncId.contains(syncId))
            throw Refusal(kMessageAmbiguous);
        bySyncId.insert(syncId, r.at(0).integer());
        rows.synced.append({r.at(0).integer(), syncId, r.at(2).isNull()});
    }
    requireUniqueMessageSyncIds(tx, bySyncId);
}

qint64 pendingUploads(Database& tx, const ErasureScope& s)
{
    // Counts the queued uploads for the report before removeWorkingRows deletes them. A database
    // without this table simply has none.
    if (!tx.tableExists(QStringLiteral("upload_queue")))
        return 0;
    return tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM upload_queue WHERE ")
                             + inAliases(QStringLiteral("patient_id"), s.aliases.size()),
                         s.aliasArgs)
        .toInteger();
}

// The patient's clinical resources (which must be the dental image rows the preparation proved),
// then the dental appointment allocations of the patient's appointments.
QList<SyncStoredRow> clinicalResourcesAsPrepared(Database& tx, const ErasureScope& s, const QSet<QString>& dentalSnapshots)
{
    // If the table is missing now but the preparation had snapshots, the rows have vanished in
    // between, and that is treated as a change.
    if (!tx.tableExists(QStringLiteral("clinical_resources"))) {
        if (!dentalSnapshots.isEmpty())
            throw Refusal(kDentalImageChanged);
        return {};
    }
    QList<SyncStoredRow> resources =
        W::rowsWhere(tx, QStringLiteral("clinical_resources"),
                     QStringLiteral("tenant_namespace IN (") + s.tenantMarks + QStringLiteral(") AND ")
                         + inAliases(QStringLiteral("patient_id"), s.aliases.size())
                         + QStringLiteral(" ORDER BY tenant_namespace COLLATE BINARY, id COLLATE BINARY"),
                     s.tenantArgs + s.aliasArgs);
    QSet<QString> snapshots;
    for (const SyncStoredRow& row : resources) {
        QStringList parts;
        // These columns and their order repeat those of dentalSnapshot, with deleted_at last and a
        // null written as an empty string. The two must change together, or unchanged rows will
        // compare as different.
        for (const char* c : {"tenant_namespace", "id", "patient_id", "event_kind", "payload_json"}) {
            const SyncStoredValue& v = row.value(QString::fromLatin1(c));
            if (v.isNull() || v.isBlob() || !v.json().isString())
                throw Refusal(kImageInvalid);
            parts.append(v.json().toString());
        }
        const SyncStoredValue& d = row.value(QStringLiteral("deleted_at"));
        parts.append(d.isNull() ? QString() : W::textOf(d));
        snapshots.insert(joinNul(parts));
    }
    if (snapshots != dentalSnapshots)
        throw Refusal(kDentalImageChanged);
    // Allocations have no patient id and are reached through the appointment in scope_id. They
    // were not part of the preparation, so they are added only after the snapshots have been
    // compared; added earlier they would make that comparison fail.
    resources += W::rowsWhere(
        tx, QStringLiteral("clinical_resources"),
        QStringLiteral("tenant_namespace IN (") + s.tenantMarks
            + QStringLiteral(") AND patient_id IS NULL AND module_id = 'dental.operations' AND schema_name = "
                             "'dental.appointment_allocation.v1' AND scope_type = 'appointment' AND EXISTS "
                             "(SELECT 1 FROM appointments a WHERE a.id = clinical_resources.scope_id AND ")
            + inAliases(QStringLiteral("a.patient_id"), s.aliases.size())
            + QStringLiteral(") ORDER BY tenant_namespace COLLATE BINARY, id COLLATE BINARY"),
        s.tenantArgs + s.aliasArgs);
    return resources;
}

void requireProfileImagesAsPrepared(Database& tx, const ErasureScope& s, const QSet<QString>& profileSnapshots)
{
    // Rereads the rows with the same filter and the same two fields as prepareProfileImages. A
    // photo replaced in the meantime would otherwise lose its reference in the scrub while the old
    // path was the one queued.
    QSet<QString> snapshots;
    for (const SqlRow& r : tx.query(QStringLiteral("SELECT patient_number, profile_photo_path FROM patients WHERE ")
                                        + inAliases(QStringLiteral("patient_number"), s.aliases.size())
                                        + QStringLiteral(" ORDER BY id"),
                                    s.aliasArgs)) {
        const QString snapshot = joinNul({r.at(0).toText(), textOr(r.at(1))});
        if (snapshots.contains(snapshot))
            throw Refusal(kProfileImageChanged);
        snapshots.insert(snapshot);
    }
    if (snapshots != profileSnapshots)
        throw Refusal(kProfileImageChanged);
}

// One live row under any of the aliases is enough. A patient whose rows are all deleted already is
// refused, so repeating a finished erasure does not write a second set of events.
void requireLivePatient(Database& tx, const ErasureScope& s)
{
    if (tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM patients WHERE ")
                          + inAliases(QStringLiteral("patient_number"), s.aliases.size())
                          + QStringLiteral(" AND deleted_at IS NULL"),
                      s.aliasArgs)
            .toInteger()
        == 0)
        throw Refusal(QStringLiteral("There is no such patient."));
}

// The reads in the order their refusals take precedence.
ErasureRows readPatientRows(Database& tx, const ErasureScope& s, const QList<DocumentPlan>& documents,
                            const ImagePreparation& dental, const ImagePreparation& profile)
{
    ErasureRows rows;
    rows.appointments = liveIds(tx, s, QStringLiteral("appointments"), QStringLiteral("patient_id"),
                                "appointment_id_invalid");
    rows.bills = liveIds(tx, s, QStringLiteral("bills"), QStringLiteral("patientId"), "bill_id_invalid");
    rows.documentIds = liveDocumentIdsAsPrepared(tx, s, documents);
    rows.ratings = liveRatings(tx, s);
    readMessages(tx, s, rows);
    rows.uploads = pendingUploads(tx, s);
    rows.resources = clinicalResourcesAsPrepared(tx, s, dental.snapshots);
    requireProfileImagesAsPrepared(tx, s, profile.snapshots);
    requireLivePatient(tx, s);
    return rows;
}

void requireUniqueResourceIds(const QList<SyncStoredRow>& resources)
{
    // A delete event carries the resource id and not the tenant of the row. If resource r7 existed
    // under tenants t1 and t2, both deletes would name the same entity, so the erasure stops
    // before the first write.
    QSet<QString> resourceIds;
    for (const SyncStoredRow& row : resources) {
        const QString id = W::textOf(row.value(QStringLiteral("id")));
        if (id.isEmpty() || W::textOf(row.value(QStringLiteral("tenant_namespace"))).isEmpty())
            throw FormatError(QStringLiteral("clinical_resource_identity_invalid"));
        if (resourceIds.contains(id))
            throw StateError(QStringLiteral("A clinical resource ID collides across accepted tenant namespaces."));
        resourceIds.insert(id);
    }
}

// Live and already deleted resources are counted separately, and of the messages only the live
// ones count. The two resource counters are added to and not set, so the commit passed in must
// start from zero.
void countErased(PatientErasureCommit& commit, const ErasureRows& rows)
{
    commit.appointments = int(rows.appointments.size());
    commit.bills = int(rows.bills.size());
    commit.documents = int(rows.documentIds.size());
    commit.ratings = int(rows.ratings);
    commit.syncedMessages = 0;
    for (const SyncedMessage& m : rows.synced)
        commit.syncedMessages += m.live ? 1 : 0;
    commit.legacyMessages = int(rows.legacyLive.size());
    commit.pendingUploads = int(rows.uploads);
    for (const SyncStoredRow& row : rows.resources)
        (row.value(QStringLiteral("deleted_at")).isNull() ? commit.liveClinicalResources
                                                            : commit.deletedClinicalResources) += 1;
}

// --- in the transaction: the writes ---

// "UPDATE <table> SET <column> = ?, ..." over the scrub values of the table's existing columns;
// none when the table has no column to scrub.
std::optional<std::pair<QString, QList<SqlValue>>> scrubStatement(Database& tx, const QString& table)
{
    // The values are listed in the order of the SET marks, so a caller must append the arguments
    // of its WHERE clause after them. Columns the table does not have are left out, which lets the
    // statement run on a table with fewer columns.
    const auto values = PatientErasureFields::scrubValuesForExistingColumns(tx, table);
    if (values.isEmpty())
        return std::nullopt;
    QStringList sets;
    QList<SqlValue> args;
    for (const auto& [column, value] : values) {
        sets.append(column + QStringLiteral(" = ?"));
        args.append(value);
    }
    return std::pair{QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + sets.join(QStringLiteral(", ")), args};
}

// The patient's fields on every row that names the patient are overwritten.
void scrubPatientRows(Database& tx, const ErasureScope& s, const QList<qint64>& messageIds)
{
    // Deleted rows are scrubbed as well, since a tombstone can still hold the patient's data;
    // hence no condition on deleted_at. The deletes that follow find patients and ratings by
    // patient_number and patient_id again, so the scrub values must leave those key columns
    // usable.
    for (const QString& table : {QStringLiteral("patients"), QStringLiteral("appointments"), QStringLiteral("bills"),
                                 QStringLiteral("local_documents"), QStringLiteral("star_ratings")})
        if (const auto update = scrubStatement(tx, table))
            tx.execute(update->first + QStringLiteral(" WHERE ")
                           + inAliases(PatientErasureFields::patientKeyColumn(table), s.aliases.size()),
                       update->second + s.aliasArgs);
    // Messages have no column with the patient, so they are scrubbed by the row ids that
    // readMessages found. With no ids there is nothing to update and no IN list to build.
    if (messageIds.isEmpty())
        return;
    if (const auto update = scrubStatement(tx, QStringLiteral("message_logs"))) {
        QList<SqlValue> idArgs;
        for (qint64 id : messageIds)
            idArgs.append(id);
        tx.execute(update->first + QStringLiteral(" WHERE id IN (") + W::marks(idArgs.size()) + u')',
                   update->second + idArgs);
    }
}

// Rows that only serve this device's work on the patient (uploads, search, drafts, repairs) go.
void removeWorkingRows(Database& tx, const ErasureScope& s)
{
    // These tables may be absent, so each is looked up first. The rows are removed outright,
    // without tombstones or events.
    for (const char* table : {"upload_queue", "clinical_search_index", "periodontal_exam_drafts"})
        if (tx.tableExists(QString::fromLatin1(table)))
            tx.execute(QStringLiteral("DELETE FROM ") + QString::fromLatin1(table) + QStringLiteral(" WHERE ")
                           + inAliases(QStringLiteral("patient_id"), s.aliases.size()),
                       s.aliasArgs);
    for (const char* table : {"dental_appointment_link_repairs", "dental_specialty_link_repairs"})
        if (tx.tableExists(QString::fromLatin1(table)))
            tx.execute(QStringLiteral("DELETE FROM ") + QString::fromLatin1(table)
                           + QStringLiteral(" WHERE tenant_namespace IN (") + s.tenantMarks + QStringLiteral(") AND ")
                           + inAliases(QStringLiteral("patient_id"), s.aliases.size()),
                       s.tenantArgs + s.aliasArgs);
}

// The media recovery queue's rows of the patient's managed files under this clinic's keys.
void removeMediaRecoveryRows(Database& tx, const ErasureScope& s)
{
    if (!tx.tableExists(QStringLiteral("sync_media_recovery_queue")))
        return;
    // The owner can only be told by parsing the path, which SQL cannot do, so each row is judged
    // in code. The rows are deleted one at a time from a list that has already been read.
    for (const SqlRow& r : tx.query(QStringLiteral("SELECT event_id, path FROM sync_media_recovery_queue"))) {
        const QString path = textOr(r.at(1));
        const auto identity = StoragePathManager::patientMediaIdentityFromPath(path);
        // A path that cannot be parsed, lies under another clinic's key or belongs to another
        // patient stays in the queue. The DELETE uses IS for event_id because that column may be
        // null, and = would never match a null.
        if (!path.isEmpty() && identity && s.keys.contains(identity->storageKey)
            && s.aliases.contains(PatientNumber::canonical(identity->patientId)))
            tx.execute(QStringLiteral("DELETE FROM sync_media_recovery_queue WHERE event_id IS ? AND path = ?"),
                       {r.at(0), path});
    }
}

using R = SyncStoredRow;

// Appends one delete event together with the row change it stands for. Payload and row both take
// their time from the same version, so the local deleted_at equals the one that peers receive. The
// fault callback is held by reference and must outlive the batch; the write function is copied.
void appendDeleteEvent(SyncMutationBatch& batch, Type type, const QString& entityId,
                       const std::function<void(Database&, const QString& deletedAt)>& write, const FaultPoint& fault)
{
    batch.appendMutation<R>(
        SyncAction::delete_, entityId, type,
        [entityId, type](const R&, const SyncVersion& v) {
            return SyncPayloadContracts::encodeDelete(deleteTime(v), entityId, type);
        },
        [&fault, write](Database& t, const SyncVersion& v) {
            fault(QStringLiteral("mutation"));
            write(t, deleteTime(v));
            return R{};
        });
    fault(QStringLiteral("event"));
}

// Delete events of the documents, bills and appointments (each list in byte order), the ratings
// (one event under the patient's number) and the live synced messages.
void appendRecordDeletes(SyncMutationBatch& batch, const ErasureScope& s, const ErasureRows& rows, const FaultPoint& fault)
{
    QStringList sortedDocuments = rows.documentIds, sortedBills = rows.bills, sortedAppointments = rows.appointments;
    for (QStringList* list : {&sortedDocuments, &sortedBills, &sortedAppointments})
        std::sort(list->begin(), list->end(), lessBytes);
    for (const QString& id : sortedDocuments)
        appendDeleteEvent(batch, Type::document, id, [id](Database& t, const QString& at) {
            t.execute(QStringLiteral("UPDATE local_documents SET deleted_at = ?, updated_at = ? WHERE id = ?"), {at, at, id});
        }, fault);
    for (const QString& id : sortedBills)
        appendDeleteEvent(batch, Type::bill, id, [id](Database& t, const QString& at) {
            t.execute(QStringLiteral("UPDATE bills SET deleted_at = ? WHERE id = ?"), {at, id});
        }, fault);
    for (const QString& id : sortedAppointments)
        appendDeleteEvent(batch, Type::appointment, id, [id](Database& t, const QString& at) {
            t.execute(QStringLiteral("UPDATE appointments SET deleted_at = ?, updated_at = ? WHERE id = ?"), {at, at, id});
        }, fault);
    // One event under the canonical number stands for all the patient's ratings, so it is written
    // only if at least one was live. The update reaches the rows through the aliases, as no rating
    // ids were collected.
    if (rows.ratings > 0)
        appendDeleteEvent(batch, Type::rating, s.canonical, [&s](Database& t, const QString& at) {
            t.execute(QStringLiteral("UPDATE star_ratings SET deleted_at = ?, updated_at = ? WHERE ")
                          + inAliases(QStringLiteral("patient_id"), s.aliases.size()),
                      QList<SqlValue>{at, at} + s.aliasArgs);
        }, fault);
    // The event names the message by its sync id, which peers share, while the update uses the
    // local row id. Both were tied together by requireUniqueMessageSyncIds.
    for (const SyncedMessage& m : rows.synced) {
        if (!m.live)
            continue;
        const qint64 id = m.id;
        appendDeleteEvent(batch, Type::messageLog, m.syncId, [id](Database& t, const QString& at) {
            t.execute(QStringLiteral("UPDATE message_logs SET deleted_at = ?, updated_at = ? WHERE id = ?"), {at, at, id});
        }, fault);
    }
}

void appendClinicalResourceDeletes(SyncMutationBatch& batch, const QList<SyncStoredRow>& resources,
                                   const FaultPoint& fault)
{
    // Resources that were already deleted also get a new delete event and a scrub, unlike
    // messages. The row captured here is the one read before the scrub, and encodeDelete takes its
    // data for the event from it. The timestamp uses the clinical resource format and not
    // deleteTime.
    for (const SyncStoredRow& row : resources) {
        const QString id = W::textOf(row.value(QStringLiteral("id")));
        batch.appendMutation<R>(
            SyncAction::delete_, id, Type::clinicalResource,
            [id, row](const R&, const SyncVersion& v) {
                return SyncPayloadContracts::encodeDelete(
                    ClinicalResourceCodec::formatTimestamp(Instant::fromMicros(v.physicalMicros())), id,
                    Type::clinicalResource, row);
            },
            [&fault, row](Database& t, const SyncVersion& v) {
                fault(QStringLiteral("mutation"));
                W::scrubClinicalResourceRow(
                    t, row, ClinicalResourceCodec::formatTimestamp(Instant::fromMicros(v.physicalMicros())));
                return R{};
            });
        fault(QStringLiteral("event"));
    }
}

// One delete per alias, the canonical number last; each leaves the tombstone setting of its alias.
void appendPatientDeletes(SyncMutationBatch& batch, const ErasureScope& s, const FaultPoint& fault)
{
    // With aliases A1, A2 and A3 and the canonical number A2, the order is A1, A3, A2. Removing
    // the canonical number before appending it puts it in the list exactly once.
    QStringList patientOrder = s.aliases;
    std::sort(patientOrder.begin(), patientOrder.end());
    patientOrder.removeAll(s.canonical);
    patientOrder.append(s.canonical);
    for (const QString& alias : patientOrder)
        batch.appendMutation<R>(
            SyncAction::delete_, alias, Type::patient,
            [alias](const R&, const SyncVersion& v) {
                return SyncPayloadContracts::encodeDelete(deleteTime(v), alias, Type::patient);
            },
            [&fault, alias](Database& t, const SyncVersion& v) {
                fault(QStringLiteral("mutation"));
                const QString at = deleteTime(v);
                // Changes only the rows stored under this spelling, so each event deletes its own
                // rows. An alias without a row changes nothing here but still gets its event and
                // its tombstone setting, whose older value is replaced.
                t.execute(QStringLiteral("UPDATE patients SET deleted_at = ?, updated_at = ? WHERE "
                                         "UPPER(TRIM(patient_number)) = ?"),
                          {at, at, alias});
                t.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"),
                          {QStringLiteral("tombstone_patient_") + alias, at});
                return R{};
            });
}

// The same apply a peer runs for this barrier, so that both devices end with the same rows and
// states; its media are the ones proved here. The plan PDFs it queues get the lease's Drive
// binding that the cleanup plans get.
void applyBarrierAsPeer(Database& t, const ErasureScope& s, const SyncVersion& v, const QString& eventId,
                        const QString& erasedAt)
{
    // The payload must be the same as the one appendErasureBarrier gives to the batch, and the
    // event id and version must be that event's own. Otherwise the state written here would belong
    // to an event that peers never receive.
    JsonObject payload;
    payload.insert(QStringLiteral("patient_id"), s.canonical);
    payload.insert(QStringLiteral("erased_at"), erasedAt);
    SyncEventRecord record(eventId, Type::patientErasureBarrier, s.canonical, SyncAction::upsert, v, s.deviceId,
                           SyncPayloadContracts::currentSchemaVersion, payload);
    SyncValidatedEvent event{record, QString(),
                             SyncStoredRow{{QStringLiteral("patient_id"), s.canonical},
                                           {QStringLiteral("erased_at"), erasedAt}},
                             std::nullopt};
    // The hash is taken over the encoded event in the form in which a peer receives it, not over
    // the bare payload, so that the state stored here can carry the hash a receiver would compute.
    event.payloadHash = ByteCodecs::hexEncode(
        CryptoPrimitives::sha256(SyncEventCodec::encodeV2Receivable(record, s.tenant, {true, true}).payloadUtf8()));
    QSet<QString> accepted(s.tenants.begin(), s.tenants.end());
    // Gives the Drive identity read before the transaction and does not ask for the lease again,
    // so that rows queued by the barrier and rows queued from the plans carry the same identity.
    // Without a binding it answers none.
    const auto barrierDrive = [&s]() -> std::optional<SyncDriveBindingIdentity> {
        if (!s.drive)
            return std::nullopt;
        return SyncDriveBindingIdentity{s.drive->issuer, s.drive->subject, s.drive->bindingGeneration};
    };
    SyncPatientErasureBarrier(s.tenant, accepted, {}, barrierDrive, {}, [](const QString& n) { return n; })
        .apply(t, event, s.keys, {}, false);
}

// Legacy messages (no sync id) are deleted without an event.
void deleteLegacyMessages(Database& t, const QList<qint64>& legacyLive, const QString& erasedAt)
{
    // The ids come from the same transaction, and rows that already have a deleted_at are left
    // with their old time.
    if (legacyLive.isEmpty())
        return;
    QList<SqlValue> idArgs;
    for (qint64 id : legacyLive)
        idArgs.append(id);
    t.execute(QStringLiteral("UPDATE message_logs SET deleted_at = ?, updated_at = ? WHERE deleted_at "
                             "IS NULL AND id IN (")
                  + W::marks(idArgs.size()) + u')',
              QList<SqlValue>{erasedAt, erasedAt} + idArgs);
}

// One pending queue row per planned file under the barrier's event, with the file's Drive locator
// and the lease's Drive identity when known (the row says which of them is missing).
void queueMediaCleanup(Database& t, const ErasureScope& s, const QString& eventId, const QString& erasedAt,
                       const std::function<std::optional<QString>(const QString&, const QString&)>& locatorFor)
{
    for (const Plan& plan : s.plans) {
        // The locator is asked for only when the file has a storage key. A legacy photo therefore
        // goes into the queue without one, and its local copy can still be dealt with by the
        // drainer.
        std::optional<QString> locator;
        if (plan.storageKey && locatorFor)
            locator = locatorFor(plan.path, *plan.storageKey);
        // The row starts with no attempts and with its next attempt at the time of the erasure, so
        // it is due at once. The patient_id is the owner from the plan, which ownsQueuedPath will
        // check against the path, and not always the erased number.
        PatientErasureMediaQueue::Row row{
            {QStringLiteral("tenant_namespace"), s.tenant},
            {QStringLiteral("event_id"), eventId},
            {QStringLiteral("path"), plan.path},
            {QStringLiteral("patient_id"), plan.patientId},
            {QStringLiteral("doc_type"), plan.docType},
            {QStringLiteral("status"), QStringLiteral("pending")},
            {QStringLiteral("attempt_count"), qint64(0)},
            {QStringLiteral("next_attempt_at"), erasedAt},
            {QStringLiteral("created_at"), erasedAt},
            {QStringLiteral("updated_at"), erasedAt},
        };
        if (locator)
            row.insert(QStringLiteral("remote_current_locator"), *locator);
        if (s.drive) {
            row.insert(QStringLiteral("remote_google_issuer"), s.drive->issuer);
            row.insert(QStringLiteral("remote_google_subject"), s.drive->subject);
            row.insert(QStringLiteral("remote_google_binding_generation"), qint64(s.drive->bindingGeneration));
        }
        // A missing locator is reported before a missing Drive identity. A file with neither gets
        // remote_locator_unavailable, a file with a locator but no binding gets
        // remote_identity_unavailable, and a file with both gets no error code.
        if (!plan.storageKey || !locator)
            row.insert(QStringLiteral("last_error_code"), QStringLiteral("remote_locator_unavailable"));
        else if (!s.drive)
            row.insert(QStringLiteral("last_error_code"), QStringLiteral("remote_identity_unavailable"));
        PatientErasureMediaQueue::merge(t, row);
    }
}

// The erasure barrier's event: applied here as a peer applies it, then the legacy messages and
// the media cleanup queue; fills the commit's time, event id and queued count.
void appendErasureBarrier(SyncMutationBatch& batch, const ErasureScope& s, const QList<qint64>& legacyLive,
                          const std::function<std::optional<QString>(const QString&, const QString&)>& locatorFor,
                          PatientErasureCommit& commit, const FaultPoint& fault)
{
    batch.appendMutation<R>(
        SyncAction::upsert, s.canonical, Type::patientErasureBarrier,
        [&s](const R&, const SyncVersion& v) {
            JsonObject payload;
            payload.insert(QStringLiteral("patient_id"), s.canonical);
            payload.insert(QStringLiteral("erased_at"),
                           ClinicalResourceCodec::formatTimestamp(Instant::fromMicros(v.physicalMicros())));
            return payload;
        },
        [&](Database& t, const SyncVersion& v) {
            fault(QStringLiteral("mutation"));
            const QString erasedAt = ClinicalResourceCodec::formatTimestamp(Instant::fromMicros(v.physicalMicros()));
            // The id is needed inside the write, for the queue rows and the peer apply. It is
            // derived from the same action, device, entity, type, tenant and version as the event
            // being appended; a difference in one of them would tie the queue rows to an event
            // that does not exist.
            const QString eventId = SyncEventStore::eventIdFor(SyncAction::upsert, s.deviceId, s.canonical,
                                                               Type::patientErasureBarrier, s.tenant, v);
            commit.erasedAt = erasedAt;
            commit.barrierEventId = eventId;
            applyBarrierAsPeer(t, s, v, eventId, erasedAt);
            deleteLegacyMessages(t, legacyLive, erasedAt);
            queueMediaCleanup(t, s, eventId, erasedAt, locatorFor);
            fault(QStringLiteral("media_queued"));
            // Counted from the table and not from the plans, because the peer apply can queue
            // further files, and merging may put two entries into one row.
            commit.mediaQueued = int(t.queryValue(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_media_queue "
                                                                 "WHERE tenant_namespace = ? AND event_id = ?"),
                                                  {s.tenant, eventId})
                                         .toInteger());
            return R{};
        });
}

}  // namespace

PatientErasureCommit LocalDbPatientErasure::erasePatientAtomically(const QString& patientId,
                                                                   const RetentionCheck& retentionCheck)
{
    // Before the transaction: the scope, and what each of the patient's files is proved to be.
    const auto lease = enterQueueMutation();
    // The lease above is held to the end of this method, through the commit and the first drain,
    // so close() waits for the whole erasure. The preparations run outside the transaction, and
    // what they found counts only once the batch has read the same rows again.
    ErasureScope scope = erasureScope(_service, patientId);
    const QList<DocumentPlan> documents = prepareDocuments(*scope.db, scope.keys, scope.aliases);
    const ImagePreparation dental = prepareDentalImages(*scope.db, scope.keys, scope.tenants, scope.aliases);
    const ImagePreparation profile = prepareProfileImages(*scope.db, scope.keys, scope.aliases, scope.canonical);
    scope.plans = mediaCleanupPlans(documents, dental, profile);
    // The binding is read once here. If Drive is connected or changed while the batch runs, the
    // queued rows still agree with one another.
    scope.drive = _seams.leaseBinding ? _seams.leaseBinding() : std::nullopt;
    const FaultPoint step = [this](const QString& name) { fault(name); };

    PatientErasureCommit commit;
    commit.patientId = scope.canonical;
    // One batch of the event store: what was prepared is read again and compared, then scrubbed,
    // tombstoned, the barrier written and the media queued; any refusal rolls all of it back.
    const auto result = scope.lifecycle->eventStore->commitBatchWithEvents<bool>([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        // The retention check comes first inside the transaction, so its refusal takes precedence
        // over those of the reads. The text it returns becomes the message of the refusal.
        if (retentionCheck)
            if (const auto refusal = retentionCheck(tx, scope.tenants))
                throw Refusal(*refusal);
        // Reading must come before the scrub and the deletes. The message and allocation queries
        // depend on appointments that still name the patient, and the live lists depend on
        // deleted_at being null, so after the writes they would miss what they are looking for.
        const ErasureRows rows = readPatientRows(tx, scope, documents, dental, profile);
        requireUniqueResourceIds(rows.resources);
        countErased(commit, rows);
        scrubPatientRows(tx, scope, rows.messageIds);
        step(QStringLiteral("scrubbed"));
        removeWorkingRows(tx, scope);
        removeMediaRecoveryRows(tx, scope);
        step(QStringLiteral("working_rows_removed"));
        // The records go first, then the clinical resources, then the patient, and the barrier
        // comes last. The barrier's apply and its queue rows thus work on data that is already
        // scrubbed and tombstoned.
        appendRecordDeletes(batch, scope, rows, step);
        appendClinicalResourceDeletes(batch, rows.resources, step);
        appendPatientDeletes(batch, scope, step);
        step(QStringLiteral("patients_deleted"));
        appendErasureBarrier(batch, scope, rows.legacyLive, _seams.locatorFor, commit, step);
        step(QStringLiteral("barrier"));
        return true;
    });
    return settleAfterCommit(*scope.lifecycle, result.events, commit, scope.tenant);
}

// After the commit nothing undoes or fails the erasure: the post-commit work, a first drain of
// its media and the scheduler are each tried, and the answer counts what is still queued.
PatientErasureCommit LocalDbPatientErasure::settleAfterCommit(const LocalMutationLifecycle& lifecycle,
                                                             const QList<SyncEventRecord>& events,
                                                             const PatientErasureCommit& commit, const QString& tenant)
{
    // Each step has its own try, so a failing post-commit hook does not keep the files from being
    // drained, and a failing drain does not keep the scheduler from being armed. An exception
    // passed on from here would tell the caller that a committed erasure had failed.
    try {
        fault(QStringLiteral("committed"));
        if (lifecycle.postCommit)
            lifecycle.postCommit(events);
    } catch (...) {
    }
    if (commit.mediaQueued > 0) {
        try {
            // Uses drainHeld because the erasure's lease is still held. The limit is the number of
            // rows just queued, so an erasure that queued 25 files asks for 25 and not for the 10
            // of a scheduled drain.
            drainHeld(commit.mediaQueued);
            fault(QStringLiteral("drained"));
        } catch (...) {
        }
        try {
            armScheduler();
        } catch (...) {
        }
    }
    // The counts are read after the drain, for this erasure's event only. If they cannot be read,
    // all queued files are reported as pending and none as blocked.
    try {
        const auto [pending, blocked] = queueState(commit.barrierEventId, tenant);
        return commit.withMediaCleanup(int(pending), int(blocked));
    } catch (...) {
        return commit.withMediaCleanup(commit.mediaQueued, 0);
    }
}

// --- drain and scheduler -------------------------------------------------------------------------

std::pair<qint64, qint64> LocalDbPatientErasure::queueState(const QString& barrierEventId, const QString& tenantNamespace)
{
    // With no open database both counts are zero, which the caller cannot tell from an empty
    // queue.
    const auto db = _service.database();
    if (!db)
        return {0, 0};
    return PatientErasureMediaQueue::pendingAndBlocked(*db, tenantNamespace, barrierEventId);
}

std::shared_ptr<PatientErasureMediaDrainer> LocalDbPatientErasure::drainer()
{
    // The drainer is cached for one database object and rebuilt when the service has opened
    // another, because its callbacks are tied to that database. A caller keeps its shared pointer,
    // so a drainer replaced during a drain lives until that drain ends.
    const auto db = _service.database();
    std::lock_guard lock(_mutex);
    if (_drainer && _drainer->database() == db)
        return _drainer;
    PatientErasureMediaDrainer::Callbacks c;
    LocalDbService* service = &_service;
    Seams seams = _seams;
    c.clock = [service] { return service->clock().now(); };
    c.ready = [service] { return service->syncLifecycle().current() != nullptr; };
    c.tenantAccepted = [service](const QString& ns) {
        const auto lifecycle = service->syncLifecycle().current();
        return lifecycle && lifecycle->acceptedTenantNamespaces().contains(ns);
    };
    c.ownership = [this](const QString& path, const QString& patient, const QString& kind) {
        return ownsQueuedPath(path, patient, kind);
    };
    c.resolvePath = [service](const QString& path) { return service->storagePaths().resolveToAbsolutePath(path); };
    c.exists = [](const QString& file) { return QFileInfo::exists(file); };
    // An erased patient's file goes from every place its path may stand on disk: a full-archive
    // restore files its copy in the storage key's own folder, beside the one in the clinic id's,
    // until the next start moves it over.
    c.deleteFile = [service](const QString& file) {
        // The result tells only whether the requested file was removed. The copies in other places
        // are tried after that and do not change the answer.
        const bool removed = QFile::remove(file);
        try {
            const std::optional<QString> dataRoot = service->dataRootPath();
            const QString root = dataRoot ? QDir::cleanPath(*dataRoot) : QString();
            // The slash added to the root keeps a neighbouring folder out: with root /data/clinic,
            // a file in /data/clinic2 does not match. For /data/clinic/patients/7/a.jpg the root
            // has 12 characters, so mid(13) gives patients/7/a.jpg, from which the other places
            // are found.
            if (!root.isEmpty() && file.startsWith(root + u'/')) {
                const QString stored = service->storagePaths().storedFormOf(file.mid(root.size() + 1));
                // Directories and symbolic links are left alone, so only regular files are
                // removed, and the path handled above is not tried again.
                for (const QString& other : service->storagePaths().placesOnDiskOf(stored))
                    if (other != file && QFileInfo(other).isFile() && !QFileInfo(other).isSymLink())
                        (void)QFile::remove(other);
            }
        } catch (...) {
            // The path is the drainer's to judge; a twin that cannot be named is left for the next drain.
        }
        return removed;
    };
    std::weak_ptr<Database> weakDb = db;
    c.forgetPublication = [service, weakDb, seams](const QString& path) {
        // The callback holds the database weakly and compares it with the one the service has open
        // now. If a restore has exchanged it, the drain fails here and the new database keeps its
        // publication rows.
        const auto mine = weakDb.lock();
        if (!mine || service->database() != mine || !service->syncLifecycle().current())
            throw StateError(QStringLiteral("media_erasure_database_changed"));
        // Publications are keyed by the hex SHA-256 of the path's UTF-8 bytes, so the path must
        // have exactly the spelling under which it was published. The row goes first, then the
        // seam is told.
        mine->execute(QStringLiteral("DELETE FROM clinical_media_local_publications WHERE path_key = ?"),
                      {ByteCodecs::hexEncode(CryptoPrimitives::sha256(path.toUtf8()))});
        if (seams.forgetPublishedMedia)
            seams.forgetPublishedMedia(path);
    };
    c.deleteRemoteCopy = [seams](const QString& path, const QString& locator, const ClinicalDriveBindingIdentity& b) {
        // Until Drive is installed the row waits (a rejection would end it for good).
        return seams.deleteRemoteMedia ? seams.deleteRemoteMedia(path, locator, b)
                                       : GoogleDriveDeleteOutcome::authorityUnavailable;
    };
    c.leaseBinding = seams.leaseBinding;
    c.driveNeverConnected = seams.driveNeverConnected;
    c.withFilePublication = [](const QString& file, const std::function<void()>& action) {
        ClinicalMediaStore::withFilePublication(file, action);
    };
    c.withRemoteMutation = [](const QString& path, const std::function<void()>& action) {
        ClinicalMediaStore::withRemoteMutation(path, action);
    };
    _drainer = std::make_shared<PatientErasureMediaDrainer>(db, std::move(c));
    return _drainer;
}

// Only the cached pointer is cleared. A drain that is running has its own reference and finishes
// with the old drainer, and the next call to drainer() builds a new one.
void LocalDbPatientErasure::dropDrainer()
{
    std::lock_guard lock(_mutex);
    _drainer.reset();
}

// The caller must already hold a lease, which is not checked here. The erasure calls it under its
// own lease, the scheduled drain under the one it takes.
PatientErasureMediaDrainReport LocalDbPatientErasure::drainHeld(int limit)
{
    if (!_service.database())
        return {};
    return drainer()->drain(limit);
}

PatientErasureMediaDrainReport LocalDbPatientErasure::drainPatientErasureMediaQueue()
{
    // Declared outside the try so that the lease lasts until the drain has returned. Inside the
    // block it would be gone before the first file was handled.
    std::unique_ptr<Lease> lease;
    try {
        lease = enterQueueMutation();
    } catch (const StateError&) {
        return {};  // the service is closing: nothing is drained any more
    }
    // A scheduled drain asks for at most 10 rows, which bounds how long it holds its lease and so
    // how long close() may have to wait.
    return drainHeld(10);
}

std::shared_ptr<PatientErasureMediaScheduler> LocalDbPatientErasure::scheduler() const
{
    std::lock_guard lock(_mutex);
    return _scheduler;
}

// Creates the scheduler if there is none for the open database and then has it look for the next
// row that is due. It can be called repeatedly. During a restore, without a database or sync
// lifecycle, or without a timer factory it does nothing beyond notifying the observer.
void LocalDbPatientErasure::armScheduler()
{
    std::function<void()> observe;
    {
        // Closing: the lifecycle this would read is going away.
        std::lock_guard lock(_mutex);
        if (_closing)
            return;
        observe = _seams.armRequested;
    }
    // Called without the mutex, so that the observer may call back into this object. It is told of
    // the request even if one of the tests below then stops the arming.
    if (observe)
        observe();
    if (_service.isRestoreInProgress() || _service.isRestoreRecoveryRequired())
        return;
    const auto db = _service.database();
    if (!db || !_service.syncLifecycle().current())
        return;
    std::shared_ptr<PatientErasureMediaScheduler> scheduler;
    {
        std::lock_guard lock(_mutex);
        if (_scheduler && _scheduler->database() != db) {
            // A replaced database: the old scheduler's timer is for rows that are gone.
            auto old = std::move(_scheduler);
            // The mutex is released around dispose(), because a wake of the old scheduler takes
            // the same mutex through drainPatientErasureMediaQueue. It must be locked again
            // afterwards, since the lock_guard will unlock it at the end of the block.
            _mutex.unlock();
            old->dispose();
            _mutex.lock();
        }
        // Tested again after the gap above, in which another thread may have installed a
        // scheduler. If so, that one is used and no second is made.
        if (!_scheduler) {
            if (!_seams.timerFactory)
                return;
            PatientErasureMediaScheduler::Callbacks c;
            LocalDbService* service = &_service;
            c.clock = [service] { return service->clock().now(); };
            c.ready = [service] { return service->syncLifecycle().current() != nullptr; };
            c.drain = [this] { drainPatientErasureMediaQueue(); };
            c.runWake = _seams.runWake;
            _scheduler = std::make_shared<PatientErasureMediaScheduler>(db, std::move(c), _seams.timerFactory());
        }
        scheduler = _scheduler;
    }
    // Runs on a local copy outside the mutex, so the scheduler stays alive even if
    // invalidateScheduler takes it away meanwhile, and a wake it causes can take the mutex itself.
    scheduler->reschedule();
}

void LocalDbPatientErasure::invalidateScheduler()
{
    // Moving the pointer out under the mutex leaves none behind, so of two callers only one
    // disposes it and a later armScheduler can make a new one. The dispose itself runs unlocked,
    // as in armScheduler.
    std::shared_ptr<PatientErasureMediaScheduler> scheduler;
    {
        std::lock_guard lock(_mutex);
        scheduler = std::move(_scheduler);
    }
    if (scheduler)
        scheduler->dispose();
}
