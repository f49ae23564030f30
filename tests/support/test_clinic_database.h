#pragma once

// A clinic database as the program opens it (encrypted, tenant-bound, with a device id), in a
// temporary folder, with the sealed media store bound to it and a settable clock: the program's
// composition over this device's platform parts (in-memory secure storage, software device keys,
// no hosted registry, no desktop browser or save dialog), opened by the start-up's database
// step. For tests of the record families and screens that write documents and settings.

#include "app/compose.h"
#include "app/registry_runtime_wiring.h"
#include "platform/preferences.h"
#include "runtime/state_error.h"
#include "services/clinical_file_save_dialog.h"
#include "services/registry/external_url_launcher.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"

#include <QTemporaryDir>
#include <memory>

class TestClinicDatabase {
public:
    // No desktop: a save nobody placed fails as it does without a dialog, and links open nowhere.
    class NoSaveDialog final : public ClinicalFileSaveDialog {
    public:
        std::optional<QString> pickSavePath(const QString&, const QString&, FileType, const QStringList&,
                                            const QByteArray*) override
        {
            throw StateError(QStringLiteral("save_dialog_unavailable"));
        }
    };
    class NoBrowser final : public ExternalUrlLauncher {
    public:
        bool openExternal(const QUrl&) override { return false; }
    };

    TestClinicDatabase()
    {
        clock->setLocal(2028, 1, 31, 10, 0);
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        Platform platform;
        platform.database.preferences = prefs;
        platform.database.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        platform.database.factoryProvider = [f = factory] { return f; };
        platform.database.schema = LocalDbSchemaAdapter::create();
        platform.database.clock = clock;
        platform.secureStorage = secure;
        platform.deviceKeys = std::make_shared<SoftwareDeviceKeyGateway>(crypto, SerializedSecureStorage(secure));
        platform.registry = SupabaseConfig{};
        platform.registryHolders = &holders;
        platform.browser = std::make_shared<NoBrowser>();
        platform.fileSaveDialog = std::make_shared<NoSaveDialog>();
        platform.clock = clock.get();
        services = compose(platform);
        service = services->sharedDatabase();
        services->initializers().database();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
        (void)service->getDeviceId();
    }
    ~TestClinicDatabase()
    {
        services->stop(nullptr);
        services->releaseProcessPorts();
        // The database's own post-commit work ends while the services its hooks reach (the LAN
        // facade, the transport authorization) are still there.
        service->syncLifecycle().stopActivation();
        services.reset();
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
        service.reset();
    }
    TestClinicDatabase(const TestClinicDatabase&) = delete;
    TestClinicDatabase& operator=(const TestClinicDatabase&) = delete;

    LocalDbService& db() { return *service; }
    // The composition's lab, certificate and consent services over this database.
    const ClinicalDocumentScreensEnvironment& documents() const { return services->documents(); }
    // The composition's staff roster.
    ClinicUserStore& staff() const { return services->staff(); }

    void addPatient(const QString& number, const QString& name)
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        fields.insert(QStringLiteral("gender"), SyncStoredValue(QStringLiteral("Female")));
        service->patients().upsertPatient(fields);
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {})
    {
        return service->database()->queryValue(sql, args).toInteger();
    }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    PointyCastleProtocolV2Crypto crypto;
    RegistryRuntimeHolders holders;
    // The composition's database service, kept until the teardown has closed it.
    std::shared_ptr<LocalDbService> service;
    std::unique_ptr<ClinicServices> services;
};
