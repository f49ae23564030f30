/*
 * Gives visit tests up to two devices that share a clock and a factory but have separate databases
 * and buses. VisitStoreTest makes device a in SetUp and the second one on first request; book()
 * writes through a device's own binding. VisitDevice collects bus events as they arrive, and
 * drainEvents() hands them over and starts afresh.
 */
#pragma once

#include "../patients/patient_store_fixture.h"
#include "services/visits/appointment_records.h"
#include "services/visits/visit_note_records.h"
#include "services/visits/visit_row_sql.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QDir>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace visittest {

using patienttest::Device;

// One device's visit stores over the patient fixture's database, a read binding that a test
// can turn stale (outside or inside the transaction), and the bus events the stores emitted.
struct VisitDevice {
    VisitDevice(DatabaseFactory& factory, const QString& folder, const QString& deviceId,
                std::shared_ptr<SettableClock> clock)
        : device(factory, folder, deviceId, std::move(clock)),
          appointments(device.context, &device.records->reader()),
          notes(device.context)
    {
        // The callback writes into this object, so the subscription is cancelled in the destructor
        // before the members go.
        sub = device.bus.stream([this](const AppEvent& e) { events.append(e.type); });
    }
    ~VisitDevice() { sub.cancel(); }

    // Each call reads the flags when the store checks them, not when the binding is made. A test
    // can therefore clear current or currentInside after taking one. The binding must not outlive
    // the device.
    LocalWriteBinding binding()
    {
        return LocalWriteBinding{device.db, [this] { return current.load(); },
                                 [this](Database&) { return currentInside.load(); }};
    }
    QStringList drainEvents()
    {
        // Runs the Qt event loop several times, so that deliveries queued by earlier ones can
        // arrive too before the list is taken.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QStringList out = events;
        events.clear();
        return out;
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return device.count(sql, args); }
    // Counts the queued upserts for sync. These are separate from the bus events and are not
    // cleared by drainEvents().
    qint64 appointmentEvents() { return device.outbox(QStringLiteral("appointment"), QStringLiteral("upsert")); }
    JsonObject row(const QString& id) { return VisitRowSql::readJson(*device.db, id); }
    // A live row as stored by another build (no sync event).
    void insertRaw(const QString& id, const QString& date, const QString& patientId = QStringLiteral("P1-T"),
                   qint64 token = 0)
    {
        device.db->execute(QStringLiteral("INSERT INTO appointments (id, patient_id, appointment_date, token_number, "
                                          "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)"),
                           {id, patientId, date, token, QStringLiteral("2024-01-01T00:00:00.000Z"),
                            QStringLiteral("2024-01-01T00:00:00.000Z")});
    }

    // Comes first because both stores are built from its context, and members are initialised in
    // the order they are declared.
    Device device;
    AppointmentRecords appointments;
    VisitNoteRecords notes;
    std::atomic<bool> current{true};
    std::atomic<bool> currentInside{true};
    QStringList events;
    AppEventSubscription sub;
};

class VisitStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->setLocal(2024, 5, 29, 10, 0);  // a Wednesday
        a = std::make_unique<VisitDevice>(factory, dir.path(), QStringLiteral("dev-a1"), clock);
    }
    void TearDown() override
    {
        // Closes both databases while the factory and the temporary folder still exist.
        b.reset();
        a.reset();
    }
    VisitDevice& second()
    {
        if (!b) {
            // The second database gets its own subfolder, made only when a test asks for it. Later
            // calls return the same device.
            QDir(dir.path()).mkdir(QStringLiteral("b"));
            b = std::make_unique<VisitDevice>(factory, dir.path() + QStringLiteral("/b"), QStringLiteral("dev-b2"), clock);
        }
        return *b;
    }
    AppointmentRecords::NewAppointment booking(const QString& id, const ClinicDateTime& date,
                                               const QString& patient = QStringLiteral("P1-T"))
    {
        AppointmentRecords::NewAppointment n;
        n.id = id;
        n.date = date;
        n.patientId = patient;
        n.patientName = QStringLiteral("Asha Rao");
        n.patientMobile = QStringLiteral("+919876543210");
        return n;
    }
    void book(VisitDevice& d, const QString& id, const ClinicDateTime& date, const QString& patient = QStringLiteral("P1-T"))
    {
        d.appointments.insertAppointment(booking(id, date, patient), d.binding());
    }

    // Declared first and so destroyed last, after whatever keeps files in it.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<VisitDevice> a;
    std::unique_ptr<VisitDevice> b;
};

}  // namespace visittest
