#pragma once

// One device's encrypted clinic database with the program's real schema, bound to a clinic
// (tenant binding and media storage key) and with the sealed media store over it: the set-up of
// tests that drive patient records through the database service.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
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
#include "support/in_memory_secure_storage.h"

#include <QTemporaryDir>
#include <functional>
#include <memory>

struct PatientClinicDatabase {
    // olderVersionRows, when given, writes into the freshly opened database what an older version
    // of the program left there, before the clinic is bound and the one-time sync set-up reads
    // the tables: the state of an upgraded clinic.
    explicit PatientClinicDatabase(const std::function<void(Database&)>& olderVersionRows = {})
    {
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        service->init();
        if (olderVersionRows)
            olderVersionRows(*service->database());
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), *binding.tenantNamespace);
        (void)service->getDeviceId();
    }
    ~PatientClinicDatabase()
    {
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
        service.reset();
    }
    PatientClinicDatabase(const PatientClinicDatabase&) = delete;
    PatientClinicDatabase& operator=(const PatientClinicDatabase&) = delete;

    LocalDbService& db() { return *service; }
    bool addPatient(const QString& number, const QString& name)
    {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
        return service->patients().upsertPatient(fields);
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {})
    {
        return service->database()->queryValue(sql, args).toInteger();
    }

    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
};
