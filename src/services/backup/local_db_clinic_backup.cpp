/*
 * Gathers the live database's key, path and data root and hands them to the plain export, the full
 * archive export or the check of a finished file. A full export raises _fullExportRunning, notes
 * the open handle, binding counter and cache generation, and closes over them in checkCurrent,
 * which travels with the exporter's inputs and into the media streams opened for it. Both exports
 * redeem the authorization before _liveIdentity fetches the key. A missing data root or database
 * factory ends in a refusal report, not an exception.
 */
#include "services/backup/local_db_clinic_backup.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_archive_check.h"
#include "services/backup/clinic_backup_other_clinic.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_service.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/media/clinical_media_store.h"
#include "services/media/provider_signature_path.h"
#include "services/security/clinical_canonical_database_export_authorization.h"
#include "services/security/privileged_action_denied.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QFile>
#include <QFileInfo>

const QString LocalDbClinicBackup::kNotAvailable = QStringLiteral("Backups are not available on this platform.");
const QString LocalDbClinicBackup::kOtherClinic = QStringLiteral(
    "This backup works. It belongs to a different clinic, so it can be restored only on a device of that clinic.");

namespace {
// Size bounds handed to the media read stream: 4,194,304 bytes is 4 MiB for a provider signature,
// and 1 << 40 is 1 TiB for other media. The cast to qint64 has to come before the shift, because a
// 32-bit int cannot be shifted by 40.
constexpr qint64 kSignatureBound = 4'194'304;
constexpr qint64 kMediaBound = qint64(1) << 40;
constexpr qsizetype kChunkBytes = 262'144;

// Lowers the flag on every way out of the full export, refusals and exceptions included. It is
// built only after the exchange has succeeded, so a caller turned away there does not clear the
// flag of the export that is running.
struct FlagGuard {
    std::atomic<bool>& flag;
    ~FlagGuard() { flag.store(false); }
};
}  // namespace

// Empty when there is no data root, which the callers turn into kNotAvailable. The key is moved
// into the result, so the views the callers take of it are good only while their Identity lives.
std::optional<LocalDbClinicBackup::Identity> LocalDbClinicBackup::_liveIdentity()
{
    const std::optional<QString> root = _service.dataRootPath();
    if (!root || root->isEmpty())
        return std::nullopt;
    LocalDbService::DbKey key = _service.getOrCreateDbKey(false);
    return Identity{std::move(key.key), *root + QLatin1Char('/') + LocalDbService::kDatabaseFileName, *root};
}

bool LocalDbClinicBackup::isFullClinicBackup(const QString& path) { return ClinicBackupArchiveCheck::isFullArchive(path); }

int LocalDbClinicBackup::removeLeftovers()
{
    const std::optional<QString> root = _service.dataRootPath();
    return root ? ClinicFullBackupExporter::removeLeftovers(*root) : 0;
}

ClinicBackupReport LocalDbClinicBackup::exportClinicTo(const QString& destination,
                                                       ClinicalCanonicalDatabaseExportAuthorization& authorization,
                                                       const QString& passphrase)
{
    // Comes before the key is fetched: if the authorization refuses by throwing, nothing of the
    // live database has been touched. The grant is therefore also spent when the answer below is
    // kNotAvailable.
    authorization.consume();
    std::optional<Identity> identity = _liveIdentity();
    auto factory = DatabaseFactory::sharedOrNull();
    if (!identity || !factory)
        return ClinicBackupReport::refusal(kNotAvailable);
    return ClinicBackupService::exportClinic(destination, *factory, identity->key.view(), identity->path, passphrase);
}

