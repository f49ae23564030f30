// The post-commit effects of a sync lifecycle and its media recovery queue: committed batches
// reach the LAN in commit order once the bootstrap has completed; the queue keeps one row per
// request with its generation, backs off 1 to 64 minutes and fails a row at its eighth failure,
// and the start-up scan never queues the text payload or a database file.

#include "support/media_clinic_device.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/media/media_test_environment.h"
#include "services/serial_task_queue.h"
#include "support/thrown_message.h"

#include <future>
#include <gtest/gtest.h>

namespace managed_post_commit_effects_test {
// Declared here, so that names of other test files built with this one cannot clash.
using media_clinic::deliver;
using media_clinic::Device;
using media_clinic::kTenant;
using media_clinic::Peers;
using media_clinic::testEpochKey;

// Two well-formed hashes, 64 lower-case characters each and different, so tests can tell two
// contents of one path apart. The upper-case form of the first is what the refusal tests pass in.
const QString kQueueHash = QString(64, u'a');
const QString kQueueOther = QString(64, u'b');

// Each test gets one device in its own temporary folder with a clock that moves only when the test
// sets it. Tests act through queue() and then read the table with plain SQL in row(), so a check
// does not depend on the queue's own view of its rows.
class MediaRecoveryQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed start time lets tests compute the exact next_attempt_at text instead of
        // comparing within a tolerance.
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        device = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers,
                                          nullptr);
        path = QStringLiteral("CLINIC7/P1/2024-05-01/images/P1.jpg");
    }
    void TearDown() override { device.reset(); }

    ManagedSyncPostCommitEffects& queue() { return device->queue(); }
    // Reads one row of the queue as text, with the cells joined by single spaces: "pending 1 8
    // NULL" for four columns. The result is "none" when no row has this event id together with the
    // fixture's path, so a row stored under another path also reads as "none". The column list is
    // pasted into the SQL, while the event id and path are bound.
    QString row(const QString& eventId, const QString& columns)
    {
        const auto rows = device->db()->query(
            QStringLiteral("SELECT %1 FROM sync_media_recovery_queue WHERE event_id = ? AND path = ?").arg(columns),
            {eventId, path});
        if (rows.isEmpty())
            return QStringLiteral("none");
        QStringList cells;
        for (const SqlValue& v : rows.first().values())
            cells.append(v.isNull()                             ? QStringLiteral("NULL")
                         : v.type() == SqlValue::Type::Integer ? QString::number(v.toInteger())
                                                               : v.toText());
        return cells.join(u' ');
    }
    // Finds the entry among the rows due at the current clock time, looking at no more than 100 of
    // them. A row that is backed off or no longer pending is not found, and the default entry with
    // an empty event id comes back, so call this right after enqueueing.
    SyncMediaRecoveryEntry entry(const QString& eventId)
    {
        for (const auto& e : queue().dueMediaRecoveries(100))
            if (e.eventId == eventId)
                return e;
        return {};
    }

    // Members are destroyed in reverse order, so this binding goes last and the temporary folder
    // goes after the device that works in it.
    MediaStoreBinding media;
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234"});
    std::unique_ptr<Device> device;
    QString path;
};

TEST_F(MediaRecoveryQueueTest, FailuresBackOffOneToSixtyFourMinutesAndTheEighthFailsTheRow)
{
    queue().enqueueMediaRecovery(QStringLiteral("e1"), path, kQueueHash);
    // The clock stays at this instant for the whole ladder. Every expected retry time is therefore
    // counted from the same start, and failures are recorded although the row's next attempt is
    // still in the future.
    const Instant start = clock->now();
    struct Step {
        int attemptBefore;
        qint64 minutes;
        const char* status;
    };
    // The delay is 2 to the power of the attempts already made: 3 earlier attempts give 8 minutes,
    // so 10:08, and 6 give 64 minutes, so 11:04. The eighth failure still writes a time, 128
    // minutes on at 12:08, but its status is failed.
    const Step ladder[] = {{0, 1, "pending"},  {1, 2, "pending"},  {2, 4, "pending"},  {3, 8, "pending"},
                           {4, 16, "pending"}, {5, 32, "pending"}, {6, 64, "pending"}, {7, 128, "failed"}};
    for (const Step& s : ladder) {
        EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("attempt_count")), QString::number(s.attemptBefore));
        // No error code is passed here, and the row then carries transfer_failed as the default.
        EXPECT_TRUE(queue().recordCurrentMediaRecoveryOutcome(std::nullopt, QStringLiteral("e1"), path, false));
        EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("status, next_attempt_at, last_error_code")),
                  QStringLiteral("%1 %2 transfer_failed")
                      .arg(QLatin1String(s.status), start.plusSeconds(s.minutes * 60).toIsoString()))
            << "after attempt " << s.attemptBefore;
    }
    EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("attempt_count")), QStringLiteral("8"));
    // A failed row is no longer pending: nothing more is recorded for it.
    EXPECT_FALSE(queue().recordCurrentMediaRecoveryOutcome(std::nullopt, QStringLiteral("e1"), path, false));

    // Asked for again: pending with a new generation and its attempts kept; it fails at once again.
    queue().enqueueMediaRecovery(QStringLiteral("e1"), path, kQueueHash);
    // The re-request clears the last error as well as raising the generation, so NULL here means
    // that no failure has been recorded since.
    EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("status, request_generation, attempt_count, last_error_code")),
              QStringLiteral("pending 1 8 NULL"));
    // With 8 attempts already counted, one more failure is enough. A code passed by the caller is
    // stored in place of transfer_failed.
    EXPECT_TRUE(queue().recordCurrentMediaRecoveryOutcome(QStringLiteral("not_on_drive"), QStringLiteral("e1"), path, false));
    EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("status, last_error_code")), QStringLiteral("failed not_on_drive"));
}

