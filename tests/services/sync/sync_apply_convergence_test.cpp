#include "sync_apply_test_support.h"

#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <algorithm>

using namespace applytest;
using T = SyncEntityType;

namespace {

const QString kDevices[] = {QStringLiteral("dev-a"), QStringLiteral("dev-b"), QStringLiteral("dev-c")};

std::int64_t envOr(const char* name, std::int64_t fallback)
{
    const QByteArray v = qgetenv(name);
    bool ok = false;
    const std::int64_t n = v.toLongLong(&ok);
    return ok && n > 0 ? n : fallback;
}

// A clinic's worth of edits made concurrently on three devices: registrations and edits,
// deletes, bills, visits, ratings and their clear, messages, shared settings and patient
// erasures, with versions that interleave across the devices. Patients P10 to P12 may be
// erased (once each); their data keeps arriving afterwards.
QList<SyncEventRecord> clinicHistory(quint32 seed, int count)
{
    QRandomGenerator rng(seed);
    QList<SyncEventRecord> events;
    QSet<int> erased;
    const QStringList names = {"Ananya", "Kiran", "Meera", "Rahul", "Sneha", "Vikram"};
    for (int i = 0; i < count; ++i) {
        const QString device = kDevices[rng.bounded(3)];
        // Devices edit concurrently: a version may lag behind others already made.
        const SyncVersion v = versionAt(std::int64_t(i - int(rng.bounded(20))) * 1'000'000 + rng.bounded(1000), device,
                                        rng.bounded(2));
        const int p = 1 + int(rng.bounded(12));
        const QString number = QStringLiteral("P%1").arg(p);
        const int k = 1 + int(rng.bounded(15));
        const QString owner = QStringLiteral("P%1").arg(k % 12 + 1);
        const int roll = int(rng.bounded(100));
        if (roll < 22)
            events.append(patient(number, names.at(rng.bounded(names.size())), v,
                                  QStringLiteral("2024-04-%1T10:00:00.000Z").arg(p, 2, 10, QChar(u'0'))));
        else if (roll < 26)
            events.append(removal(T::patient, number, v));
        else if (roll < 40)
            events.append(bill(QStringLiteral("B-%1").arg(k), owner, 100 * int(rng.bounded(1, 20)), v));
        else if (roll < 44)
            events.append(removal(T::bill, QStringLiteral("B-%1").arg(k), v));
        else if (roll < 56)
            events.append(appointment(QStringLiteral("A-%1").arg(k), owner, names.at(rng.bounded(names.size())), v));
        else if (roll < 59)
            events.append(removal(T::appointment, QStringLiteral("A-%1").arg(k), v));
        else if (roll < 68 && p < 10)
            events.append(rating(number, 1 + int(rng.bounded(5)), v));
        else if (roll < 71 && p < 10)
            events.append(removal(T::rating, number, v));
        else if (roll < 80)
            events.append(message(QStringLiteral("M-%1").arg(k), owner, QStringLiteral("birthday"), v));
        else if (roll < 83)
            events.append(removal(T::messageLog, QStringLiteral("M-%1").arg(k), v));
        else if (roll < 85)
            events.append(setting(QStringLiteral("ratings_cleared_at"), iso(v), v));
        else if (roll < 95)
            events.append(setting(QStringLiteral("template_greeting"), names.at(rng.bounded(names.size())), v));
        else if (p >= 10 && !erased.contains(p)) {
            erased.insert(p);
            events.append(barrier(number, v));
        }
    }
    return events;
}

// Every event at least once, a fifth of them twice, in a shuffled order.
QList<SyncEventRecord> delivery(const QList<SyncEventRecord>& history, quint32 seed)
{
    QRandomGenerator rng(seed);
    QList<SyncEventRecord> out = history;
    for (const SyncEventRecord& e : history)
        if (rng.bounded(5) == 0)
            out.append(e);
    for (qsizetype i = out.size() - 1; i > 0; --i)
        std::swap(out[i], out[qsizetype(rng.bounded(quint32(i + 1)))]);
    return out;
}

// With HALVYRA_CONVERGENCE_DUMPS set to a folder, the two dumps of a divergence are written there.
void keepForDiff(const QString& reference, const QString& dumped, quint32 seed, int device)
{
    const QString folder = qEnvironmentVariable("HALVYRA_CONVERGENCE_DUMPS");
    if (folder.isEmpty())
        return;
    for (const auto& [name, text] : {std::pair{QStringLiteral("reference"), reference}, std::pair{QStringLiteral("device"), dumped}}) {
        QFile f(QStringLiteral("%1/%2-%3-%4.txt").arg(folder).arg(seed).arg(device).arg(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(text.toUtf8());
    }
}

// Delivers the events through the retry driver, then lets the driver run its schedule until
// nothing is held (delayed events such as a message that names an appointment not yet seen).
void deliver(Harness& h, const QList<SyncEventRecord>& events)
{
    for (const SyncEventRecord& e : events)
        h.receive(e);
    for (int round = 0; round < 20 && h.driver->heldCount() > 0; ++round) {
        const auto due = h.driver->nextDueAt();
        if (!due)
            break;
        h.clock->set(*due);
        h.driver->runDue(1000);
    }
}

// A few fixed seeds here; scripts/sync-convergence runs as many as asked
// (HALVYRA_CONVERGENCE_SEEDS, HALVYRA_CONVERGENCE_EVENTS, HALVYRA_CONVERGENCE_FIRST_SEED).
TEST(SyncApplyConvergence, ThreeEncryptedDevicesEndIdentical)
{
    const std::int64_t seeds = envOr("HALVYRA_CONVERGENCE_SEEDS", 3);
    const int count = int(envOr("HALVYRA_CONVERGENCE_EVENTS", 200));
    const std::int64_t first = envOr("HALVYRA_CONVERGENCE_FIRST_SEED", 0x5eed);
    for (std::int64_t s = 0; s < seeds; ++s) {
        const quint32 seed = quint32(first + s);
        const QList<SyncEventRecord> history = clinicHistory(seed, count);
        QTemporaryDir dir;
        DatabaseFactory factory;
        QString reference;
        for (int d = 0; d < 3; ++d) {
            Harness h(factory, dir.filePath(QStringLiteral("device-%1.db").arg(d)), true);
            h.db->execute(QStringLiteral("PRAGMA synchronous = OFF"));  // durability is not under test
            deliver(h, delivery(history, seed * 7 + quint32(d)));
            EXPECT_EQ(h.driver->heldCount(), 0) << "seed " << seed;
            EXPECT_EQ(h.text("PRAGMA integrity_check"), u"ok");
            const QString dumped = dump(*h.db);
            if (d == 0)
                reference = dumped;
            else if (dumped != reference) {
                ADD_FAILURE() << "seed " << seed << " device " << d << " differs from device 0";
                keepForDiff(reference, dumped, seed, d);
            }
            // An erased patient never reappears, whatever arrived after the erasure.
            EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients p JOIN patient_erasure_barriers b ON b.patient_id = "
                              "p.patient_number WHERE p.patient_name <> '' OR p.deleted_at IS NULL"),
                      0);
            EXPECT_EQ(h.count("SELECT COUNT(*) FROM bills x JOIN patient_erasure_barriers b ON b.patient_id = "
                              "x.patientId WHERE x.amount <> 0 OR x.deleted_at IS NULL"),
                      0);
            // A deleted entity stays deleted: no live row under a tombstone state.
            EXPECT_EQ(h.count("SELECT (SELECT COUNT(*) FROM patients p JOIN sync_entity_state s ON s.entity_type = "
                              "'patient' AND s.entity_id = p.patient_number WHERE s.is_tombstone = 1 AND p.deleted_at "
                              "IS NULL) + (SELECT COUNT(*) FROM bills x JOIN sync_entity_state s ON s.entity_type = "
                              "'bill' AND s.entity_id = x.id WHERE s.is_tombstone = 1 AND x.deleted_at IS NULL) + "
                              "(SELECT COUNT(*) FROM appointments x JOIN sync_entity_state s ON s.entity_type = "
                              "'appointment' AND s.entity_id = x.id WHERE s.is_tombstone = 1 AND x.deleted_at IS NULL)"),
                      0)
                << "seed " << seed;
        }
    }
}

// The same small set of events in many orders, with duplicates, on fresh databases.
TEST(SyncApplyConvergence, PermutationsOfOneHistory)
{
    const QList<SyncEventRecord> history = clinicHistory(42, 80);
    QTemporaryDir dir;
    DatabaseFactory factory;
    QString reference;
    for (int order = 0; order < 8; ++order) {
        Harness h(factory, dir.filePath(QStringLiteral("order-%1.db").arg(order)));
        h.db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
        deliver(h, delivery(history, quint32(1000 + order)));
        const QString dumped = dump(*h.db);
        if (order == 0)
            reference = dumped;
        else
            ASSERT_EQ(dumped, reference) << "order " << order;
    }
}

// One entity's two upserts and a delete in all six orders, for every type a delete soft-deletes:
// a delete that came before the upserts ends exactly as one that came after them (the newest
// upsert below the delete is kept under it), and an upsert newer than the delete revives the row.
TEST(SyncApplyConvergence, DeleteBeforeItsUpsertsEndsAsDeleteAfterThem)
{
    const auto v = [](int seconds, const char* device) {
        return versionAt(std::int64_t(seconds) * 1'000'000, QString::fromLatin1(device));
    };
    struct Case {
        const char* name;
        QList<SyncEventRecord> events;
    };
    const QList<Case> cases = {
        {"appointment",
         {appointment("A-1", "P1", "First", v(1, "dev-a")), appointment("A-1", "P1", "Second", v(2, "dev-b")),
          removal(T::appointment, "A-1", v(3, "dev-c"))}},
        {"bill",
         {bill("B-1", "P1", 100, v(1, "dev-a")), bill("B-1", "P1", 200, v(2, "dev-b")), removal(T::bill, "B-1", v(3, "dev-c"))}},
        {"patient",
         {patient("P1", "Ananya", v(1, "dev-a")), patient("P1", "Ananya Rao", v(2, "dev-b")),
          removal(T::patient, "P1", v(3, "dev-c"))}},
        {"rating", {rating("P1", 2, v(1, "dev-a")), rating("P1", 5, v(2, "dev-b")), removal(T::rating, "P1", v(3, "dev-c"))}},
        {"message",
         {message("M-1", "P1", "birthday", v(1, "dev-a")), message("M-1", "P1", "festival", v(2, "dev-b")),
          removal(T::messageLog, "M-1", v(3, "dev-c"))}},
        {"revived",
         {bill("B-2", "P1", 100, v(1, "dev-a")), removal(T::bill, "B-2", v(2, "dev-c")), bill("B-2", "P1", 300, v(3, "dev-b"))}},
    };
    // Every case in each of the six orders, one database per order (the cases touch different
    // entities, so they do not meet).
    QTemporaryDir dir;
    DatabaseFactory factory;
    QList<int> order{0, 1, 2};
    QString reference;
    int n = 0;
    do {
        Harness h(factory, dir.filePath(QStringLiteral("perm-%1.db").arg(n++)));
        h.db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
        for (const Case& c : cases)
            for (int i : order)
                ASSERT_NE(h.apply(c.events.at(i)).outcome(), SyncApplyOutcome::quarantined) << c.name;
        const QString dumped = dump(*h.db);
        if (reference.isEmpty())
            reference = dumped;
        else
            EXPECT_EQ(dumped, reference) << "order " << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));
    // Deleted, and kept with the newest values below the delete; the revived bill is live.
    EXPECT_TRUE(reference.contains(QStringLiteral("notes=Second")));
    EXPECT_TRUE(reference.contains(QStringLiteral("patient_name=Ananya Rao")));
    EXPECT_TRUE(reference.contains(QStringLiteral("message_type=festival")));
    EXPECT_TRUE(reference.contains(QStringLiteral("id=B-2|")));
    EXPECT_EQ(reference.count(QStringLiteral("|deleted_at=NULL")), 1);
}

}  // namespace
