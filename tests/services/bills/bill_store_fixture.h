/*
 * Builds a clinic device for bill tests: a database file, its sync event store, an event bus and a
 * BillStore joined by callbacks. A bill write runs inside a batch of the event store, and the
 * receipt for a payment change goes into the same database through recordReceipt. BillStoreTest
 * owns the folder, factory, clock and one Device, and installs the process-wide age canonicalizer
 * around each test. EventLog collects what reaches the bus once the Qt event loop has run.
 */
#pragma once

#include "models/payload_age_canonicalizer.h"
#include "services/app_event_bus.h"
#include "services/bills/bill_store.h"
#include "services/sync/sync_db_fixture.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace billtest {

// Given both to the database when it is opened and to its event store, so the two agree on the
// tenant.
inline const QString kTenant = QStringLiteral("clinic-tenant-7f3a");

// The sync contract's canonical age, as the program installs it.
struct ContractAge : PayloadAgeCanonicalizer {
    JsonValue canonicalAge(const JsonValue& value) const override
    {
        return SyncPayloadContracts::canonicalAge(SyncStoredValue(value));
    }
};

// The receipts table of the privileged-action guard, as its installer creates it.
inline void installReceipts(Database& db)
{
    // The primary key lets one bill have many receipts but makes a repeated number within a
    // session fail. Tests use that to force a failed save.
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS privileged_action_receipts (session_id TEXT NOT NULL, sequence INTEGER NOT NULL, "
        "kind TEXT NOT NULL, target_type TEXT NOT NULL, target_id TEXT NOT NULL, post_mutation_digest TEXT NOT NULL, "
        "sealed_at_utc TEXT NOT NULL, receipt TEXT NOT NULL, PRIMARY KEY (session_id, sequence))"));
}