TEST_F(MediaRecoveryQueueTest, AClockBeforeTheEpochMakesNoTimeStampAndWritesNothing)
{
    // This row is made while the clock is still valid, so that the refused outcome below has
    // something it could have changed.
    queue().enqueueMediaRecovery(QStringLiteral("e1"), path, kQueueHash);
    const Instant start = clock->now();
    const QString negative = QStringLiteral("Post-commit clock cannot be negative.");
    // One microsecond before the epoch is enough to be refused. Enqueueing, listing due rows and
    // recording an outcome all read the clock, and each must throw the same message.
    clock->set(Instant::fromMicros(-1));
    EXPECT_EQ(thrownMessage<StateError>([&] { queue().enqueueMediaRecovery(QStringLiteral("e2"), path, kQueueHash); }),
              negative);
    EXPECT_EQ(thrownMessage<StateError>([&] { queue().dueMediaRecoveries(10); }), negative);
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  queue().recordCurrentMediaRecoveryOutcome(std::nullopt, QStringLiteral("e1"), path, false);
              }),
              negative);
    clock->set(start);
    // The refused enqueue left no row behind, and the refused outcome did not count as an attempt.
    EXPECT_EQ(row(QStringLiteral("e2"), QStringLiteral("status")), QStringLiteral("none"));
    EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("status, attempt_count, last_error_code")),
              QStringLiteral("pending 0 NULL"));
}

TEST_F(MediaRecoveryQueueTest, RequestsGenerationsAndTheOneBackupRowPerPathAndContent)
{
    // The same request twice is one row; a completed row is never reopened by an enqueue.
    queue().enqueueMediaRecovery(QStringLiteral("e1"), path);
    // The first request had no hash. The repeat supplies one, and it is filled into the existing
    // row.
    queue().enqueueMediaRecovery(QStringLiteral("e1"), path, kQueueHash);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue")), 1);
    EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("expected_content_hash")), kQueueHash);
    const SyncMediaRecoveryEntry first = entry(QStringLiteral("e1"));
    EXPECT_TRUE(queue().isMediaRecoveryCurrent(first));
    // Passing the entry ties the outcome to the request that the attempt was started for. It is
    // still current here, so the success is accepted and completes the row.
    EXPECT_TRUE(queue().recordCurrentMediaRecoveryOutcome(std::nullopt, QStringLiteral("e1"), path, true, first));
    queue().enqueueMediaRecovery(QStringLiteral("e1"), path, kQueueHash);
    EXPECT_EQ(row(QStringLiteral("e1"), QStringLiteral("status")), QStringLiteral("completed"));

    // An attempt that began before a re-request records nothing.
    queue().enqueueMediaRecovery(QStringLiteral("e2"), path);
    // Taken before the failures and the re-request, this entry keeps the older generation and
    // plays the part of a slow transfer still under way.
    const SyncMediaRecoveryEntry old = entry(QStringLiteral("e2"));
    // Eight failures bring the row to failed, the state from which a new request raises the
    // generation to 1.
    for (int i = 0; i < 8; ++i)
        queue().recordMediaRecoveryOutcome(std::nullopt, QStringLiteral("e2"), path, false);
    queue().enqueueMediaRecovery(QStringLiteral("e2"), path);
    EXPECT_FALSE(queue().isMediaRecoveryCurrent(old));
    // Even a success is turned away. Otherwise a late result from the old attempt would complete
    // the newer request, which nobody has served yet.
    EXPECT_FALSE(queue().recordCurrentMediaRecoveryOutcome(std::nullopt, QStringLiteral("e2"), path, true, old));
    EXPECT_EQ(row(QStringLiteral("e2"), QStringLiteral("status, request_generation")), QStringLiteral("pending 1"));

    // Two backup requests of one path and content leave the newer; another content keeps its own.
    const QString b1 = QStringLiteral("local-backup:") + kQueueHash + QStringLiteral(":11111111-1111-4111-8111-111111111111");
    const QString b2 = QStringLiteral("local-backup:") + kQueueHash + QStringLiteral(":22222222-2222-4222-8222-222222222222");
    const QString b3 = QStringLiteral("local-backup:") + kQueueOther + QStringLiteral(":33333333-3333-4333-8333-333333333333");
    queue().enqueueMediaRecovery(b1, path);
    // The other content is enqueued between the two that match, so the replacement has to go by
    // hash and cannot simply drop the latest backup row of the path.
    queue().enqueueMediaRecovery(b3, path);
    queue().enqueueMediaRecovery(b2, path);
    EXPECT_EQ(row(b1, QStringLiteral("status")), QStringLiteral("none"));
    EXPECT_EQ(row(b2, QStringLiteral("status")), QStringLiteral("pending"));
    EXPECT_EQ(row(b3, QStringLiteral("status")), QStringLiteral("pending"));
    EXPECT_EQ(entry(b2).expectedContentHash(), kQueueHash) << "the hash of a backup row is read from its event id";
}

