/*
 * Runs reconciliation passes over devices that each have their own database in a temporary
 * directory. A pass reads the sender's states page by page in event id order, sends the envelopes
 * in batches and closes with a status that carries the number of states whose envelope could not
 * be rebuilt. Wire records what was sent, so the tests can compare it with the returned report. An
 * interrupted pass sends no status. The last test adds the progress kept per peer, which limits a
 * later pass to the changes.
 */
#include "sync_outbox_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/sync/sync_peer_reconciliation_progress.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace outboxtest;

namespace {

class SyncPeerReconciliationTest : public ::testing::Test {
protected:
    // The returned reference stays valid when later devices are added: the vector holds pointers,
    // so its growth moves these and not the Device objects.
    Device& device(const QString& id)
    {
        devices.push_back(std::make_unique<Device>(factory, dir.filePath(id + QStringLiteral(".db")), id));
        return *devices.back();
    }
    // count shared-setting commits of small values, one second apart.
    void commitSettings(Device& d, int count, const QString& prefix = QStringLiteral("template_"))
    {
        for (int i = 0; i < count; ++i) {
            // The clock moves before each commit, so no two commits of a run share a time. The
            // value "v" written here is what a later test searches for when it alters a stored
            // payload.
            d.clock->set(Instant::fromMicros(d.clock->now().micros() + 1'000'000));
            d.commit(T::sharedSetting, prefix + QString::number(i), settingPayload(prefix + QString::number(i), "v"));
        }
    }

    // Declared before devices, so the devices are destroyed first and the directory is removed
    // after them.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::vector<std::unique_ptr<Device>> devices;
};

TEST_F(SyncPeerReconciliationTest, AHistoryGoesOutInPagesOfAHundredAndClosesWithItsStatus)
{
    Device& a = device("dev-a");
    Device& b = device("dev-b");
    commitSettings(a, 250);
    Wire wire;
    const auto report = reconcile(a, b, std::nullopt, &wire);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(report.exactEnvelopeUnavailable, 0);
    // 250 states at no more than 100 per batch make two full batches and a rest of 50.
    EXPECT_EQ(wire.batchSizes, (QList<int>{100, 100, 50}));
    ASSERT_TRUE(wire.status);
    EXPECT_EQ(*wire.status, std::make_pair(std::int64_t(0), QStringLiteral("complete")));
    // In event id order, every state once.
    QStringList ids;
    for (const SyncEventRecord& e : wire.events)
        ids << e.id();
    QStringList sorted = ids;
    // Comparing with a sorted copy proves the order. The set below then gives 250 distinct ids, as
    // many as the batches held, so none was sent twice.
    sorted.sort();
    EXPECT_EQ(ids, sorted);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 250);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM device_settings WHERE key LIKE 'template_%'"), 250);
}

TEST_F(SyncPeerReconciliationTest, EachUnrebuildableStateIsCountedOnceOverTheWholePass)
{
    Device& a = device("dev-a");
    Device& b = device("dev-b");
    commitSettings(a, 250);
    // A state without a last event, one whose outbox row is gone, and one whose payload was
    // altered after it was written, spread over the pages.
    a.db->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, "
                  "payload_hash, updated_at) VALUES ('setting', 'template_orphan', '1-0-dev-a', 0, NULL, NULL, 'x')");
    // Sorted as the pages are, so position 20 falls in the first hundred and position 230 in the
    // last fifty, which puts the two damaged states in different pages.
    const auto ids = a.db->query("SELECT last_event_id FROM sync_entity_state WHERE last_event_id IS NOT NULL ORDER BY "
                                 "last_event_id");
    const QString gone = ids.at(20).at(0).toText();
    const QString altered = ids.at(230).at(0).toText();
    a.db->execute("DROP TRIGGER IF EXISTS trg_drive_outbox_exact_fields_immutable");
    a.db->execute("DELETE FROM drive_outbox WHERE id = ?", {gone});
    // The edit leaves valid JSON of the same length, so only the content tells it apart from what
    // was committed. The trigger is dropped beforehand so that outbox rows can be changed by hand.
    a.db->execute("UPDATE drive_outbox SET payload = replace(payload, '\"v\"', '\"w\"') WHERE id = ?", {altered});
    Wire wire;
    const auto report = reconcile(a, b, std::nullopt, &wire);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::incomplete);
    // One orphan, one deleted row and one altered payload make 3. The orphan came on top of the
    // 250 settings, so 250 - 2 = 248 events go out.
    EXPECT_EQ(report.exactEnvelopeUnavailable, 3);
    ASSERT_TRUE(wire.status);
    EXPECT_EQ(*wire.status, std::make_pair(std::int64_t(3), QStringLiteral("peer_history_incomplete")));
    EXPECT_EQ(wire.events.size(), 248);
    for (const SyncEventRecord& e : wire.events)
        EXPECT_TRUE(e.id() != gone && e.id() != altered);
}

