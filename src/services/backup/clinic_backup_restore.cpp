#include "services/backup/clinic_backup_restore.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_restore_authority_floors.h"
#include "services/backup/clinic_restore_dental_authority_floors.h"
#include "services/backup/clinic_restore_dental_manifest.h"
#include "services/backup/clinic_restore_erasure_barriers.h"
#include "services/backup/clinic_restore_journal_validation.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/clinic_restore_watched_folder_state.h"
#include "services/backup/clinic_restored_tenant_state.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_projection_invalid.h"
#include "services/clinical_resources/clinical_resource_projection_ownership_catalog.h"
#include "services/clinical_resources/clinical_resource_projection_rebuilder.h"
#include "services/clinical_resources/clinical_resource_projection_state.h"
#include "services/clinical_resources/clinical_resource_projection_unavailable.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/sync/sync_apply_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_row.h"
#include "utils/identifier_validators.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <type_traits>
#include <cstdio>
#include <optional>

const QStringList ClinicBackupRestore::kDeviceOnlySettings{
    QStringLiteral("device_id"),
    QStringLiteral("device_secret"),
    QStringLiteral("clinic_group_id"),
    QStringLiteral("local_data_tenant_namespace"),
    QStringLiteral("local_data_tenant_aliases_v1"),
    QStringLiteral("clinical_media_storage_keys_v1"),
    QStringLiteral("is_authorized"),
    QStringLiteral("is_admin"),
    QStringLiteral("registry_clinic_id"),
    QStringLiteral("registry_device_id"),
    QStringLiteral("registry_authorization_revision"),
    QStringLiteral("registry_google_binding_generation"),
    QStringLiteral("registry_key_epoch"),
};

const QStringList ClinicBackupRestore::kAuthorityTables{
    QStringLiteral("device_settings"),
    QStringLiteral("authorized_devices"),
    QStringLiteral("privileged_action_receipts"),
    QStringLiteral("sync_admission_authority_floor"),
    QStringLiteral("dental_module_authority_anti_rollback"),
    QStringLiteral("dental_module_manifest_receipt_ledger"),
    QStringLiteral("dental_c18_approval_receipt_ledger"),
    QStringLiteral("dental_module_reader_floor"),
    QStringLiteral("sqlite_sequence"),
};

const QString ClinicBackupRestore::kOtherTenant =
    QStringLiteral("That backup belongs to a different clinic tenant, so nothing was restored.");
const QString ClinicBackupRestore::kRestoreFailed = QStringLiteral(
    "That backup could not be restored, and nothing on this device was changed. The passphrase may be wrong, or the "
    "file may be damaged.");
const QString ClinicBackupRestore::kRollbackFailed = QStringLiteral(
    "The restore failed and the original clinic could not be put back automatically. The original clinic is still "
    "kept aside; do not delete the preserved clinic file until it has been recovered.");
const QString ClinicBackupRestore::kProjectionBlocked =
    QStringLiteral("Restore blocked by clinical projection lifecycle. Nothing was changed.");
const QString ClinicBackupRestore::kLiveStateUnreadable = QStringLiteral(
    "This clinic's patient erasures or authority records could not be read, so nothing was changed.");