TEST_F(MediaRecoveryQueueTest, MalformedRequestsAreRefusedAndTheTextPayloadIsNeverQueued)
{
    struct Case {
        QString eventId;
        QString path;
        std::optional<QString> hash;
        QString message;
    };
    // Each case breaks one rule and leaves the other arguments valid, so the message shows which
    // check refused it: an upper-case hash, a leading space in the id, an empty id, a path that
    // climbs out of its folder, and a trailing space in the path.
    const Case cases[] = {
        {QStringLiteral("e1"), path, kQueueHash.toUpper(), QStringLiteral("A canonical media hash is required.")},
        {QStringLiteral(" e1"), path, std::nullopt, QStringLiteral("A canonical event ID is required.")},
        {QString(), path, std::nullopt, QStringLiteral("A canonical event ID is required.")},
        {QStringLiteral("e1"), QStringLiteral("../x.jpg"), std::nullopt, QStringLiteral("A safe relative media path is required.")},
        {QStringLiteral("e1"), path + u' ', std::nullopt, QStringLiteral("A safe relative media path is required.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage<FormatError>([&] { queue().enqueueMediaRecovery(c.eventId, c.path, c.hash); }), c.message)
            << c.eventId.toStdString() << " " << c.path.toStdString();
    // Unlike the malformed requests, the sentinel path raises nothing. The request is dropped
    // quietly, which the row count below confirms.
    queue().enqueueMediaRecovery(QStringLiteral("e1"), QStringLiteral("text_payload"));
    // A guard that answers false denies the request.
    EXPECT_THROW(queue().enqueueMediaRecovery(QStringLiteral("e1"), path, std::nullopt, [] { return false; }),
                 MediaRecoveryEnqueueDenied);
    // The first guard is left empty, so only the second can refuse. It is handed the database, and
    // the StateError it throws reaches the caller as MediaRecoveryEnqueueDenied.
    EXPECT_THROW(queue().enqueueMediaRecovery(QStringLiteral("e1"), path, std::nullopt, {},
                                              [](Database&) { throw StateError(QStringLiteral("erased")); }),
                 MediaRecoveryEnqueueDenied);
    // One count covers all the calls above, both the refused ones and the ignored one.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue")), 0);
    // The service's guarded entry: an upper-case hash writes nothing.
    EXPECT_FALSE(device->recovery->enqueueMediaRecoveryForPath(path, kQueueHash.toUpper()));
    EXPECT_TRUE(device->recovery->enqueueMediaRecoveryForPath(path));
    // A request made by path alone is filed under this fixed event id.
    EXPECT_EQ(row(QStringLiteral("local-backup-failure"), QStringLiteral("status")), QStringLiteral("pending"));
    // A freshly enqueued row exists at this point, so the empty list comes from the limit of zero.
    EXPECT_TRUE(queue().dueMediaRecoveries(0).isEmpty());
}

TEST_F(MediaRecoveryQueueTest, DueRowsComeOldestFirstAndTheStartUpScanSkipsSentinelsAndDatabaseFiles)
{
    queue().enqueueMediaRecovery(QStringLiteral("e1"), path);
    clock->set(clock->now().plusMillis(5));
    // The later request has the id that sorts first, so the order checked below can only come from
    // time, not from the event id.
    queue().enqueueMediaRecovery(QStringLiteral("e0"), path);
    const auto due = queue().dueMediaRecoveries(10);
    ASSERT_EQ(due.size(), 2);
    EXPECT_EQ(due.at(0).eventId, QStringLiteral("e1"));
    EXPECT_EQ(queue().dueMediaRecoveries(1).size(), 1);

    // Documents whose file is the sentinel or a database file name are never candidates.
    const QString live = QStringLiteral("CLINIC7/P1/2024-05-01/documents/scan.jpg");
    int n = 0;
    // Only the first path is a real candidate. The others cover the sentinel in both letter cases,
    // a database side file in upper case below a folder, and a second database name.
    for (const QString& file : {live, QStringLiteral("text_payload"), QStringLiteral("TEXT_PAYLOAD"),
                                QStringLiteral("CLINIC7/x/CLINIC_LOCAL.DB-WAL"), QStringLiteral("clinic_web.db")}) {
        const QString id = QStringLiteral("doc-%1").arg(++n);
        device->db()->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                             "created_at) VALUES (?, 'P1', ?, 'f', 'document', '2024-05-01T10:00:00.000Z')"),
                              {id, file});
        // The scan takes the event id of its queue row from this state row, which is why the
        // results can be found by the ev-doc- prefix.
        device->db()->execute(QStringLiteral("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, "
                                             "last_event_id, updated_at) VALUES ('document', ?, 'v', 0, ?, 'now')"),
                              {id, QStringLiteral("ev-") + id});
    }
    // A sentinel row that is already queued, with odd case and surrounding spaces. The scan has to
    // remove it too, and the last count trims and lower-cases paths so that no variant escapes.
    device->db()->execute(QStringLiteral("INSERT INTO sync_media_recovery_queue (event_id, path, next_attempt_at, "
                                         "created_at, updated_at) VALUES ('old', ' Text_Payload ', 'x', 'x', 'x')"));
    queue().reconcileMissingMediaOnStartup();
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE event_id LIKE 'ev-doc-%'")), 1);
    // Together with the count before it, this shows that the one row added is the one for the live
    // document. The two rows enqueued earlier use the fixture's path and are not counted.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE path = ?"), {live}), 1);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue WHERE lower(trim(path)) = 'text_payload'")), 0);
}

TEST_F(MediaRecoveryQueueTest, CommittedBatchesReachTheLanInCommitOrderAfterTheBootstrap)
{
    SerialTaskQueue chain;
    std::promise<void> bootstrap;
    // A shared future can be copied into the callback and waited on more than once, whereas a
    // plain future gives its result a single time.
    std::shared_future<void> done = bootstrap.get_future().share();
    auto sent = std::make_shared<std::vector<QString>>();
    std::mutex m;
    ManagedSyncPostCommitEffects::Dependencies deps;
    deps.waitForBootstrap = [done] { done.get(); };
    deps.lanSink = [&](const QList<SyncEventRecord>& events) {
        std::lock_guard lock(m);
        // Throws before anything is recorded, so a failed batch leaves no trace in the list.
        if (events.first().id() == QLatin1String("boom"))
            throw StateError(QStringLiteral("lan_down"));
        sent->push_back(events.first().id());
    };
    deps.database = device->db();
    ManagedSyncPostCommitEffects effects(chain, deps);
    const auto event = [](const QString& id) {
        return SyncEventRecord(id, SyncEntityType::parse(QStringLiteral("patient")), QStringLiteral("P1"),
                               SyncAction::parse(QStringLiteral("upsert")),
                               SyncVersion(1714557600000000, 0, QStringLiteral("DEVA1234")),
                               QStringLiteral("DEVA1234"), 3, JsonObject{});
    };
    QList<SyncEventRecord> batch{event(QStringLiteral("one"))};
    effects.enqueuePeerEvents(batch);
    batch[0] = event(QStringLiteral("changed"));  // the caller's list is copied at the call
    // The sink reads the first event of its list, so an empty batch must never get that far.
    effects.enqueuePeerEvents({});
    // The failing batch sits between two good ones to show that its exception does not stop the
    // batches behind it.
    effects.enqueuePeerEvents({event(QStringLiteral("boom"))});
    effects.enqueuePeerEvents({event(QStringLiteral("two"))});
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(sent->empty()) << "nothing goes before the bootstrap has completed";
    }
    bootstrap.set_value();
    std::promise<void> drained;
    // The queue runs its tasks one at a time in the order posted, so this marker runs only after
    // every batch has been handled. Without the wait, the check could read the list too early.
    chain.post([&] { drained.set_value(); });
    drained.get_future().wait();
    std::lock_guard lock(m);
    // The first id is still "one" although the caller changed its list after the call, and "two"
    // arrives despite the failure before it.
    EXPECT_EQ(*sent, (std::vector<QString>{QStringLiteral("one"), QStringLiteral("two")}));
}

}  // namespace