// Picks the file to read, opens it and returns a source that yields chunks until it answers
// nothing. checkCurrent runs before the path is resolved, is handed to the stream for its reads,
// and runs again at the end.
ClinicBackupV2Source::ChunkSource LocalDbClinicBackup::fullBackupMediaStream(const QString& relativePath,
                                                                              const std::function<void()>& checkCurrent)
{
    checkCurrent();
    if (!StoragePathManager::isPathSafe(relativePath))
        throw StateError(QStringLiteral("full_backup_media_unavailable"));
    checkCurrent();
    const QString file = _service.toLocalPath(relativePath);
    const bool signature = ProviderSignaturePath::tryParse(relativePath).has_value();
    QString source = file;
    bool partial = false;
    // The final file wins whenever it exists. Only a path that parses as a provider signature may
    // fall back to its ".partial" sibling; other media without a file goes on to the unavailable
    // error below.
    if (signature && !QFileInfo::exists(file)) {
        source = file + QStringLiteral(".partial");
        QFile f(source);
        // The partial file is taken only if its leading bytes carry the media store's encryption
        // mark; one that cannot be opened or lacks the mark stops the export instead of being
        // archived.
        if (!f.open(QIODevice::ReadOnly) || !ClinicalMediaStore::looksEncrypted(f.read(ClinicalMediaStore::kMagicBytes)))
            throw StateError(QStringLiteral("full_backup_partial_unsealed"));
        partial = true;
    }
    if (!QFileInfo::exists(source))
        throw StateError(QStringLiteral("full_backup_media_unavailable"));
    // Shared ownership keeps the stream alive inside the returned closure, which std::function
    // requires to be copyable.
    std::shared_ptr<ClinicalMediaReadStream> stream = ClinicalMediaStore::readProvisionalBackupStream(
        source, relativePath, signature ? kSignatureBound : kMediaBound);
    // Chunks of one archive record's payload (256 KiB), decrypted straight into the array
    // passed on, so the archive takes them as they are.
    return [stream, checkCurrent, partial, file]() -> std::optional<QByteArray> {
        std::optional<QByteArray> chunk = stream->nextBytes(kChunkBytes, checkCurrent);
        if (!chunk) {
            // If the final signature file has appeared while its partial was being read, the bytes
            // already passed on may not be the final ones, so the end of the stream becomes an
            // error rather than a normal finish.
            if (partial && QFileInfo::exists(file))
                throw StateError(QStringLiteral("full_backup_media_changed"));
            checkCurrent();
            return std::nullopt;
        }
        return chunk;
    };
}

ClinicFullBackupExportReport LocalDbClinicBackup::exportFullClinicTo(
    const QString& destination, ClinicalCanonicalDatabaseExportAuthorization& authorization, const QString& passphrase,
    std::function<void(ClinicFullBackupExporter::Inputs&)> adjust)
{
    // This early look refuses a busy service before the grant is spent. It cannot decide between
    // two callers arriving together, since both may read false here; the exchange further down
    // lets just one of them through.
    if (_fullExportRunning.load() || _service.isRestoreInProgress() || _service.isRestoreRecoveryRequired())
        throw ClinicRestoreInProgressException();
    authorization.consume();
    bool expected = false;
    if (!_fullExportRunning.compare_exchange_strong(expected, true))
        throw ClinicRestoreInProgressException();
    FlagGuard guard{_fullExportRunning};

    // The handle is held, not just compared: while checkCurrent owns it, a newly opened database
    // cannot reuse its address and pass for the same one.
    const std::shared_ptr<Database> handle = _service.database();
    const std::uint64_t binding = _service.bindingCounter();
    const std::uint64_t generation = SensitiveMemoryCacheRegistry::generation();
    std::optional<Identity> identity = _liveIdentity();
    auto factory = DatabaseFactory::sharedOrNull();
    if (!identity || !handle || !factory)
        return ClinicBackupReport::refusal(kNotAvailable, true);
    ClinicalMediaStore::prepareForRead();
    const QString tenant = _service.getSetting(TenantBindingRecord::kTenantNamespace).value_or(QString()).trimmed();

    // The device's standing the grant was given under. The sensitive caches are cleared for more
    // than a loss of it: the access gate stops the runtime at the start of every pass (every few
    // minutes, and when the program comes back to the front) and again whenever sync cannot
    // start, and the device stays what it was. So once they have been cleared, the export goes on
    // only while the device is still authorised, with the administrator standing it had; every
    // loss of either clears the caches before it is written, so none goes unseen.
    const auto standing = [this] {
        // Both settings joined into one comparable text, a missing one counting as empty, so with
        // neither set the result is "|". The separator keeps a value moving from one setting to
        // the other from looking unchanged.
        return _service.getSetting(QStringLiteral("is_authorized")).value_or(QString()) + u'|'
               + _service.getSetting(QStringLiteral("is_admin")).value_or(QString());
    };
    const QString standingAtStart = standing();
    const std::function<void()> checkCurrent = [this, handle, binding, generation, standing, standingAtStart] {
        // A replaced handle, a changed binding counter, a lowered export flag or a restore in
        // progress stops the export at once, whatever the device's standing.
        if (_service.database() != handle || _service.bindingCounter() != binding || !_fullExportRunning.load()
            || _service.isRestoreInProgress())
            throw PrivilegedActionDenied(QStringLiteral("backup_authority_changed"));
        // The order of the two tests matters for cost: while the cache generation is the one noted
        // at the start, the settings are not read. After it has moved, they are read again on
        // every check.
        if (SensitiveMemoryCacheRegistry::generation() != generation && standing() != standingAtStart)
            throw PrivilegedActionDenied(QStringLiteral("backup_authority_changed"));
    };
    // Run once here so that a change during the preparation above ends the export before the
    // exporter is given anything.
    checkCurrent();

    ClinicFullBackupExporter::Inputs in;
    in.checkCurrent = checkCurrent;
    in.destination = destination;
    // A borrowed pointer: the local `factory` owns the object and outlives the exportArchive call.
    in.factory = factory.get();
    in.openMedia = [this, checkCurrent](const QString& path) { return fullBackupMediaStream(path, checkCurrent); };
    in.passphrase = passphrase;
    in.workRoot = identity->root;
    const QString livePath = identity->path;
    // The snapshot closure needs a key of its own that survives copying of the std::function, so a
    // clone sits behind a shared pointer.
    auto liveKey = std::make_shared<SecureBuffer>(identity->key.clone());
    // The archive's database entry is produced by the same passphrase export as a plain backup,
    // written to the path the exporter chooses.
    in.exportSnapshot = [factory, liveKey, livePath, passphrase](const QString& snapshotPath) {
        return ClinicBackupService::exportClinic(snapshotPath, *factory, liveKey->view(), livePath, passphrase);
    };
    in.storageKey = _service.storagePaths().currentStorageKey();
    in.tenantNamespace = tenant;
    // Runs last, so the caller's hook can replace any input set above, checkCurrent included.
    if (adjust)
        adjust(in);
    return ClinicFullBackupExporter::exportArchive(in);
}