// Passed to BillStore as its way of recording receipts. The values are bound by position, so their
// order has to follow the columns of installReceipts.
inline void recordReceipt(Database& tx, const BillStatusReceipt& r)
{
    tx.execute(QStringLiteral("INSERT INTO privileged_action_receipts VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
               {r.sessionId, qint64(r.sequence), r.kind, r.targetType, r.targetId, r.postMutationDigest, r.sealedAtUtc,
                r.receipt});
}

// With the defaults, two receipts for one database collide on session-a and 1; pass another
// sequence or session for the second.
inline BillStatusReceipt receiptFor(const QString& billId, const QString& status, std::int64_t sequence = 1,
                                    const QString& session = QStringLiteral("session-a"))
{
    BillStatusReceipt r;
    r.sessionId = session;
    r.sequence = sequence;
    r.targetId = billId;
    // The digest covers the bill id and the status, so a receipt made for "Paid" does not fit a
    // change to "Pending".
    r.postMutationDigest = BillStatusReceipt::digestTextFor(billId, status);
    r.sealedAtUtc = QStringLiteral("2024-05-29T10:00:00.000Z");
    r.receipt = QStringLiteral("mac");
    return r;
}

// The options of an encrypted clinic file, as the program opens it (a raw 256-bit key).
inline DatabaseOpenOptions encryptedOptions()
{
    // Everything but the key is as in the plain options, so a test can run the same steps on both
    // kinds of file.
    DatabaseOpenOptions o = local_db_test::plainOptions();
    o.key = SecureBuffer(QByteArrayView("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'"));
    return o;
}

// One device: a clinic database with the full schema and the receipts table, its event store,
// a settable clock and a bus of its own, and the bill store over them.
struct Device {
    // The file name is fixed, so two devices need separate folders. The callbacks below keep this
    // object's address, so a Device has to stay where it was built.
    Device(DatabaseFactory& factory, const QString& folder, std::shared_ptr<SettableClock> clockIn,
           DatabaseOpenOptions options = local_db_test::plainOptions())
        : clock(std::move(clockIn))
    {
        db = syncdb::openClinic(factory, folder + QStringLiteral("/clinic_local.db"), kTenant, std::move(options));
        installReceipts(*db);
        events = std::make_shared<SyncEventStore>(db, QStringLiteral("dev-a1"), kTenant, clock);
        LocalRecordContext ctx;
        // Reads the flag on each call. The database itself stays open, so count() still works
        // after a test has set open to false.
        ctx.database = [this]() -> std::shared_ptr<Database> { return open ? db : nullptr; };
        ctx.runLocalBatch = [this](const std::function<void(SyncMutationBatch&)>& body) {
            // The event store's batch returns a value and a local batch has none, so a 0 is
            // returned and ignored.
            events->commitBatchWithEvents<int>([&](SyncMutationBatch& batch) {
                body(batch);
                return 0;
            });
        };
        ctx.localEventStore = [this] { return events; };
        ctx.bus = &bus;
        ctx.clock = clock;
        bills = std::make_unique<BillStore>(ctx, recordReceipt);
    }
    // The store goes first because its callbacks reach into this object. The database is closed
    // explicitly, since the event store still holds a reference to it at this point.
    ~Device()
    {
        bills.reset();
        if (db)
            db->close();
    }

    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db->queryValue(sql, args).toInteger(); }
    // Counts the bill events queued for sending; a write that was rolled back must leave this
    // unchanged.
    qint64 billEvents() { return count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'bill'")); }

    std::shared_ptr<SettableClock> clock;
    std::shared_ptr<Database> db;
    std::shared_ptr<SyncEventStore> events;
    AppEventBus bus;
    std::unique_ptr<BillStore> bills;
    bool open = true;
};

class BillStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        PayloadAgeCanonicalizer::install(std::make_shared<ContractAge>());
        // Set before the device is made, so whatever reads the clock while it is being built
        // already gets the test's day. In UTC the time is 16:26:40.
        clock->set(Instant::fromMillis(1'717'000'000'123));  // 2024-05-29
        device = std::make_unique<Device>(factory, dir.path(), clock);
    }
    void TearDown() override
    {
        // Closes the database before the canonicalizer is removed and before the temporary folder
        // is deleted with the fixture.
        device.reset();
        PayloadAgeCanonicalizer::install(nullptr);
    }

    BillStore& bills() { return *device->bills; }

    // A bill map as the billing form's model writes it.
    static JsonObject bill(const QString& id, double amount = 500.0, const QString& date = QStringLiteral("2024-05-29T15:40:12.000"))
    {
        // Invoice and transaction numbers follow from the id: "b1" gives INV-b1 and TXN-b1. The
        // services are JSON held as text, and they stay at 500.0 even when another amount is
        // passed.
        return JsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("invoiceNo"), QStringLiteral("INV-") + id},
            {QStringLiteral("transactionId"), QStringLiteral("TXN-") + id},
            {QStringLiteral("patientId"), QStringLiteral("P1001")},
            {QStringLiteral("patientName"), QStringLiteral("Asha Verma")},
            {QStringLiteral("patientPhone"), QStringLiteral("9876543210")},
            {QStringLiteral("patientAge"), QStringLiteral("34")},
            {QStringLiteral("patientGender"), QStringLiteral("Female")},
            {QStringLiteral("patientAddress"), QStringLiteral("12 MG Road")},
            {QStringLiteral("amount"), amount},
            {QStringLiteral("description"), QStringLiteral("Consultation")},
            {QStringLiteral("type"), 1},
            {QStringLiteral("date"), date},
            {QStringLiteral("isSeen"), false},
            {QStringLiteral("paymentMode"), QStringLiteral("Cash")},
            {QStringLiteral("status"), QStringLiteral("Pending")},
            {QStringLiteral("consultingDoctor"), QStringLiteral("Dr. Rao")},
            {QStringLiteral("referredBy"), QString()},
            {QStringLiteral("createdBy"), QStringLiteral("Front desk")},
            {QStringLiteral("services"), QStringLiteral("{\"Consultation\":500.0}")},
        };
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<Device> device;
};

// Events of these types that reach the bus, in order, once the queue has run.
struct EventLog {
    EventLog(AppEventBus& bus, const QStringList& types)
        : sub(bus.onAny(types, [this](const AppEvent& e) { seen.append(e.type + u':' + e.payload.value(QStringLiteral("id")).toString()); }))
    {
    }
    // Returns everything seen since construction, as "type:id" entries; the list is not cleared
    // between calls. The second pass delivers events that handlers posted during the first.
    QStringList drain()
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        return seen;
    }
    QStringList seen;
    // Declared after seen, so the subscription ends before the list it appends to is destroyed.
    AppEventSubscription sub;
};

}  // namespace billtest
