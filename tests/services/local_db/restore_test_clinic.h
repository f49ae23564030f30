#pragma once

// One device's clinic in a folder (secrets in a file, so that a child process and the parent
// open the same clinic), composed as the program composes it (the open settles a restore
// journal), bound to a clinic, with helpers to add patients and take a ".hvdb" backup.

#include "local_db_composition.h"
#include "platform/preferences.h"
#include "services/app_event_bus.h"
#include "services/backup/clinic_backup_service.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_records.h"
#include "services/registry/supabase_config.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/clinic_table_dump.h"
#include "support/test_file_secure_storage.h"

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <memory>

namespace restoretest {

inline const QString kNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
inline const QString kPassphrase = QStringLiteral("monsoon clinic ledger 2024");
// Values each process draws for itself after a restore, left out of state comparisons.
inline const QStringList kDrawnSettings{QStringLiteral("patient_origin_tag")};

class RestoreTestClinic {
public:
    explicit RestoreTestClinic(const QString& folder) : folder(folder)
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
        service = std::make_unique<LocalDbService>(std::move(deps));
        roster = LocalDbComposition::install(*service, SupabaseConfig{});
        service->init();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        if (fresh) {
            TenantBindingRecord record;
            record.clinicCode = QStringLiteral("CLINIC7");
            record.tenantNamespace = kNamespace;
            record.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
            service->tenantBindingRecords().write(record);
            service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kNamespace);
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
    SecureBuffer key() { return service->_getOrCreateDbKey(false).key; }
    // A passphrase backup of the clinic as it is now.
    ClinicBackupReport backupTo(const QString& destination)
    {
        SecureBuffer k = key();
        return ClinicBackupService::exportClinic(destination, *factory, k.view(), livePath(), kPassphrase);
    }
    QStringList dump() { return clinicTableDump(*service->database(), kDrawnSettings); }

    QString folder;
    AppEventBus bus;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<SyncAdmissionRoster> roster;
    std::unique_ptr<LocalDbService> service;
};

}  // namespace restoretest