namespace {
const QString kPendingFirst = QStringLiteral("An earlier restore needs to finish recovery first.");
const QString kNotFound = QStringLiteral("That backup file could not be found.");
const QString kNotEncrypted = QStringLiteral("That file is not encrypted. It is not a Halvyra backup.");
const QString kNoLiveClinic = QStringLiteral(
    "There is no clinic on this device yet. Set this device up for the clinic first, so that the restored clinic can "
    "be bound to it.");
const QString kNoTenantBinding =
    QStringLiteral("This device has no verifiable tenant binding, so the backup was not restored.");
const QString kNotBound = QStringLiteral(
    "This device is not bound to a clinic yet, so a restored clinic could not be opened afterwards. Set this device "
    "up first.");
const QString kSourceChanged = QStringLiteral("The authorized backup changed before it could be restored. Nothing was changed.");
const QString kEmpty = QStringLiteral(
    "That backup contains no clinical records. Restoring it would replace this clinic with an empty one, so nothing "
    "was changed.");

const QStringList kRemovedSettingPrefixes{QStringLiteral("patient_identity_collision_"),
                                          QStringLiteral("sync_state_bootstrap_")};
// Secrets of this device live in secure storage; a row of them in a restored database (an
// older build's) must never be read back as this device's.
const QStringList kSecretRows{QStringLiteral("clinic_code"), QStringLiteral("unlock_code")};
// Identities that belong to one device: never inherited from another device's backup.
const QStringList kIdentityRows{QStringLiteral("device_id"), QStringLiteral("device_secret"),
                                QStringLiteral("registry_device_id")};
const QStringList kForeignSyncTables{
    QStringLiteral("drive_legacy_media_journal"), QStringLiteral("drive_media_index"),
    QStringLiteral("clinical_media_local_publications"), QStringLiteral("drive_outbox"), QStringLiteral("sync_queue"),
    QStringLiteral("upload_queue"), QStringLiteral("sync_drive_watermark")};
const QStringList kRestoredSyncState{
    QStringLiteral("drive_legacy_media_journal"), QStringLiteral("drive_media_index"),
    QStringLiteral("clinical_media_local_publications"), QStringLiteral("sync_entity_state"),
    QStringLiteral("sync_applied_events"), QStringLiteral("drive_outbox"), QStringLiteral("sync_queue"),
    QStringLiteral("sync_bootstrap_manifest"), QStringLiteral("sync_bootstrap_dirty_entities"),
    QStringLiteral("sync_drive_watermark"), QStringLiteral("sync_drive_segment_checkpoints"),
    QStringLiteral("sync_drive_scan_outcomes"), QStringLiteral("sync_quarantine"),
    QStringLiteral("sync_media_recovery_queue")};

using Step = ClinicRestoreRecovery::Step;

QString quoted(const QString& name)
{
    QString n = name;
    n.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + n + QLatin1Char('"');
}

bool existsAt(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void deleteWithSideFiles(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-hvrekey", "-hvrekey-journal", "-hvrekey-ready", "-hvrekey-check"})
        ClinicBackupService::deleteQuietly(path + QLatin1String(suffix));
}

bool renameFile(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Runs body over a connection of its own and closes it on every path.
template <class F>
auto withDatabase(DatabaseFactory& factory, const QString& path, QByteArrayView key, bool readOnly, F&& body)
{
    auto db = ClinicBackupService::open(factory, path, key, readOnly);
    try {
        if constexpr (std::is_void_v<decltype(body(*db))>) {
            body(*db);
            db->close();
        } else {
            auto result = body(*db);
            db->close();
            return result;
        }
    } catch (...) {
        try {
            db->close();
        } catch (...) {
        }
        throw;
    }
}

struct LiveState {
    QMap<QString, SqlValue> settings;  // the device-only rows the live clinic holds
    QStringList namespaces;
    QList<ClinicRestoredTenantState::Row> queue;
    QList<ClinicRestoreAuthorityFloors::Floor> floors;
    QList<ClinicRestoreErasureBarriers::Barrier> barriers;
    QList<ClinicRestoreDentalAuthorityFloors::Floor> dentalFloors;
    std::optional<ClinicRestoreDentalManifest::State> dentalManifest;
    std::optional<ClinicRestoreDentalManifest::Bundle> offlineDentalBundle;
    ClinicRestoreWatchedFolderState::State watchedFolder;
    bool unreadable = false;  // a barrier, a floor or the manifest chain that does not read
    bool readFailed = false;  // another read failed: no settings are kept
};

// Over the opened live database (a failure to open it is the caller's). A read that fails leaves
// the settings empty, so that the restore answers that this device is not bound yet; a barrier,
// floor or manifest chain that reads but does not decode marks the state unreadable instead.
LiveState readLiveState(Database& db)
{
    LiveState state;
    try {
        if (db.tableExists(QStringLiteral("device_settings")))
            for (const SqlRow& row : db.query(QStringLiteral("SELECT key, value FROM device_settings"))) {
                const QString key = row.value(QStringLiteral("key")).toText();
                if (ClinicBackupRestore::kDeviceOnlySettings.contains(key))
                    state.settings.insert(key, row.value(QStringLiteral("value")));
            }
        state.namespaces = ClinicBackupRestore::readTenantNamespaces(db);
        state.queue = ClinicRestoredTenantState::snapshotQueue(db);
        state.watchedFolder = ClinicRestoreWatchedFolderState::snapshot(db);
        try {
            state.barriers = ClinicRestoreErasureBarriers::snapshot(db);
            state.floors = ClinicRestoreAuthorityFloors::snapshot(db);
            state.dentalFloors = ClinicRestoreDentalAuthorityFloors::snapshot(db);
            state.offlineDentalBundle = ClinicRestoreDentalManifest::snapshotOfflineBundle(db);
            state.dentalManifest = ClinicRestoreDentalManifest::snapshot(db);
        } catch (const FormatError&) {
            state.unreadable = true;
        }
    } catch (...) {
        state.settings.clear();
        state.readFailed = true;
    }
    return state;
}

void deleteSettingsLike(Database& tx, const QString& prefix)
{
    QString escaped = prefix;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('_'), QStringLiteral("\\_"));
    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key LIKE ? ESCAPE '\\'"), {escaped + QLatin1Char('%')});
}

// This device's state merged back into the database now at the live path. The sync apply
// schema is installed first, so that an older backup's authority tables read with their
// current columns.
void mergeDeviceState(Database& db, const LiveState& live, const QString& liveNamespace)
{
    db.transaction([&](Database& tx) {
        ClinicBackupService::clearScreeningState(tx);
        SyncApplySchema::install(tx, liveNamespace);
        if (tx.tableExists(QStringLiteral("dental_c18_approval_receipt_ledger")))
            tx.execute(QStringLiteral("DELETE FROM dental_c18_approval_receipt_ledger"));
        if (tx.tableExists(QStringLiteral("device_settings"))) {
            for (const char* key : {"patient_origin_tag", "patient_origin_tag_history", "patient_origin_tag_compromised"})
                tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {QString::fromLatin1(key)});
            deleteSettingsLike(tx, kRemovedSettingPrefixes.at(0));
            for (const QString& key : kSecretRows)
                tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {key});
            for (const QString& key : kIdentityRows)
                if (!live.settings.contains(key))
                    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?"), {key});
            for (auto it = live.settings.cbegin(); it != live.settings.cend(); ++it)
                tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings(key, value) VALUES(?, ?)"),
                           {it.key(), it.value().isNull() ? SqlValue(QString()) : it.value()});
        }
        for (const QString& table : kForeignSyncTables)
            if (tx.tableExists(table))
                tx.execute(QStringLiteral("DELETE FROM ") + quoted(table));
        ClinicBackupRestore::resetRestoredSyncState(tx);
        // The restored floors only ever move forward from this device's.
        ClinicRestoreAuthorityFloors::merge(tx, live.floors);
        ClinicRestoreDentalAuthorityFloors::merge(tx, live.namespaces, live.dentalFloors);
        ClinicRestoreDentalManifest::mergeOfflineBundle(tx, live.namespaces, live.offlineDentalBundle);
        ClinicRestoreDentalManifest::merge(tx, live.namespaces, live.dentalManifest);
    });
}

