#pragma once

// One device's clinic in a folder (secrets in a file, so that a child process and the parent
// open the same clinic), composed as the program composes it (the open settles a restore
// journal), bound to a clinic, with helpers to add patients and take a ".hvdb" backup.

#include "support/local_db_test_features.h"
#include "app/clinical_media_filing_services.h"
#include "app/local_db_composition.h"
#include "runtime/clock.h"
#include "services/backup/local_db_clinic_restore.h"
#include "platform/preferences.h"
#include "services/app_event_bus.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_records.h"
#include "services/registry/supabase_config.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_stored_row.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_settings.h"
#include "storage/database.h"
#include "storage/page_cipher.h"
#include "storage/database_factory.h"
#include "support/clinic_table_dump.h"
#include "support/test_file_secure_storage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThreadPool>
#include <map>
#include <memory>

namespace restoretest {

inline const QString kNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
inline const QString kPassphrase = QStringLiteral("monsoon clinic ledger 2024");
// Values each process draws for itself after a restore, left out of state comparisons.
inline const QStringList kDrawnSettings{QStringLiteral("patient_origin_tag")};

// The plaintext SHA-256 of a media file as the clinic reads it ("<absent>" when missing).
inline QString plainHash(const QString& file, const QString& relativePath)
{
    if (!QFileInfo(file).isFile())
        return QStringLiteral("<absent>");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto stream = ClinicalMediaStore::readProvisionalBackupStream(file, relativePath, qint64(1) << 40);
    while (std::optional<SecureBuffer> chunk = stream->next())
        hash.addData(chunk->view());
    return QString::fromLatin1(hash.result().toHex());
}

// Every page of a clinic file decrypted with its key (the file checkpointed first).
inline QByteArray decryptedPages(const QString& path, const SecureBuffer& key)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    const auto parsedKey = CipherKeySpec::parse(key.view());
    if (!parsedKey || bytes.size() < 4096)
        return {};
    for (int compat : {4, 3}) {
        auto cipher = PageCipher::create(CipherSettings::forCompat(compat), *parsedKey, bytes.left(CipherSettings::saltSize));
        const int size = cipher->pageSize();
        QByteArray out;
        QByteArray page(size, Qt::Uninitialized);
        bool all = bytes.size() % size == 0;
        for (qsizetype at = 0; all && at < bytes.size(); at += size) {
            all = cipher->decrypt(std::uint32_t(at / size + 1), reinterpret_cast<const std::uint8_t*>(bytes.constData() + at),
                                  reinterpret_cast<std::uint8_t*>(page.data()));
            out += page;
        }
        if (all)
            return out;
    }
    return {};
}

// The lines only one side has ("+ " now, "- " expected), for a readable failure.
inline QString lineDifference(const QStringList& now, const QStringList& expected)
{
    QStringList out;
    for (const QString& line : now)
        if (!expected.contains(line))
            out.append(QStringLiteral("+ ") + line.left(300));
    for (const QString& line : expected)
        if (!now.contains(line))
            out.append(QStringLiteral("- ") + line.left(300));
    return out.join(u'\n');
}