TEST_F(SyncPeerReconciliationTest, AStateWithoutALastEventMakesTheHistoryIncomplete)
{
    Device& a = device("dev-a");
    Device& b = device("dev-b");
    a.db->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, "
                  "payload_hash, updated_at) VALUES ('setting', 'template_x', '1-0-dev-a', 0, NULL, NULL, 'x')");
    Wire wire;
    const auto report = reconcile(a, b, std::nullopt, &wire);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::incomplete);
    EXPECT_EQ(report.exactEnvelopeUnavailable, 1);
    // With no envelope to send there is no batch; the count reaches the peer in the status alone.
    EXPECT_EQ(wire.batches, 0);
    EXPECT_EQ(*wire.status, std::make_pair(std::int64_t(1), QStringLiteral("peer_history_incomplete")));
}

// The tombstones a ratings clear (or a patient erasure) wrote name the barrier's event, which
// goes out once for the barrier and carries them: they are neither sent again nor unavailable.
TEST_F(SyncPeerReconciliationTest, TombstonesWrittenByABarrierTravelWithTheBarrier)
{
    Device& a = device("dev-a");
    Device& b = device("dev-b");
    // The commit supplies a real event; the rating tombstones are then written by hand with its id
    // and version, as if the clear had produced them.
    const auto clear = a.commit(T::sharedSetting, "ratings_cleared_at",
                                settingPayload("ratings_cleared_at", "2024-05-01T09:30:00.000Z"));
    for (const char* patient : {"P1-7K3M9QXD", "P2-7K3M9QXD"})
        a.db->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, "
                      "payload_hash, updated_at) VALUES ('rating', ?, ?, 1, ?, 'h', 'x')",
                      {QString::fromLatin1(patient), clear.version().encode(), clear.id()});
    Wire wire;
    auto report = reconcile(a, b, std::nullopt, &wire);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(wire.events.size(), 1);
    // A live state that names another entity's event is still unavailable.
    a.db->execute("UPDATE sync_entity_state SET is_tombstone = 0 WHERE entity_id = 'P2-7K3M9QXD'");
    // Only P2 is counted now: it names the clear's event but is no longer a tombstone. P1 still
    // travels with the barrier, so the count is 1 and not 2.
    report = reconcile(a, b);
    EXPECT_EQ(report.exactEnvelopeUnavailable, 1);
}

// A device that took a peer's erasure keeps the barrier as history; the patient's and its bill's
// tombstones name that barrier and go out with it, so the pass stays complete.
TEST_F(SyncPeerReconciliationTest, AnErasedPatientsTombstonesTravelWithItsBarrier)
{
    Device& a = device("dev-a");
    Device& b = device("dev-b");
    const QString number = QStringLiteral("P1-7K3M9QXD");
    // One second between the steps makes the erasure's version later than those of the patient and
    // the bill.
    const auto step = [&] { a.clock->set(Instant::fromMicros(a.clock->now().micros() + 1'000'000)); };
    step();
    a.commit(T::patient, number, patientPayload(number, "Asha Rao"));
    step();
    a.commit(T::bill, "B1", billPayload("B1", number, 500));
    step();
    // The version names dev-c as its source, so dev-a applies the barrier as another device's
    // event instead of committing it. The event id and erased_at below are both derived from this
    // version, which keeps the record consistent.
    const SyncVersion v(a.clock->now().micros(), 0, QStringLiteral("dev-c"));
    const SyncEventRecord barrier(
        SyncEventStore::eventIdFor(SyncAction::upsert, v.sourceDeviceId(), number, T::patientErasureBarrier, kTenant, v),
        T::patientErasureBarrier, number, SyncAction::upsert, v, v.sourceDeviceId(), 3,
        JsonObject{{"patient_id", number}, {"erased_at", Instant::fromMicros(v.physicalMicros()).toIsoMicros()}});
    ASSERT_EQ(a.apply(barrier).outcome(), SyncApplyOutcome::applied);
    ASSERT_EQ(a.count("SELECT COUNT(*) FROM sync_entity_state WHERE last_event_id = ? AND is_tombstone = 1 AND "
                      "entity_type IN ('patient', 'bill')",
                      {barrier.id()}),
              2);

    Wire wire;
    const auto report = reconcile(a, b, std::nullopt, &wire);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(report.exactEnvelopeUnavailable, 0);
    // The earlier events of the patient and the bill are not sent. dev-b stores the barrier
    // although it never had the patient.
    ASSERT_EQ(wire.events.size(), 1);
    EXPECT_EQ(wire.events.first().id(), barrier.id());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = ?", {number}), 1);
}

