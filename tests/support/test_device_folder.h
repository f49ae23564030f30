#pragma once

// A clinic database kept in a device folder across processes: the secrets in a file of the
// folder (tests only: in the clear), the database and media under it. For tests that kill a
// child process and open the same clinic again.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/test_file_secure_storage.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <memory>

// One start of the clinic database in `folder`; the first start binds the clinic, registers a
// device and the patient "P-1".
class TestDeviceClinic {
public:
    explicit TestDeviceClinic(const QString& folder)
    {
        LocalDbService::Dependencies deps;
        deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        auto factory = std::make_shared<DatabaseFactory>();
        deps.factoryProvider = [factory] { return factory; };
        deps.schema = LocalDbSchemaAdapter::create();
        deps.eventBus = &bus;
        const bool fresh = !QFileInfo::exists(folder + QStringLiteral("/support/clinic_local.db"));
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        if (fresh) {
            TenantBindingRecord record;
            record.clinicCode = QStringLiteral("CLINIC7");
            record.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
            record.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
            service->tenantBindingRecords().write(record);
            service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *record.tenantNamespace);
            (void)service->getDeviceId();
            SyncStoredRow fields;
            fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-1")));
            fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Asha Rao")));
            service->patients().upsertPatient(fields);
        }
    }
    ~TestDeviceClinic()
    {
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
    }

    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
};