inline QString sha256Hex(QByteArrayView bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class RestoreTestClinic {
public:
    // `tenant` and `clinicCode`: which clinic the device is bound to when its folder is new.
    explicit RestoreTestClinic(const QString& folder, const QString& tenant = kNamespace,
                               const QString& clinicCode = QStringLiteral("CLINIC7"))
        : folder(folder), tenantNamespace(tenant)
    {
        LocalDbService::Dependencies deps;
        deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        deps.eventBus = &bus;
        const bool fresh = !QFileInfo::exists(livePath());
        // The program's own restore recovery, admission roster and filings.
        roster = std::make_shared<SyncAdmissionRoster>(Clock::system());
        dbFeatures.rollbackPendingRestore = [](const SecureBuffer& key, const QString& path,
                                               const LocalDbRestoreRecovery::FactoryProvider& factory) {
            return LocalDbClinicRestore::JournalRecovery().settlePendingRestore(key, path, factory);
        };
        dbFeatures.bindAdmissionAuthorityFloorStore = [r = roster](const std::shared_ptr<Database>& db, bool rebind) {
            return r->bindFloorStore(db, rebind);
        };
        dbFeatures.forgetAdmissionAuthority = [r = roster] { r->forget(); };
        dbFeatures.unbindClinicalMediaFilingIntentDrainer = [this] { mediaWork.unbindFilingIntentDrainer(); };
        dbFeatures.reconcileConsentPdfFilingIntents = [this] { mediaWork.reconcileConsentPdfs(); };
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        (void)LocalDbComposition::install(*service, roster, mediaWork);
        service->init();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        if (fresh) {
            TenantBindingRecord record;
            record.clinicCode = clinicCode;
            record.tenantNamespace = tenantNamespace;
            record.mediaStorageKeys = QStringLiteral("[\"") + clinicCode + QStringLiteral("\"]");
            service->tenantBindingRecords().write(record);
            service->saveSetting(QStringLiteral("local_data_tenant_namespace"), tenantNamespace);
            (void)service->getDeviceId();
        }
    }
    ~RestoreTestClinic()
    {
        QThreadPool::globalInstance()->waitForDone();
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
    }
    RestoreTestClinic(const RestoreTestClinic&) = delete;
    RestoreTestClinic& operator=(const RestoreTestClinic&) = delete;

    QString livePath() const { return folder + QStringLiteral("/support/clinic_local.db"); }
    LocalDbService& db() { return *service; }
    void addPatients(int from, int count, const QString& note = QString())
    {
        for (int i = from; i < from + count; ++i) {
            SyncStoredRow fields;
            fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-%1").arg(i)));
            fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Lakshmi Narayanan %1").arg(i)));
            if (!note.isEmpty())
                fields.insert(QStringLiteral("address"), SyncStoredValue(note));
            service->patients().upsertPatient(fields);
        }
    }
    qint64 count(const QString& sql) { return service->database()->queryValue(sql).toInteger(); }
    SecureBuffer key() { return service->getOrCreateDbKey(false).key; }
    // A passphrase backup of the clinic as it is now.
    ClinicBackupReport backupTo(const QString& destination)
    {
        SecureBuffer k = key();
        return ClinicBackupService::exportClinic(destination, *factory, k.view(), livePath(), kPassphrase);
    }
    QStringList dump() { return clinicTableDump(*service->database(), kDrawnSettings); }
    QString dataRoot() const { return folder + QStringLiteral("/support"); }

    // A media file written as the clinic writes it, under the clinic's storage key.
    QString writeMedia(const QString& patient, const QString& fileName, const QString& kind, const QByteArray& bytes)
    {
        const QString rel = service->storagePaths().generateRelativePath(fileName, patient, kind);
        ClinicalMediaStore::writeFile(service->toLocalPath(rel), rel, bytes);
        return rel;
    }
    // setPhoto and addDocument write their rows past the stores, as a row of an earlier build
    // stands in the file: the sync set-up the open started is let finish first, since it refuses
    // (rightly) a change it cannot account for.
    QString setPhoto(const QString& patient, const QByteArray& bytes)
    {
        service->waitForSyncStateBootstrap();
        const QString rel = writeMedia(patient, patient + QStringLiteral(".jpg"), QStringLiteral("images"), bytes);
        service->database()->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = ?"),
                                     {rel, patient});
        return rel;
    }
    QString addDocument(const QString& patient, const QString& id, const QString& docType, const QByteArray& bytes)
    {
        service->waitForSyncStateBootstrap();
        const QString rel = writeMedia(patient, id + QStringLiteral(".pdf"), QStringLiteral("documents"), bytes);
        service->database()->execute(
            QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, media_content_hash, file_name, doc_type, "
                           "created_at) VALUES (?, ?, ?, ?, ?, ?, '2018-01-05T10:00:00.000Z')"),
            {id, patient, rel, sha256Hex(bytes), id + QStringLiteral(".pdf"), docType});
        return rel;
    }
    // Every media file under the data root (plaintext SHA-256 by its place on disk, opened under
    // its stored path: the clinic id's folder holds the clinic code's key); the journal's own
    // folders and the database files left out.
    std::map<QString, QString> mediaSet()
    {
        std::map<QString, QString> out;
        const QString root = dataRoot();
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString rel = QDir(root).relativeFilePath(file);
            if (rel.startsWith(QLatin1Char('.')) || rel.startsWith(QLatin1String("clinic_local.db")) || !rel.contains(u'/'))
                continue;
            out[rel] = plainHash(file, service->storagePaths().storedFormOf(rel));
        }
        return out;
    }
    // A full backup archive (database and the media its records name) of the clinic as it is now.
    using MediaSet = QList<ClinicalMediaBackupDescriptor>;
    ClinicFullBackupExportReport exportArchive(const QString& destination, std::function<MediaSet(MediaSet)> adjust = {})
    {
        SecureBuffer k = key();
        const QString live = livePath();
        ClinicFullBackupExporter::Inputs in;
        in.checkCurrent = [] {};
        in.destination = destination;
        in.factory = factory.get();
        in.passphrase = kPassphrase;
        in.workRoot = QFileInfo(live).absolutePath();
        in.storageKey = service->storagePaths().currentStorageKey();
        in.tenantNamespace = tenantNamespace;
        in.adjustMedia = std::move(adjust);
        in.exportSnapshot = [&](const QString& path) {
            return ClinicBackupService::exportClinic(path, *factory, k.view(), live, kPassphrase);
        };
        in.openMedia = [this](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
            std::shared_ptr<ClinicalMediaReadStream> stream =
                ClinicalMediaStore::readProvisionalBackupStream(service->toLocalPath(rel), rel, qint64(1) << 40);
            return [stream]() -> std::optional<QByteArray> {
                std::optional<SecureBuffer> chunk = stream->next();
                if (!chunk)
                    return std::nullopt;
                return chunk->toByteArray();
            };
        };
        return ClinicFullBackupExporter::exportArchive(in);
    }

    QString folder;
    QString tenantNamespace;
    AppEventBus bus;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<SyncAdmissionRoster> roster;
    ClinicalMediaFilingServices::DatabaseWork mediaWork;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
};

}  // namespace restoretest