qint64 restoredRows(const QMap<QString, qint64>& counts)
{
    qint64 sum = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        // Derived search tables are rebuilt from the records; they are no records of their own.
        if (!ClinicBackupService::kDeviceLocalTables.contains(it.key())
            && !ClinicBackupRestore::kAuthorityTables.contains(it.key())
            && !it.key().startsWith(QLatin1String("clinical_search")) && !it.key().startsWith(QLatin1String("patients_search")))
            sum += it.value();
    return sum;
}
}  // namespace

QString ClinicBackupRestore::replacedPath(const QString& livePath, qint64 ms, const QString& uuid)
{
    return livePath + QStringLiteral(".replaced-") + QString::number(ms) + QLatin1Char('-') + uuid;
}

QStringList ClinicBackupRestore::readTenantNamespaces(Database& db)
{
    if (!db.tableExists(QStringLiteral("device_settings")))
        return {};
    std::optional<QString> ns, aliases;
    for (const SqlRow& row : db.query(QStringLiteral("SELECT key, value FROM device_settings WHERE key IN (?, ?)"),
                                      {QStringLiteral("local_data_tenant_namespace"),
                                       QStringLiteral("local_data_tenant_aliases_v1")})) {
        const SqlValue key = row.value(QStringLiteral("key"));
        const SqlValue value = row.value(QStringLiteral("value"));
        if (key.type() != SqlValue::Type::Text || value.type() != SqlValue::Type::Text)
            continue;
        (key.text() == QLatin1String("local_data_tenant_namespace") ? ns : aliases) = value.text();
    }
    if (!ns || !IdentifierValidators::isCanonicalTenantNamespace(*ns))
        return {};
    QStringList out{*ns};
    if (aliases && !aliases->trimmed().isEmpty()) {
        const JsonReader::Result parsed = JsonReader::read(aliases->toUtf8());
        if (!parsed || !parsed.value.isArray())
            return {};
        for (const JsonValue& v : parsed.value.toArray()) {
            const QString text = v.isString() ? v.toString() : QString();
            const bool uuid = IdentifierValidators::isCanonicalLowercaseUuid(text);
            const bool hex = text.size() == 64 && ByteCodecs::isLowerHex(text);
            if (!v.isString() || (!uuid && !hex))
                return {};
            if (!out.contains(text))
                out.append(text);
        }
    }
    return out;
}