ClinicBackupReport LocalDbClinicBackup::verifyClinicBackup(const QString& path, bool fullArchive,
                                                           const QString& passphrase)
{
    std::optional<Identity> identity = _liveIdentity();
    auto factory = DatabaseFactory::sharedOrNull();
    if (!identity || !factory)
        return ClinicBackupReport::refusal(kNotAvailable, fullArchive);
    // Noted before the settings are read, so that the archive check can tell at its end whether
    // the tenant, key and path it used still belong to the open database.
    const std::shared_ptr<Database> handle = _service.database();
    const std::uint64_t binding = _service.bindingCounter();
    const QString tenant = _service.getSetting(TenantBindingRecord::kTenantNamespace).value_or(QString()).trimmed();
    const QStringList aliases =
        LocalDbService::decodeTenantAliases(_service.getSetting(TenantBindingRecord::kTenantAliases));
    if (!fullArchive) {
        // A passphrase backup of another clinic is checked whole and told as such; compared with
        // this clinic's records it would read as older than them.
        QStringList tenants = aliases;
        // The accepted tenants with the clinic's own namespace first: namespace a with aliases b
        // and c gives a, b, c. An empty namespace is left out, not passed as an entry.
        if (!tenant.isEmpty())
            tenants.prepend(tenant);
        ClinicBackupReport plain =
            ClinicBackupService::verifyBackup(path, *factory, identity->key.view(), identity->path, passphrase, tenants);
        if (plain.ok && plain.otherClinic)
            plain.message = kOtherClinic;
        return plain;
    }
    ClinicBackupReport report;
    try {
        report = ClinicBackupArchiveCheck::verify(path, ClinicBackupFingerprint::acceptedFor(tenant, aliases), passphrase,
                                                  identity->root, *factory, identity->key.view(), identity->path,
                                                  _service.storagePaths().currentStorageKey(), tenant);
    } catch (const ClinicBackupOtherClinic&) {
        // A backup of another clinic (its passphrase opened it) is checked as what it is: every
        // record and file of the archive and its database, with nothing of this clinic to
        // compare it with. Its other failures are the caller's.
        const std::optional<QString> theirs = ClinicBackupArchiveCheck::packagedFingerprint(path);
        // Without a readable fingerprint there is nothing to check the archive against, so the
        // original other-clinic exception goes on to the caller.
        if (!theirs)
            throw;
        // Accepts only the fingerprint the archive itself carries. The live path is passed as a
        // null string, and this clinic's storage key and tenant are left out of the call.
        report = ClinicBackupArchiveCheck::verify(path, {*theirs}, passphrase, identity->root, *factory,
                                                  identity->key.view(), QString());
        if (report.ok)
            report.message = kOtherClinic;
    }
    // Reached after either attempt that returned a report; if the database was swapped or rebound
    // meanwhile, that report is discarded, since it may compare the archive with a clinic no
    // longer open.
    if (_service.database() != handle || _service.bindingCounter() != binding)
        throw StateError(QStringLiteral("backup_verification_clinic_changed"));
    return report;
}
