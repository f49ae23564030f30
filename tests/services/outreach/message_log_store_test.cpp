/*
 * Checks the message log store: hand-offs counted per target, type and local day, and rows
 * arriving from sync set against local writes. Calls go through out->logs with a binding, and
 * results are read back from message_logs, the stored settings and the outbox. Inbound writes run
 * inside a transaction that the test opens and passes in; local writes pass none. A deletion
 * leaves a tombstone setting, and the later steps of that test depend on it.
 */
#include "outreach_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/local_write_binding_changed.h"

using namespace outreachtest;

namespace {

QString statusOf(Database& db, const QString& syncId)
{
    return db.queryValue(QStringLiteral("SELECT status FROM message_logs WHERE sync_id = ?"), {syncId}).toText();
}

}  // namespace

TEST_F(OutreachTest, HandOffsAreCountedPerTargetAndTypeWithinTheLocalDay)
{
    // One minute before local midnight, so moving to 00:01 on the 30th changes the day while only
    // two minutes pass.
    clock->setLocal(2024, 5, 29, 23, 59);
    // The padded id is stored trimmed: the query below finds both rows under 'P1', and both have
    // status 'opened' whichever of the two calls wrote them.
    out->logs->logMessageSent(QStringLiteral(" P1 "), QStringLiteral("birthday"), out->binding());
    out->logs->logMessageOpened(QStringLiteral("P1"), QStringLiteral("birthday"), out->binding(), QStringLiteral("Hi"));
    EXPECT_EQ(device->outbox(QStringLiteral("message_log"), QStringLiteral("upsert")), 2);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE status = 'opened' AND target_id = 'P1'")), 2);
    EXPECT_EQ(out->logs->getMessageSentCount(QStringLiteral("P1"), QStringLiteral("birthday")), 2);
    EXPECT_EQ(out->logs->getMessageSentCount(QStringLiteral("P1"), QStringLiteral("review_request")), 0);
    // The two spellings of P1 fold into one key with 2, not 4. The blank id and P2, which has no
    // messages, get no entry, so callers must read a missing key as zero.
    const auto counts = out->logs->getMessageSentCounts({QStringLiteral("P1"), QStringLiteral(" P1 "), QString(),
                                                        QStringLiteral("P2")},
                                                       QStringLiteral("birthday"));
    EXPECT_EQ(counts, (QHash<QString, qint64>{{QStringLiteral("P1"), 2}}));

    clock->setLocal(2024, 5, 30, 0, 1);  // the next local day
    EXPECT_EQ(out->logs->getMessageSentCount(QStringLiteral("P1"), QStringLiteral("birthday")), 0);
    EXPECT_TRUE(out->logs->getMessageSentCounts({QStringLiteral("P1")}, QStringLiteral("birthday")).isEmpty());

    EXPECT_THROW(out->logs->logMessageSent(QStringLiteral("  "), QStringLiteral("birthday"), out->binding()), ArgumentError);
    // Makes the binding stale. The write is then refused before a row is added, which the
    // unchanged count of 2 confirms.
    out->current = false;
    EXPECT_EQ(thrownMessage<LocalWriteBindingChanged>(
                  [&] { out->logs->logMessageSent(QStringLiteral("P1"), QStringLiteral("birthday"), out->binding()); }),
              QStringLiteral("cloud_sync_database_rebound"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM message_logs")), 2);
}

TEST_F(OutreachTest, InboundDeletionLeavesATombstoneThatInboundUpsertsObey)
{
    int events = 0;
    auto sub = device->bus.on(QStringLiteral("message_log_updated"), [&](const JsonObject&) { ++events; });
    // The row has no status; once stored it reads as "sent".
    const SyncStoredRow row{{QStringLiteral("sync_id"), QStringLiteral("m-1")},
                            {QStringLiteral("target_id"), QStringLiteral("P3")},
                            {QStringLiteral("message_type"), QStringLiteral("referral")},
                            {QStringLiteral("sent_at"), QStringLiteral("2024-05-29T04:00:00.000Z")}};
    db().transaction([&](Database& tx) { out->logs->upsertMessageLog(row, out->binding(), {true, &tx}); });
    EXPECT_EQ(statusOf(db(), QStringLiteral("m-1")), QStringLiteral("sent"));
    EXPECT_EQ(device->outbox(), 0);  // inbound: no event of its own

    // The id is trimmed, and the deletion time is rewritten with milliseconds before it is stored
    // in the tombstone.
    db().transaction([&](Database& tx) {
        out->logs->deleteMessageLog(QStringLiteral(" m-1 "), out->binding(), QStringLiteral("2024-05-29T05:00:00Z"), &tx);
    });
    EXPECT_EQ(device->setting(QStringLiteral("tombstone_message_log_m-1")), QStringLiteral("2024-05-29T05:00:00.000Z"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE deleted_at IS NOT NULL")), 1);
    // An older deletion arriving late must not move the tombstone back: 04:30 comes after 05:00
    // was stored, and 05:00 stays.
    db().transaction([&](Database& tx) {
        out->logs->deleteMessageLog(QStringLiteral("m-1"), out->binding(), QStringLiteral("2024-05-29T04:30:00Z"), &tx);
    });
    EXPECT_EQ(device->setting(QStringLiteral("tombstone_message_log_m-1")), QStringLiteral("2024-05-29T05:00:00.000Z"));

    // Delivers notifications still queued from the earlier steps, so that the baseline taken next
    // is not raised by them later.
    QCoreApplication::processEvents();
    const int before = events;
    SyncStoredRow revived = row;
    // An explicit null asks for the row to be live again. From sync this is ignored while the
    // tombstone stands; the same row written locally is accepted.
    revived.insert(QStringLiteral("deleted_at"), JsonValue());
    db().transaction([&](Database& tx) { out->logs->upsertMessageLog(revived, out->binding(), {true, &tx}); });
    QCoreApplication::processEvents();
    EXPECT_EQ(events, before);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE deleted_at IS NULL")), 0);

    // A local write of the id brings it back and clears the tombstone, with its event.
    out->logs->upsertMessageLog(revived, out->binding());
    EXPECT_FALSE(device->setting(QStringLiteral("tombstone_message_log_m-1")));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM message_logs WHERE deleted_at IS NULL")), 1);
    // The one outbox entry belongs to the local write; the inbound upserts and deletions before it
    // added none.
    EXPECT_EQ(device->outbox(QStringLiteral("message_log"), QStringLiteral("upsert")), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(events, before + 1);

    // A sync id of only spaces counts as missing, so the store refuses it and makes up no id of
    // its own.
    SyncStoredRow unnamed{{QStringLiteral("sync_id"), QStringLiteral("  ")}};
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { out->logs->upsertMessageLog(unnamed, out->binding()); }),
              QStringLiteral("A nonempty canonical ID is required."));
}