void ClinicBackupRestore::resetRestoredSyncState(Database& db)
{
    for (const QString& table : kRestoredSyncState)
        if (db.tableExists(table))
            db.execute(QStringLiteral("DELETE FROM ") + quoted(table));
    if (db.tableExists(QStringLiteral("device_settings")))
        deleteSettingsLike(db, kRemovedSettingPrefixes.at(1));
}

void ClinicBackupRestore::rebuildRestoredProjections(Database& db, const QStringList& liveNamespaces)
{
    if (db.tableExists(QStringLiteral("clinical_search")))
        db.execute(QStringLiteral("INSERT INTO clinical_search(clinical_search) VALUES ('rebuild')"));
    // The open rebuilds the search index whose state is not current.
    if (db.tableExists(QStringLiteral("clinical_search_state")))
        db.execute(QStringLiteral("DELETE FROM clinical_search_state"));
    // A backup older than the clinical resources gains their tables here, and one older than the
    // reader-health projection gains that table before the projection is rebuilt into it (both
    // installers are idempotent).
    if (!db.tableExists(QStringLiteral("clinical_resources")))
        ClinicalResourceSchema::installV29(db);
    ClinicalResourceSchema::installV35(db);
    const bool hasResources = !db.query(QStringLiteral("SELECT 1 FROM clinical_resources LIMIT 1")).isEmpty();
    const bool hasStates = db.tableExists(QStringLiteral("clinical_resource_projection_state"))
                           && !db.query(QStringLiteral("SELECT 1 FROM clinical_resource_projection_state LIMIT 1")).isEmpty();
    // The codec binds no one namespace: the dispatcher reads the rows of every live namespace, the
    // aliases of a clinic that moved included, and decodes each under its own.
    const ClinicalResourceStorageCodec storage{ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable())};
    QSet<QString> tenants(liveNamespaces.cbegin(), liveNamespaces.cend());
    auto dispatcher = ClinicalResourceProjectionOwnershipCatalog::dispatcherFor(storage.decoder(), tenants);
    if (!dispatcher)
        throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_rebuilder_unavailable");
    auto shared = std::make_shared<const ClinicalResourceProjectionDispatcher>(std::move(*dispatcher));
    if (!hasStates && hasResources) {
        // The dispatcher's rebuild and its state row in one transaction, the state naming the
        // digest the rebuild answers as its source root (a state without one is refused, and
        // every backup holding clinical resources but no projection state failed to restore).
        if (!db.tableExists(QStringLiteral("clinical_resource_projection_state")))
            throw ClinicalResourceProjectionUnavailable("clinical_resource_projection_state_unavailable");
        db.transaction([&](Database& tx) {
            QString root;
            ClinicalResourceProjectionState state;
            state.projectionId = QStringLiteral("dental-image-gallery-v1");
            state.version = 1;
            state.completedAt = Clock::system().now();
            state.sourceRoot = QStringLiteral("pending");
            ClinicalResourceProjectionStateStore::rebuildInTransaction(tx, state, [&](Database& inner) {
                root = shared->rebuild(inner);
            });
            tx.execute(QStringLiteral("UPDATE clinical_resource_projection_state SET source_root = ? WHERE projection_id = ?"),
                       {root, state.projectionId});
        });
        return;
    }
    ClinicalResourceProjectionRebuilder rebuilder(db, {}, shared);
    rebuilder.rebuildRestored();
}

