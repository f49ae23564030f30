#include "sync_outbox_test_support.h"

#include "services/sync/sync_drive_outbox.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/sync/sync_full_outbox_seed.h"

#include <gtest/gtest.h>

using namespace outboxtest;

namespace {

QStringList pendingIds(Device& d)
{
    QStringList ids;
    for (const SqlRow& r : SyncDriveOutbox::pending(*d.db, 100'000))
        ids << r.value("id").toText();
    return ids;
}

void later(Device& d, std::int64_t seconds)
{
    d.clock->set(Instant::fromMicros(d.clock->now().micros() + seconds * 1'000'000));
}

// Two devices write, a third joins two days later. Reconciliation pages travel through the peer
// batch codec and are applied by the receiver's engine; the outbox goes through pending,
// uploaded, the watermark, the 24-hour cleaning and a re-seed for a new Drive namespace.
TEST(SyncOutboxEndToEnd, ALateDeviceReceivesEveryRecordAndTheOutboxReseedsWhatANewNamespaceNeeds)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    Device a(factory, dir.filePath("a.db"), "dev-a");
    Device b(factory, dir.filePath("b.db"), "dev-b");

    // A commits; every event is pending for Drive.
    for (int i = 1; i <= 40; ++i) {
        later(a, 1);
        a.commit(T::patient, QStringLiteral("P%1-7K3M9QXD").arg(i), patientPayload(QStringLiteral("P%1-7K3M9QXD").arg(i), "Ananya"));
    }
    for (int i = 1; i <= 10; ++i) {
        later(a, 1);
        a.commit(T::bill, QStringLiteral("B-%1").arg(i), billPayload(QStringLiteral("B-%1").arg(i), "P1-7K3M9QXD", 100.0 * i));
    }
    later(a, 1);
    a.commit(T::sharedSetting, "template_greeting", settingPayload("template_greeting", "Namaste"));
    later(a, 1);
    a.commit(T::sharedSetting, "template_recall", settingPayload("template_recall", "Come back"));
    later(a, 1);
    a.commit(T::patient, "P2-7K3M9QXD", patientPayload("P2-7K3M9QXD", "Kiran"));  // an edit
    later(a, 1);
    a.remove(T::sharedSetting, "template_recall");
    later(a, 1);
    a.remove(T::bill, "B-3");
    EXPECT_EQ(SyncDriveOutbox::countWithStatus(*a.db, SyncDriveOutbox::kPending), 55);

    // Drive flush: everything pending goes up and reaches the watermark.
    SyncDriveOutbox::markUploaded(*a.db, pendingIds(a), a.clock->now(), kTenant);
    EXPECT_EQ(SyncDriveOutbox::countWithStatus(*a.db, SyncDriveOutbox::kPending), 0);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_drive_watermark"), 52);

    // B joins and is reconciled from A: B's tables equal A's.
    auto report = reconcile(a, b);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(report.exactEnvelopeUnavailable, 0);
    EXPECT_EQ(difference(*b.db, *a.db).toStdString(), "");

    // B writes too, and A learns it by reconciliation from B.
    later(b, 100);
    b.commit(T::patient, "P41-QXD7K3M9", patientPayload("P41-QXD7K3M9", "Meera"));
    later(b, 1);
    b.commit(T::patient, "P5-7K3M9QXD", patientPayload("P5-7K3M9QXD", "Rahul"));
    later(b, 1);
    b.commit(T::sharedSetting, "template_greeting", settingPayload("template_greeting", "Namaskar"));
    report = reconcile(b, a);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(difference(*a.db, *b.db).toStdString(), "");

    // Two days pass on A; the daily cleaning runs.
    later(a, 2 * 86'400);
    const qint64 before = a.count("SELECT COUNT(*) FROM drive_outbox");
    const int cleaned = SyncDriveOutbox::cleanUploaded(*a.db, a.clock->now());
    // Superseded and older than a day: the first events of P2, P5, template_greeting,
    // template_recall and B-3. Every entity's latest event stays.
    EXPECT_EQ(cleaned, 5);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM drive_outbox"), before - 5);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM sync_entity_state s LEFT JOIN drive_outbox o ON o.id = s.last_event_id "
                      "WHERE o.id IS NULL"),
              0);

    // C joins after the retention window and still receives every record, whoever wrote it.
    Device c(factory, dir.filePath("c.db"), "dev-c");
    Wire wire;
    report = reconcile(a, c, std::nullopt, &wire);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(report.exactEnvelopeUnavailable, 0);
    EXPECT_EQ(wire.events.size(), 53);
    EXPECT_EQ(difference(*c.db, *a.db).toStdString(), "");
    EXPECT_EQ(c.count("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL"), 41);

    // A new Drive namespace: the watermark is forgotten and the full seed re-queues the latest
    // event of every entity, B's included; after the flush a second seed has nothing to do.
    SyncDriveWatermark::forget(*a.db);
    const SyncFullSeedReport seed = SyncFullOutboxSeed::run(*a.db, {kTenant});
    EXPECT_TRUE(seed.isComplete());
    EXPECT_EQ(seed.enqueued, (QMap<QString, std::int64_t>{{"patient", 41}, {"bill", 10}, {"setting", 2}}));
    const QStringList requeued = pendingIds(a);
    EXPECT_EQ(requeued.size(), 53);
    SyncDriveOutbox::markUploaded(*a.db, requeued, a.clock->now(), kTenant);
    const SyncFullSeedReport again = SyncFullOutboxSeed::run(*a.db, {kTenant});
    EXPECT_TRUE(again.enqueued.isEmpty());
    EXPECT_TRUE(again.isComplete());
}

// On the LAN a device offers only the events it wrote itself. The older edit of its own that a
// merged patient's field is at is offered too, though another device's newer edit is the
// record's last event: a device that joins later and reconciles with each ends with both.
TEST(SyncOutboxEndToEnd, ReconciliationOffersTheOwnEditAMergedFieldIsAt)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    Device a(factory, dir.filePath("a.db"), "dev-a");
    Device b(factory, dir.filePath("b.db"), "dev-b");
    Device late(factory, dir.filePath("late.db"), "dev-d");
    const auto edited = [](std::initializer_list<JsonObject::Member> changes) {
        JsonObject p = patientPayload("P1-QXD7K3M9", "Ananya");
        for (const auto& [k, v] : changes)
            p.insert(k, v);
        return p;
    };
    ASSERT_EQ(b.apply(a.commit(T::patient, "P1-QXD7K3M9", edited({}))).outcome(), SyncApplyOutcome::applied);
    later(a, 10);
    a.commit(T::patient, "P1-QXD7K3M9", edited({{"mobile_number", "9000000001"}}));
    later(b, 20);
    const SyncEventRecord city = b.commit(T::patient, "P1-QXD7K3M9", edited({{"city", "Nashik"}}));
    ASSERT_EQ(a.apply(city).outcome(), SyncApplyOutcome::applied);  // dev-a: its mobile number, dev-b's city

    const auto reconcileOwn = [&](Device& from, Device& to) {
        Wire wire;
        auto source = std::make_shared<SqliteSyncReconciliationSource>(from.db, kTenant, std::nullopt, from.deviceId);
        SyncPeerReconciler reconciler(source, [] { return true; }, [&](const JsonObject& m) { return wire.receive(m); });
        EXPECT_EQ(reconciler.reconcile().status, SyncPeerReconciliationStatus::complete);
        for (const SyncEventRecord& e : wire.events)
            EXPECT_NE(to.apply(e).outcome(), SyncApplyOutcome::quarantined);
        return wire.events.size();
    };
    EXPECT_EQ(reconcileOwn(b, late), 1);  // its city edit, the record's last event
    EXPECT_EQ(reconcileOwn(a, late), 1);  // its mobile edit, outside that last event
    EXPECT_EQ(reconcileOwn(a, b), 1);
    const QString row = QStringLiteral("SELECT mobile_number || '|' || city FROM patients WHERE patient_number = 'P1-QXD7K3M9'");
    for (Device* d : {&a, &b, &late})
        EXPECT_EQ(d->db->queryValue(row).toText(), u"919000000001|Nashik") << d->deviceId.toStdString();
}

}  // namespace