TEST_F(SyncPeerReconciliationTest, AnEmptyHistorySendsOnlyACompleteStatus)
{
    Device& a = device("dev-a");
    Device& b = device("dev-b");
    Wire wire;
    const auto report = reconcile(a, b, std::nullopt, &wire);
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::complete);
    // The status goes out even with nothing to send, so the peer can tell a finished empty history
    // from a pass that broke off.
    EXPECT_EQ(wire.batches, 0);
    EXPECT_EQ(*wire.status, std::make_pair(std::int64_t(0), QStringLiteral("complete")));
}

TEST_F(SyncPeerReconciliationTest, APageEndsBeforeAnEventThatWouldTakeItPastTheByteBudget)
{
    Device& a = device("dev-a");
    // Three settings of about 900 KB each: the first two fill a page, the third starts the next.
    for (int i = 0; i < 3; ++i) {
        a.clock->set(Instant::fromMicros(a.clock->now().micros() + 1'000'000));
        a.commit(T::sharedSetting, QStringLiteral("template_big%1").arg(i),
                 settingPayload(QStringLiteral("template_big%1").arg(i), QString(900'000, u'x')));
    }
    auto source = std::make_shared<SqliteSyncReconciliationSource>(a.db, kTenant);
    const auto first = source->readPage(std::nullopt);
    // Two values take 1,800,000 bytes and a third would make 2,700,000, while a batch may hold
    // 2,097,152 bytes of envelopes. Pages follow event id order and not commit order, but as the
    // three are equal in size it does not matter which two come first.
    ASSERT_EQ(first.events().size(), 2);
    ASSERT_TRUE(first.nextCursor());
    // The cursor is the id of the last event taken, and the next read goes on after it. A page
    // without a cursor is the last one.
    EXPECT_EQ(*first.nextCursor(), first.events().last().id());
    const auto second = source->readPage(first.nextCursor());
    EXPECT_EQ(second.events().size(), 1);
    EXPECT_FALSE(second.nextCursor());
    EXPECT_EQ(first.unavailableCount() + second.unavailableCount(), 0);
}

TEST_F(SyncPeerReconciliationTest, ASendThatFailsAfterTheFirstBatchInterruptsThePass)
{
    Device& a = device("dev-a");
    commitSettings(a, 150);
    a.db->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, last_event_id, "
                  "payload_hash, updated_at) VALUES ('setting', 'template_x', '1-0-dev-a', 0, NULL, NULL, 'x')");
    int sent = 0;
    // 150 settings need two batches. The sender accepts the first message and fails the second, so
    // the pass ends early, yet the report still gives the count of unavailable states.
    SyncPeerReconciler reconciler(std::make_shared<SqliteSyncReconciliationSource>(a.db, kTenant), [] { return true; },
                                  [&](const JsonObject&) { return ++sent == 1; });
    const auto report = reconciler.reconcile();
    EXPECT_EQ(report.status, SyncPeerReconciliationStatus::interrupted);
    EXPECT_EQ(report.exactEnvelopeUnavailable, 1);
    EXPECT_EQ(sent, 2);  // the first batch, then the second that failed; no status

    bool current = true;
    int pages = 0;
    // Here each send succeeds, but the first one sets current to false (1 < 1), so the pass stops
    // at its next check with one message sent and no status.
    SyncPeerReconciler stale(std::make_shared<SqliteSyncReconciliationSource>(a.db, kTenant),
                             [&] { return current; }, [&](const JsonObject&) {
                                 current = ++pages < 1;
                                 return true;
                             });
    EXPECT_EQ(stale.reconcile().status, SyncPeerReconciliationStatus::interrupted);
    EXPECT_EQ(pages, 1);
}

TEST_F(SyncPeerReconciliationTest, BadArgumentsAndACursorThatDoesNotAdvanceFail)
{
    Device& a = device("dev-a");
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { SqliteSyncReconciliationSource(a.db, "clinic"); }),
              "A canonical primary tenant namespace is required.");
    SqliteSyncReconciliationSource source(a.db, kTenant);
    // The last cursor has the required 64 hex digits and fails on its capital letters alone.
    for (const char* cursor : {"", "ABCDEF", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF"})
        EXPECT_EQ(thrownMessage<ArgumentError>([&] { source.readPage(QString::fromLatin1(cursor)); }),
                  "A lowercase SHA-256 cursor is required.");

    // Ignores the cursor it is given and always names the same next one. Without the check for
    // progress, the reconciler would ask for pages for ever.
    struct Repeating final : SyncReconciliationSource {
        SyncExactEnvelopePage readPage(const std::optional<QString>&) override
        {
            return SyncExactEnvelopePage({}, QString(64, u'a'), 0);
        }
    };
    SyncPeerReconciler reconciler(std::make_shared<Repeating>(), [] { return true; },
                                  [](const JsonObject&) { return true; });
    EXPECT_EQ(thrownMessage<StateError>([&] { reconciler.reconcile(); }), "sync_reconciliation_cursor_did_not_advance");
    EXPECT_EQ(thrownMessage<ArgumentError>([] { SyncExactEnvelopePage({}, std::nullopt, -1); }),
              "The unavailable count cannot be negative.");
}

// A known peer is given only the states changed since its last pass: the rows read follow
// what it can be missing, not the size of the history.
TEST_F(SyncPeerReconciliationTest, AKnownPeerReadsOnlyTheStatesChangedSinceItsLastPass)
{
    Device& a = device("dev-a");
    Device& b = device("dev-b");
    commitSettings(a, 600);
    // Runs one pass from a under the progress kept for b, and applies the events to b once the
    // pass has returned. source, when given, hands back the reader so that its row and statement
    // counts can be checked.
    auto pass = [&](std::shared_ptr<SqliteSyncReconciliationSource>* source) {
        Wire wire;
        const auto report = SyncPeerReconciliationProgress::reconcileWithPeer(
            a.db, kTenant, b.deviceId, [] { return true; }, [&](const JsonObject& m) { return wire.receive(m); },
            a.clock->now(), source);
        for (const SyncEventRecord& e : wire.events)
            b.apply(e);
        return std::make_pair(report, wire);
    };
    std::shared_ptr<SqliteSyncReconciliationSource> first;
    const auto [firstReport, firstWire] = pass(&first);
    EXPECT_EQ(firstReport.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(firstWire.events.size(), 600);
    EXPECT_GE(first->rowsScanned(), 600);

    // 30 changes: 20 edits of old settings and 10 new ones.
    for (int i = 0; i < 20; ++i)
        a.commit(T::sharedSetting, QStringLiteral("template_%1").arg(i * 7),
                 settingPayload(QStringLiteral("template_%1").arg(i * 7), "edited"));
    // The edits above hit template_0, template_7 and so on to template_133 (19 * 7), all existing
    // keys. The new prefix keeps these ten from overwriting any, so 20 + 10 = 30 states have
    // changed.
    commitSettings(a, 10, QStringLiteral("template_new_"));
    std::shared_ptr<SqliteSyncReconciliationSource> second;
    const auto [secondReport, secondWire] = pass(&second);
    EXPECT_EQ(secondReport.status, SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(secondWire.events.size(), 30);
    EXPECT_EQ(second->rowsScanned(), 30);
    EXPECT_LE(second->statementCount(), 3);  // the null count, one chunk, the payloads
    EXPECT_EQ(difference(*b.db, *a.db).toStdString(), "");

    // Nothing changed: nothing is read, the status still closes the pass.
    std::shared_ptr<SqliteSyncReconciliationSource> third;
    const auto [thirdReport, thirdWire] = pass(&third);
    EXPECT_EQ(thirdWire.events.size(), 0);
    EXPECT_EQ(third->rowsScanned(), 0);
    ASSERT_TRUE(thirdWire.status);

    // A forgotten peer gets the whole history again.
    SyncPeerReconciliationProgress::forget(*a.db, kTenant, b.deviceId);
    const auto [fourthReport, fourthWire] = pass(nullptr);
    // 600 settings and 10 new ones make 610. The 20 edits add nothing, as a pass sends the event
    // each state names now and not each past change.
    EXPECT_EQ(fourthWire.events.size(), 610);
}

}  // namespace