namespace {

using Inputs = ClinicBackupRestore::Inputs;

// The refusals before anything is read: a restore still to recover, a missing, plain or
// misshapen source, no live clinic.
std::optional<ClinicBackupReport> refusalBeforeReading(const Inputs& in)
{
    if (existsAt(ClinicRestoreRecovery::pendingPath(in.livePath)))
        return ClinicBackupReport::refusal(kPendingFirst);
    if (!QFileInfo(in.sourcePath).isFile())
        return ClinicBackupReport::refusal(kNotFound);
    if (ClinicBackupService::isPlainSqlite(in.sourcePath))
        return ClinicBackupReport::refusal(kNotEncrypted);
    if (const auto problem = ClinicBackupService::fileShapeProblem(in.sourcePath))
        return ClinicBackupReport::refusal(*problem);
    if (!QFileInfo(in.livePath).isFile())
        return ClinicBackupReport::refusal(kNoLiveClinic);
    return std::nullopt;
}

// What one restore works on, from the live clinic's state to the journal that makes it kill-safe.
struct RestoreRun {
    explicit RestoreRun(const Inputs& inputs)
        : in(inputs), factory(*inputs.factory), stamp(QDateTime::currentMSecsSinceEpoch()), uuid(SecureRandom::uuidV4()),
          // The working copy sits beside the live database, so that the swap is a rename on one volume.
          working(inputs.livePath + QStringLiteral(".restoring-") + QString::number(stamp) + QLatin1Char('-') + uuid
                  + QStringLiteral(".tmp")),
          replaced(ClinicBackupRestore::replacedPath(inputs.livePath, stamp, uuid))
    {
    }
    ClinicRestoreRecovery::FactoryProvider mediaFactory() const
    {
        return [this]() -> DatabaseFactory* { return in.factory; };
    }

