/*
 * Sets up a working clinic database in a device folder through LocalDbService, and gives tests
 * short calls to fill it and read it back. The constructor does the whole setup, from paths and
 * key storage to the tenant binding, so a test can book at once. The id that patient() returns
 * goes into book(), and row() then reads the stored appointment. The clock is shared with the
 * test, so moving it there moves it for the service too.
 */
#pragma once

// A clinic database of the database service's own kind (encrypted, schema of this build) with
// the clock set by hand, for the queue, booking and reschedule screens' tests. Several can be
// opened side by side (two devices of one clinic).

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

// Screens under test hold a plain pointer to db, so the clinic must outlive them and their
// background reads.
class OpdQueueTestClinic {
public:
    // folder: the device's own folder (a temporary one when empty); secure: where the database
    // key is kept (in memory when null), so that a later start opens the same database.
    explicit OpdQueueTestClinic(std::shared_ptr<SettableClock> clock, const QString& folder = QString(),
                                std::shared_ptr<SecureStorage> secure = nullptr)
        : _clock(std::move(clock)), _folder(folder)
    {
        // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor
        // does not allow that.
        EXPECT_TRUE(_dir.isValid());
        ClinicalDataRoot::Options roots;
        const QString base = path();
        // The path is captured by value, since these functions may be called after the constructor
        // has ended.
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure ? std::move(secure) : std::make_shared<InMemorySecureStorage>();
        deps.preferences = std::make_shared<Preferences>(base + QStringLiteral("/prefs.ini"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        // The factory is made once, when the lambda is created; each call hands out that same one.
        deps.factoryProvider = [f = std::make_shared<DatabaseFactory>()] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        deps.clock = _clock;
        db = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        db->init();
        TenantBindingRecord binding;
        binding.clinicCode = QStringLiteral("CLINIC7");
        binding.tenantNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        db->tenantBindingRecords().write(binding);
        // The same namespace as in the binding above; change the two together.
        db->saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
        (void)db->getDeviceId();
    }
    ~OpdQueueTestClinic()
    {
        // Closes the files while the folder still exists: _dir is declared after db, so it is
        // destroyed, and its folder removed, before db is.
        if (db && db->database())
            db->database()->close();
    }

    QString patient(const QString& name, const QString& phone = QString())
    {
        return db->patients().createPatient({{QStringLiteral("patient_name"), name}, {QStringLiteral("mobile_number"), phone}});
    }
    void book(const QString& id, const QString& patientNumber, QDate day, int hour, int minute = 0, const QString& name = QString())
    {
        AppointmentRecords::NewAppointment a;
        a.id = id;
        a.patientId = patientNumber;
        a.patientName = name;
        a.date = ClinicDateTime::local(day.year(), day.month(), day.day(), hour, minute);
        // Padded to two digits: hour 9 and minute 5 give "09:05".
        a.appointmentTime = QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(minute, 2, 10, QLatin1Char('0'));
        const auto binding = db->records().captureBinding();
        // A failed ASSERT leaves only book(); the calling test runs on without the appointment.
        ASSERT_TRUE(binding.has_value());
        db->records().appointments().insertAppointment(a, *binding);
    }
    AppointmentRecords& appointments() { return db->records().appointments(); }
    // An unknown id gives an empty object, not a failure.
    JsonObject row(const QString& id) { return appointments().getAppointment(id).value_or(JsonObject()); }
    QString path() const { return _folder.isEmpty() ? _dir.path() : _folder; }

    // Declared before db so that it is built first and outlives the service that uses its
    // features.
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> db;

private:
    QTemporaryDir _dir;
    std::shared_ptr<SettableClock> _clock;
    QString _folder;
};