    const Inputs& in;
    DatabaseFactory& factory;
    const qint64 stamp;
    const QString uuid;
    const QString working;
    const QString replaced;
    std::optional<ClinicRestoreRecoveryRecord> journal;
    bool setAside = false;
    int mediaFileCount = 0;
    LiveState live;
    QString liveNamespace;
};

// The live clinic's state kept across the restore; a refusal when it cannot be read or the
// device is not bound to a clinic. A live file that does not open takes the failure path.
std::optional<ClinicBackupReport> readLiveClinic(RestoreRun& run)
{
    run.live = withDatabase(run.factory, run.in.livePath, run.in.liveKey, true, [](Database& db) { return readLiveState(db); });
    if (run.live.unreadable)
        return ClinicBackupReport::refusal(ClinicBackupRestore::kLiveStateUnreadable);
    // A failed read goes on with no settings, to the not-bound sentence below.
    if (!run.live.readFailed && run.live.namespaces.isEmpty())
        return ClinicBackupReport::refusal(kNoTenantBinding);
    run.liveNamespace = run.live.settings.value(QStringLiteral("local_data_tenant_namespace")).toText().trimmed();
    if (run.liveNamespace.isEmpty())
        return ClinicBackupReport::refusal(kNotBound);
    return std::nullopt;
}

// The working copy of the authorised file; a refusal when it is not the file the grant was for.
std::optional<ClinicBackupReport> copySource(const RestoreRun& run)
{
    deleteWithSideFiles(run.working);
    const ClinicFileDigest::Result copied = ClinicFileDigest::copyWithSha256(run.working, run.in.sourcePath, run.in.copyObserver);
    if (copied.sha256 != run.in.expectedSha256) {
        deleteWithSideFiles(run.working);
        return ClinicBackupReport::refusal(kSourceChanged);
    }
    return std::nullopt;
}

// What the working copy held of the backup once made this clinic's.
struct PreparedCopy {
    bool notClinic = false;
    bool otherTenant = false;
    QMap<QString, qint64> counts;
    qint64 queueRows = 0;
    int scrubbed = 0;
};

// Under the backup's passphrase: the copy's tenant state normalised to the live clinic's, its
// rows counted, the erasure barriers of both sides merged (every barred patient scrubbed, their
// files queued for deletion) and the live watched-folder state and erasure queue brought in.
PreparedCopy prepareWorkingCopy(const RestoreRun& run, QByteArrayView passKey)
{
    PreparedCopy prepared;
    withDatabase(run.factory, run.working, passKey, false, [&](Database& copy) {
        // A database without the clinic's settings table is no clinic's backup at all.
        if (!copy.tableExists(QStringLiteral("device_settings"))) {
            prepared.notClinic = true;
            return;
        }
        const QStringList theirs = ClinicBackupRestore::readTenantNamespaces(copy);
        if (std::none_of(theirs.cbegin(), theirs.cend(), [&](const QString& ns) { return run.live.namespaces.contains(ns); })) {
            prepared.otherTenant = true;
            return;
        }
        copy.transaction([](Database& tx) { ClinicBackupService::clearScreeningState(tx); });
        const QList<ClinicRestoredTenantState::Row> backupQueue =
            ClinicRestoredTenantState::normalize(copy, run.live.namespaces, run.liveNamespace, run.in.mediaStorageKeys);
        prepared.queueRows = backupQueue.size();
        // The backup's own rows, counted before the live barriers are merged into it: a barrier
        // brought over from this device is not a clinical record of the backup.
        prepared.counts = ClinicBackupService::rowCounts(copy);
        // No patient erased on either side comes back: one barrier per patient, the later.
        ClinicRestoreErasureBarriers::Scrub scrub;
        scrub.acceptedNamespaces = run.live.namespaces;
        scrub.liveNamespace = run.liveNamespace;
        scrub.mediaStorageKeys = run.in.mediaStorageKeys;
        scrub.locator = run.in.mediaLocator;
        scrub.driveIdentity = run.in.driveIdentity;
        prepared.scrubbed = ClinicRestoreErasureBarriers::merge(copy, run.live.barriers, scrub);
        // The live watched-folder state, less the seen rows of every barred patient.
        ClinicRestoreWatchedFolderState::replace(copy, run.live.watchedFolder, run.live.namespaces);
        ClinicRestoredTenantState::restoreQueue(copy, run.live.queue, run.live.namespaces, backupQueue, run.liveNamespace);
    });
    return prepared;
}

// A copy that is no clinic's, another clinic's or empty is refused (and deleted).
std::optional<ClinicBackupReport> refusalOfCopy(const RestoreRun& run, const PreparedCopy& prepared)
{
    if (prepared.notClinic) {
        deleteWithSideFiles(run.working);
        return ClinicBackupReport::refusal(ClinicBackupService::kNotHalvyraBackup);
    }
    if (prepared.otherTenant) {
        deleteWithSideFiles(run.working);
        return ClinicBackupReport::refusal(ClinicBackupRestore::kOtherTenant);
    }
    if (restoredRows(prepared.counts) > 0)
        return std::nullopt;
    deleteWithSideFiles(run.working);
    ClinicBackupReport report = ClinicBackupReport::refusal(kEmpty);
    report.tableCounts = prepared.counts;
    if (prepared.counts.contains(QStringLiteral("patient_erasure_media_queue")) || prepared.queueRows > 0)
        report.tableCounts.insert(QStringLiteral("patient_erasure_media_queue"), prepared.queueRows);
    return report;
}

// The copy under the live key, opened once under it, its side files gone. When rows were
// scrubbed their former bytes must not stay behind in free pages or cells: the re-key copies
// the rows logically into a new image that replaces the file and cuts it to size (as a vacuum
// would), so no vacuum runs before it.
void rekeyWorkingCopy(const RestoreRun& run, SecureBuffer& passKey)
{
    withDatabase(run.factory, run.working, passKey.view(), false, [&](Database& copy) { copy.rekey(run.in.liveKey); });
    passKey.clear();
    withDatabase(run.factory, run.working, run.in.liveKey, false, [](Database&) {});
    ClinicBackupService::deleteQuietly(run.working + QStringLiteral("-wal"));
    ClinicBackupService::deleteQuietly(run.working + QStringLiteral("-shm"));
}

// The recovery journal, with the archive's media candidates when it is a full archive.
void prepareJournal(RestoreRun& run)
{
    if (!run.in.openMediaCandidates) {
        run.journal = ClinicRestoreRecovery::prepare(run.in.liveKey, run.in.livePath);
        return;
    }
    qint64 mediaFiles = 0;
    withDatabase(run.factory, run.working, run.in.liveKey, true, [&](Database& copy) {
        const ClinicRestoreMediaCandidates source = run.in.openMediaCandidates(copy);
        const ClinicRestoreMediaCandidates candidates = [&]() {
            std::optional<ClinicRestoreMediaCandidate> next = source();
            if (next)
                ++mediaFiles;
            return next;
        };
        run.journal = ClinicRestoreRecovery::prepare(run.in.liveKey, run.in.livePath, &candidates, &run.factory);
    });
    run.mediaFileCount = int(mediaFiles);
}

// The live database (and its side files) set aside, the working copy moved into its place; the
// folder synced after each rename.
void swapIn(RestoreRun& run)
{
    const QString& livePath = run.in.livePath;
    deleteWithSideFiles(run.replaced);
    const QString folder = QFileInfo(livePath).absolutePath();
    if (!renameFile(livePath, run.replaced))
        throw StateError(QStringLiteral("restore_swap_failed"));
    run.setAside = true;
    ClinicFileDigest::syncFolder(folder);
    ClinicRestoreRecovery::note(Step::liveMovedAside, 0);
    for (int i = 1; i < 3; ++i) {
        const QString suffix = i == 1 ? QStringLiteral("-wal") : QStringLiteral("-shm");
        if (existsAt(livePath + suffix)) {
            if (!renameFile(livePath + suffix, run.replaced + suffix))
                throw StateError(QStringLiteral("restore_swap_failed"));
            ClinicFileDigest::syncFolder(folder);
            ClinicRestoreRecovery::note(Step::liveMovedAside, i);
        }
    }
    if (!renameFile(run.working, livePath))
        throw StateError(QStringLiteral("restore_swap_failed"));
    ClinicFileDigest::syncFolder(folder);
    ClinicRestoreRecovery::note(Step::replacementMovedIn);
}

// The device's own state merged into the restored clinic and its projections rebuilt; its counts.
QMap<QString, qint64> mergeIntoRestored(const RestoreRun& run)
{
    QMap<QString, qint64> finalCounts;
    withDatabase(run.factory, run.in.livePath, run.in.liveKey, false, [&](Database& db) {
        mergeDeviceState(db, run.live, run.liveNamespace);
        ClinicRestoreRecovery::note(Step::merged);
        ClinicBackupRestore::rebuildRestoredProjections(db, run.live.namespaces);
        ClinicRestoreRecovery::note(Step::projectionsRebuilt);
        finalCounts = ClinicBackupService::rowCounts(db);
    });
    return finalCounts;
}

// The media published, the caller's reopen checked against the journal, the journal committed;
// what is left of it is finished now or at the next open.
void commitRestore(RestoreRun& run)
{
    if (run.journal->media())
        ClinicRestoreRecovery::publishPreparedMedia(run.in.liveKey, run.in.livePath, &run.factory, *run.journal);
    {
        ClinicRestoreJournalValidation validation(*run.journal);
        try {
            run.in.finishRestore(validation);
        } catch (...) {
            validation.setActive(false);
            throw;
        }
        validation.setActive(false);
    }
    ClinicRestoreRecovery::note(Step::reopened);
    ClinicRestoreRecovery::markCommitted(run.in.liveKey, run.in.livePath, *run.journal, &run.factory);
    ClinicRestoreRecovery::note(Step::committed);
    try {
        ClinicRestoreRecovery::rollbackPending(run.in.liveKey, run.in.livePath, &*run.journal, run.mediaFactory());
    } catch (const std::exception&) {
        // The committed restore stands; the next open finishes the journal.
    }
}

// A failure: the working copy goes and, once a journal exists, the live clinic is put back; the
// sentence says whether that worked and whether a projection blocked the restore.
ClinicBackupReport failedRestore(const RestoreRun& run, const std::exception_ptr& failure)
{
    bool projectionBlocked = false;
    try {
        std::rethrow_exception(failure);
    } catch (const ClinicalResourceProjectionUnavailable&) {
        projectionBlocked = true;
    } catch (const ClinicalResourceProjectionInvalid&) {
        projectionBlocked = true;
    } catch (...) {
    }
    DebugLog::print(QStringLiteral("[Restore] "),
                    QStringLiteral("restore failed: ") + HalvyraError::typeNameOf(failure));
    deleteWithSideFiles(run.working);
    if (run.journal) {
        bool putBack = true;
        try {
            if (run.in.releaseRejectedReplacement)
                run.in.releaseRejectedReplacement();
            ClinicRestoreRecovery::rollbackPending(run.in.liveKey, run.in.livePath, &*run.journal, run.mediaFactory());
            if (run.setAside)
                deleteWithSideFiles(run.replaced);
        } catch (...) {
            putBack = false;
        }
        if (!putBack) {
            ClinicBackupReport report = ClinicBackupReport::refusal(ClinicBackupRestore::kRollbackFailed);
            report.path = run.replaced;
            return report;
        }
    }
    if (projectionBlocked)
        return ClinicBackupReport::refusal(ClinicBackupRestore::kProjectionBlocked);
    return ClinicBackupReport::refusal(ClinicBackupRestore::kRestoreFailed);
}

}  // namespace

ClinicBackupReport ClinicBackupRestore::restoreClinic(const Inputs& in)
{
    if (auto refusal = refusalBeforeReading(in))
        return *refusal;
    RestoreRun run(in);
    try {
        if (auto refusal = readLiveClinic(run))
            return *refusal;
        ClinicRestoreRecovery::note(Step::liveStateRead);
        if (auto refusal = copySource(run))
            return *refusal;
        ClinicRestoreRecovery::note(Step::workingCopied);
        QByteArray pass = in.passphrase.toUtf8();
        SecureBuffer passKey = SecureBuffer::takeFrom(pass);
        const PreparedCopy prepared = prepareWorkingCopy(run, passKey.view());
        if (auto refusal = refusalOfCopy(run, prepared))
            return *refusal;
        rekeyWorkingCopy(run, passKey);
        ClinicRestoreRecovery::note(Step::rekeyed);
        prepareJournal(run);
        swapIn(run);
        const QMap<QString, qint64> finalCounts = mergeIntoRestored(run);
        commitRestore(run);
        ClinicBackupReport report;
        report.ok = true;
        report.fullArchive = bool(in.openMediaCandidates);
        report.mediaFileCount = run.mediaFileCount;
        report.tableCounts = finalCounts;
        report.path = run.replaced;
        return report;
    } catch (...) {
        return failedRestore(run, std::current_exception());
    }
}
