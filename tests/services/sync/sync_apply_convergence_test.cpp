#include "sync_apply_test_support.h"

#include "services/sync/sync_apply_domain_writer.h"
#include "services/sync/sync_apply_refusal.h"
#include "services/sync/sync_current_record_reader.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_hybrid_clock.h"

#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

using namespace applytest;
using T = SyncEntityType;

namespace {

const QStringList kDevices = {QStringLiteral("dev-a"), QStringLiteral("dev-b"), QStringLiteral("dev-c")};
// The clinic's other devices, whose history the simulated devices take in pass by pass.
const QStringList kRemoteDevices = {QStringLiteral("remote-x"), QStringLiteral("remote-y"), QStringLiteral("remote-z")};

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
QList<SyncEventRecord> clinicHistory(quint32 seed, int count, const QStringList& devices = kDevices)
{
    QRandomGenerator rng(seed);
    QList<SyncEventRecord> events;
    QSet<int> erased;
    const QStringList names = {"Ananya", "Kiran", "Meera", "Rahul", "Sneha", "Vikram"};
    for (int i = 0; i < count; ++i) {
        const QString device = devices.at(int(rng.bounded(3)));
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

// An erased patient never reappears, whatever arrived after the erasure; a deleted entity
// stays deleted: no live row under a tombstone state.
void expectErasedAndDeletedStay(Harness& h, quint32 seed)
{
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients p JOIN patient_erasure_barriers b ON b.patient_id = "
                      "p.patient_number WHERE p.patient_name <> '' OR p.deleted_at IS NULL"),
              0)
        << "seed " << seed;
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM bills x JOIN patient_erasure_barriers b ON b.patient_id = "
                      "x.patientId WHERE x.amount <> 0 OR x.deleted_at IS NULL"),
              0)
        << "seed " << seed;
    EXPECT_EQ(h.count("SELECT (SELECT COUNT(*) FROM patients p JOIN sync_entity_state s ON s.entity_type = "
                      "'patient' AND s.entity_id = p.patient_number WHERE s.is_tombstone = 1 AND p.deleted_at "
                      "IS NULL) + (SELECT COUNT(*) FROM bills x JOIN sync_entity_state s ON s.entity_type = "
                      "'bill' AND s.entity_id = x.id WHERE s.is_tombstone = 1 AND x.deleted_at IS NULL) + "
                      "(SELECT COUNT(*) FROM appointments x JOIN sync_entity_state s ON s.entity_type = "
                      "'appointment' AND s.entity_id = x.id WHERE s.is_tombstone = 1 AND x.deleted_at IS NULL)"),
              0)
        << "seed " << seed;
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
            expectErasedAndDeletedStay(h, seed);
        }
    }
}

// One clinic device of the pass simulation: its database and apply engine, an event store over
// a wall clock of its own (which stalls, ties with other devices and jumps back), and the ids of
// the events it has taken in.
struct PassDevice {
    PassDevice(DatabaseFactory& factory, const QString& path, const QString& id)
        : h(factory, path, true, id), wall(std::make_shared<SettableClock>(kNow)), store(h.db, id, kTenant, wall),
          writer(kTenant, {kTenant}, [this] { return h.clock->now().toIsoString(); }, LocalDbSyncDomainRecords::make())
    {
        h.db->execute(QStringLiteral("PRAGMA synchronous = OFF"));  // durability is not under test
    }

    bool erased(const QString& patientNumber)
    {
        return h.count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = ?"),
                       {patientNumber})
               > 0;
    }
    bool live(const char* table, const char* key, const QString& id)
    {
        return h.count(QStringLiteral("SELECT COUNT(*) FROM ") + QString::fromLatin1(table) + QStringLiteral(" WHERE ")
                           + QString::fromLatin1(key) + QStringLiteral(" = ? AND deleted_at IS NULL"),
                       {id})
               > 0;
    }

    // A local write as the clinic's stores make it: the rows through the domain writer, the
    // version, state and outbox row through the event store. Returns the event, or none when the
    // write is refused (as a store would refuse it).
    std::optional<SyncEventRecord> edit(const std::function<SyncEventRecord(const SyncVersion&)>& build)
    {
        const SyncEventRecord probe = build(SyncVersion(kNow.micros(), 0, h.localId));
        try {
            const auto result = store.commitMutationWithEvents<int>(
                probe.action(), probe.entityId(), probe.entityType(),
                [&](const int&, const SyncVersion& v) { return build(v).payload(); },
                [&](Database& tx, const SyncVersion& v) {
                    const SyncEventRecord r = build(v);
                    const SyncValidatedEvent e{
                        r, QString(), SyncPayloadContracts::decodeForStorage(r.action(), r.entityType(), r.payload()),
                        std::nullopt};
                    const auto identity = SyncApplyLedger::logicalIdentity(r.entityType(), r.entityId());
                    if (r.action() == SyncAction::delete_)
                        writer.applyDelete(tx, e, identity);
                    else
                        writer.upsert(tx, e, identity);
                    return 0;
                });
            if (result.events.isEmpty())
                return std::nullopt;
            return result.events.first();
        } catch (const SyncApplyRefusal&) {
            return std::nullopt;
        }
    }

    // An erasure made here: its barrier at this device's next version, written as every device
    // writes a barrier, and published. None when it is refused.
    std::optional<SyncEventRecord> erase(const QString& patientNumber)
    {
        const auto row = h.db->query(QStringLiteral("SELECT physical_micros, logical FROM sync_clock WHERE device_id = ?"),
                                     {h.localId});
        std::optional<SyncHybridClock::ClockRow> stored;
        if (!row.isEmpty())
            stored = SyncHybridClock::ClockRow{row.first().at(0).toInteger(), row.first().at(1).toInteger()};
        const SyncVersion v = SyncHybridClock::allocate(wall->now().micros(), stored, h.localId);
        h.db->execute(QStringLiteral("INSERT OR REPLACE INTO sync_clock (device_id, physical_micros, logical) VALUES (?, ?, ?)"),
                      {h.localId, qint64(v.physicalMicros()), qint64(v.logical())});
        const SyncEventRecord e = barrier(patientNumber, v);
        if (h.apply(e).outcome() != SyncApplyOutcome::applied)
            return std::nullopt;
        return e;
    }

    Harness h;
    std::shared_ptr<SettableClock> wall;
    SyncEventStore store;
    SyncApplyDomainWriter writer;
    QSet<QString> seen;
};

// Takes in every published event not seen yet, shuffled, and some seen ones again; then lets
// the retry driver run what it holds.
void takeIn(PassDevice& d, const QList<SyncEventRecord>& published, QRandomGenerator& rng, bool repeats)
{
    QList<SyncEventRecord> batch;
    for (const SyncEventRecord& e : published) {
        if (!d.seen.contains(e.id()))
            batch.append(e);
        else if (repeats && rng.bounded(25) == 0)
            batch.append(e);
    }
    for (qsizetype i = batch.size() - 1; i > 0; --i)
        std::swap(batch[i], batch[qsizetype(rng.bounded(quint32(i + 1)))]);
    for (const SyncEventRecord& e : batch) {
        d.seen.insert(e.id());
        if (e.sourceDeviceId() != d.h.localId)
            d.h.receive(e);
    }
    for (int round = 0; round < 20 && d.h.driver->heldCount() > 0; ++round) {
        const auto due = d.h.driver->nextDueAt();
        if (!due)
            break;
        d.h.clock->set(*due);
        d.h.driver->runDue(1000);
    }
}

// The device's wall clock for this pass: mostly forward with the clinic's time, but it also
// stalls, jumps back, or reads exactly the time of another device or of a remote event.
void stepWall(PassDevice& d, std::int64_t passStartMicros, std::int64_t passLengthMicros,
              const QList<std::int64_t>& others, QRandomGenerator& rng)
{
    const int roll = int(rng.bounded(10));
    if (roll < 2)
        return;  // stalled
    if (roll == 2)
        d.wall->set(Instant::fromMicros(d.wall->now().micros() - std::int64_t(rng.bounded(1, 120)) * 1'000'000));
    else if (roll == 3 && !others.isEmpty())
        d.wall->set(Instant::fromMicros(others.at(rng.bounded(int(others.size())))));
    else
        d.wall->set(Instant::fromMicros(passStartMicros + std::int64_t(rng.bounded(quint32(passLengthMicros / 1000))) * 1000));
}

// One local edit of the kinds staff make: registrations and edits (whole, or a field or two of
// a patient or a visit on screen), deletes of what is on screen, bills, visits, ratings,
// messages, a shared setting, and now and then the erasure of a patient. The owner of a bill, visit or
// message follows from its number, as in the remote history. Nothing of a patient this device
// knows to be erased is edited (the stores refuse it).
std::optional<SyncEventRecord> localEdit(PassDevice& d, QRandomGenerator& rng)
{
    const QStringList names = {"Asha", "Dev", "Farah", "Gopal", "Isha", "Nikhil"};
    const int p = 1 + int(rng.bounded(12));
    const QString number = QStringLiteral("P%1").arg(p);
    const int k = 1 + int(rng.bounded(15));
    const QString owner = QStringLiteral("P%1").arg(k % 12 + 1);
    const QString name = names.at(rng.bounded(names.size()));
    const int stars = 1 + int(rng.bounded(5));
    const double amount = 100 * int(rng.bounded(1, 20));
    const QString created = QStringLiteral("2024-04-%1T10:00:00.000Z").arg(p, 2, 10, QChar(u'0'));
    const int roll = int(rng.bounded(100));
    using Build = std::function<SyncEventRecord(const SyncVersion&)>;
    Build build;
    const QString billId = QStringLiteral("B-%1").arg(k), visit = QStringLiteral("A-%1").arg(k),
                  msg = QStringLiteral("M-%1").arg(k);
    // Staff change a field or two of a record on screen: the stored record with those fields
    // changed, written whole (its unchanged fields keep their versions).
    const auto changedRecord = [&](SyncEntityType type, const QString& id, const QList<std::pair<QString, JsonValue>>& changes)
        -> Build {
        const auto current = SyncCurrentRecordReader::read(*d.h.db, type, id);
        if (!current || current->action != SyncAction::upsert)
            return {};
        return [=, base = current->payload](const SyncVersion& v) {
            JsonObject p = base;
            for (const auto& [k, value] : changes)
                p.insert(k, value);
            p.insert(QStringLiteral("updated_at"), iso(v));
            return record(type, id, SyncAction::upsert, v, p);
        };
    };
    using Changes = QList<std::pair<QString, JsonValue>>;
    const QStringList cities = {"Pune", "Nashik", "Thane"};
    const int which = int(rng.bounded(4));
    const QString mobile = QStringLiteral("9198%1").arg(int(rng.bounded(100'000'000)), 8, 10, QChar(u'0'));
    const QString city = cities.at(rng.bounded(3));
    const Changes patientChange = which == 0   ? Changes{{"mobile_number", mobile}}
                                  : which == 1 ? Changes{{"city", city}}
                                  : which == 2 ? Changes{{"patient_name", name}}
                                               : Changes{{"email_address", name.toLower() + "@example.in"}, {"city", city}};
    const Changes visitChange = which % 2 == 0 ? Changes{{"notes", name + " reviewed"}} : Changes{{"appointment_time", "11:30"}};
    if (roll < 12 && !d.erased(number) && d.live("patients", "patient_number", number))
        build = changedRecord(T::patient, number, patientChange);
    else if (roll < 25 && !d.erased(number))
        build = [=](const SyncVersion& v) { return patient(number, name, v, created); };
    else if (roll < 32 && !d.erased(number) && d.live("patients", "patient_number", number))
        build = [=](const SyncVersion& v) { return removal(T::patient, number, v); };
    else if (roll < 47 && !d.erased(owner))
        build = [=](const SyncVersion& v) { return bill(billId, owner, amount, v); };
    else if (roll < 52 && !d.erased(owner) && d.live("bills", "id", billId))
        build = [=](const SyncVersion& v) { return removal(T::bill, billId, v); };
    else if (roll < 58 && !d.erased(owner) && d.live("appointments", "id", visit))
        build = changedRecord(T::appointment, visit, visitChange);
    else if (roll < 65 && !d.erased(owner))
        build = [=](const SyncVersion& v) { return appointment(visit, owner, name, v); };
    else if (roll < 70 && !d.erased(owner) && d.live("appointments", "id", visit))
        build = [=](const SyncVersion& v) { return removal(T::appointment, visit, v); };
    else if (roll < 78 && p < 10 && !d.erased(number))
        build = [=](const SyncVersion& v) { return rating(number, stars, v); };
    else if (roll < 81 && p < 10 && !d.erased(number) && d.live("star_ratings", "patient_id", number))
        build = [=](const SyncVersion& v) { return removal(T::rating, number, v); };
    else if (roll < 89 && !d.erased(owner))
        build = [=](const SyncVersion& v) { return message(msg, owner, QStringLiteral("festival"), v); };
    else if (roll < 92 && !d.erased(owner) && d.live("message_logs", "sync_id", msg))
        build = [=](const SyncVersion& v) { return removal(T::messageLog, msg, v); };
    else if (roll >= 96 && p >= 6 && !d.erased(number))
        return d.erase(number);
    else if (roll >= 92)
        build = [=](const SyncVersion& v) { return setting(QStringLiteral("template_greeting"), name, v); };
    if (!build)
        return std::nullopt;
    return d.edit(build);
}

// Three to five devices (by seed) take a remote clinic history pass by pass; between passes
// each makes local edits (whole records, or a field or two of a patient or a visit) that the
// others get in a later pass. A device misses whole passes and takes some events twice; its
// wall clock stalls, ties and jumps back. After a last full exchange one more device joins late
// and takes everything at once. Every table ends equal on all of them, deleted rows, field
// versions and sync state included. A few seeds here; scripts/sync-convergence runs many.
TEST(SyncApplyConvergence, LocalEditsLostPassesAndClockFaultsEndIdentical)
{
    const std::int64_t seeds = envOr("HALVYRA_CONVERGENCE_SEEDS", 2);
    const int count = int(envOr("HALVYRA_CONVERGENCE_EVENTS", 200));
    const std::int64_t first = envOr("HALVYRA_CONVERGENCE_FIRST_SEED", 0x5eed);
    const int passes = 10;
    const auto started = std::chrono::steady_clock::now();
    int localErasures = 0;
    for (std::int64_t s = 0; s < seeds; ++s) {
        const quint32 seed = quint32(first + s);
        QRandomGenerator rng(seed ^ 0x9e3779b9u);
        const QList<SyncEventRecord> history = clinicHistory(seed, count, kRemoteDevices);
        QTemporaryDir dir;
        DatabaseFactory factory;
        std::vector<std::unique_ptr<PassDevice>> devices;
        // Three to five devices, by seed.
        const int deviceCount = 3 + int(seed % 3);
        for (const char* id : {"dev-a", "dev-b", "dev-c", "dev-d", "dev-e"}) {
            if (int(devices.size()) == deviceCount)
                break;
            devices.push_back(std::make_unique<PassDevice>(factory, dir.filePath(QString::fromLatin1(id) + ".db"),
                                                           QString::fromLatin1(id)));
        }
        QList<SyncEventRecord> published;
        int edits = 0;
        int merged = 0;  // edits of a field or two of a stored patient or visit
        const std::int64_t passLength = std::int64_t(count / passes) * 1'000'000;
        for (int pass = 0; pass < passes; ++pass) {
            const qsizetype from = history.size() * pass / passes, to = history.size() * (pass + 1) / passes;
            QList<std::int64_t> times;
            for (qsizetype i = from; i < to; ++i)
                times.append(history.at(i).version().physicalMicros());
            published += history.mid(from, to - from);
            std::vector<int> order;
            for (int i = 0; i < deviceCount; ++i)
                order.push_back(i);
            for (int i = deviceCount - 1; i > 0; --i)
                std::swap(order[i], order[rng.bounded(i + 1)]);
            for (int i : order) {
                PassDevice& d = *devices[i];
                for (const auto& other : devices)
                    if (other.get() != &d)
                        times.append(other->wall->now().micros());
                stepWall(d, kNow.micros() + pass * passLength, passLength, times, rng);
                // A sixth of the passes are lost (one always: dev-b's fifth).
                const bool lostPass = rng.bounded(6) == 0 || (pass == 4 && i == 1);
                if (!lostPass)
                    takeIn(d, published, rng, true);
                // One erasure made on a device in every run, besides those its staff make at random.
                std::optional<SyncEventRecord> erasure;
                if (pass == 6 && i == order.front() && !d.erased(QStringLiteral("P7")))
                    erasure = d.erase(QStringLiteral("P7"));
                for (int e = int(rng.bounded(5)) + (erasure ? 1 : 0); e > 0; --e)
                    if (auto event = erasure ? std::exchange(erasure, std::nullopt) : localEdit(d, rng)) {
                        merged += event->payload().contains(SyncFieldMerge::kMember) ? 1 : 0;
                        localErasures += event->entityType() == T::patientErasureBarrier ? 1 : 0;
                        published.append(*event);
                        d.seen.insert(event->id());
                        ++edits;
                    }
            }
        }
        for (int round = 0; round < 2; ++round)
            for (const auto& d : devices)
                takeIn(*d, published, rng, round == 0);
        devices.push_back(std::make_unique<PassDevice>(factory, dir.filePath("dev-late.db"), QStringLiteral("dev-late")));
        takeIn(*devices.back(), published, rng, true);

        QString reference;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            Harness& h = devices[i]->h;
            EXPECT_EQ(h.driver->heldCount(), 0) << "seed " << seed << " device " << h.localId.toStdString();
            EXPECT_EQ(h.text("PRAGMA integrity_check"), u"ok");
            expectErasedAndDeletedStay(h, seed);
            const QString dumped = dump(*h.db);
            if (i == 0)
                reference = dumped;
            else if (dumped != reference) {
                ADD_FAILURE() << "seed " << seed << " device " << h.localId.toStdString() << " differs from dev-a";
                keepForDiff(reference, dumped, seed, int(i));
            }
        }
        EXPECT_GT(edits, 0);
        EXPECT_GT(merged, 0);
    }
    EXPECT_GT(localErasures, 0);
    std::cout << "[ convergence ] " << seeds << " seeds of " << count << " remote events with local edits and "
              << localErasures << " local erasures in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
}

// An erased patient's bill with upserts and deletes around the erasure, in every order: the
// delete is applied whatever the barrier, so the state ends as the newer of the barrier and the
// newest delete (here the delete that a newer upsert had beaten before the erasure arrived), and
// the row keeps the erasure's form and time.
TEST(SyncApplyConvergence, ErasedPatientsDeletesEndAlikeInEveryOrder)
{
    const auto v = [](int seconds, const char* device) {
        return versionAt(std::int64_t(seconds) * 1'000'000, QString::fromLatin1(device));
    };
    const QList<SyncEventRecord> events = {
        patient("P11", "Kiran", v(1, "dev-a")),     bill("B-1", "P11", 100, v(2, "dev-a")),
        removal(T::bill, "B-1", v(5, "dev-b")),     bill("B-1", "P11", 300, v(7, "dev-c")),
        barrier("P11", v(3, "dev-c")),              removal(T::patient, "P11", v(4, "dev-b")),
    };
    QTemporaryDir dir;
    DatabaseFactory factory;
    QList<int> order{0, 1, 2, 3, 4, 5};
    QString reference;
    int n = 0;
    do {
        if (n++ % 24 != 0)  // a spread of the 720 orders
            continue;
        Harness h(factory, dir.filePath(QStringLiteral("order-%1.db").arg(n)));
        h.db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
        for (int i : order)
            ASSERT_NE(h.apply(events.at(i)).outcome(), SyncApplyOutcome::quarantined);
        const QString dumped = dump(*h.db);
        if (reference.isEmpty())
            reference = dumped;
        else
            ASSERT_EQ(dumped, reference) << "order " << n;
        EXPECT_EQ(h.text("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'bill'"), events.at(2).id());
        EXPECT_EQ(h.text("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'patient'"), events.at(5).id());
        EXPECT_EQ(h.text("SELECT deleted_at FROM bills"), events.at(4).payload().value("erased_at").toString());
        EXPECT_EQ(h.count("SELECT amount FROM bills"), 0);
    } while (std::next_permutation(order.begin(), order.end()));
}

// A device's own edit below a delete is what the deleted row keeps, as on the device that took
// the edit from it: an older upsert arriving later does not overwrite it. A delete made here
// keeps its time, so an older upsert arriving later is written under it as elsewhere.
TEST(SyncApplyConvergence, OwnEditsBelowADeleteAreWeighedLikeInboundOnes)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    PassDevice a(factory, dir.filePath("a.db"), QStringLiteral("dev-a"));
    PassDevice b(factory, dir.filePath("b.db"), QStringLiteral("dev-b"));
    const auto at = [](int seconds, const char* device) {
        return versionAt(std::int64_t(seconds) * 1'000'000, QString::fromLatin1(device));
    };
    a.wall->set(Instant::fromMicros(kNow.micros() + 8'000'000));
    const auto own = a.edit([](const SyncVersion& v) { return appointment("A-1", "P1", "Own note", v); });
    ASSERT_TRUE(own);
    b.wall->set(Instant::fromMicros(kNow.micros() + 3'000'000));
    const auto ownBill = b.edit([](const SyncVersion& v) { return bill("B-1", "P1", 100, v); });
    b.wall->set(Instant::fromMicros(kNow.micros() + 9'000'000));
    const auto ownDelete = b.edit([](const SyncVersion& v) { return removal(T::bill, "B-1", v); });
    ASSERT_TRUE(ownBill && ownDelete);
    const QList<SyncEventRecord> inbound = {removal(T::appointment, "A-1", at(10, "remote-x")),
                                            appointment("A-1", "P1", "Older note", at(5, "remote-y")),
                                            bill("B-1", "P1", 400, at(4, "remote-y"))};
    for (const SyncEventRecord& e : inbound) {
        a.h.receive(e);
        b.h.receive(e);
    }
    a.h.receive(*ownBill);
    a.h.receive(*ownDelete);
    b.h.receive(*own);
    EXPECT_EQ(a.h.text("SELECT notes FROM appointments WHERE id = 'A-1'"), u"Own note");
    EXPECT_EQ(b.h.text("SELECT notes FROM appointments WHERE id = 'A-1'"), u"Own note");
    for (PassDevice* d : {&a, &b})
        EXPECT_EQ(d->h.count("SELECT CAST(amount AS INTEGER) FROM bills WHERE id = 'B-1' AND deleted_at IS NOT NULL"), 400);
    EXPECT_EQ(dump(*a.h.db), dump(*b.h.db));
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

// An erased patient's rating beside a clinic-wide ratings clear, in every order: its state is
// the newest of the erasure, the rating's deletes and the clear, and its row keeps the erasure's
// form and time (the clear and a delete below it moved the row's time, or left the state at
// the erasure, depending on which came first). A delete and an upsert after the erasure, with a
// clear between them or after them.
TEST(SyncApplyConvergence, AnErasedPatientsRatingEndsAlikeBesideARatingsClear)
{
    const auto v = [](int ms, const char* device) { return versionAt(std::int64_t(ms) * 1'000, QString::fromLatin1(device)); };
    QTemporaryDir dir;
    DatabaseFactory factory;
    int n = 0;
    for (const int clearAt : {2500, 4000}) {
        const QList<QList<SyncEventRecord>> slots = {
            {rating("P7", 3, v(1000, "remote-x")), rating("P8", 3, v(1000, "remote-x"))},
            {barrier("P7", v(2000, "dev-d")), barrier("P8", v(2000, "dev-d"))},
            {removal(T::rating, "P7", v(3000, "remote-y")), rating("P8", 4, v(3000, "remote-y"))},
            {setting(QStringLiteral("ratings_cleared_at"), iso(v(clearAt, "remote-z")), v(clearAt, "remote-z"))},
        };
        QList<int> order{0, 1, 2, 3};
        QString reference;
        do {
            Harness h(factory, dir.filePath(QStringLiteral("clear-%1.db").arg(n++)));
            h.db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
            for (int i : order)
                for (const SyncEventRecord& e : slots.at(i))
                    ASSERT_NE(h.apply(e).outcome(), SyncApplyOutcome::quarantined);
            EXPECT_EQ(h.count("SELECT COUNT(*) FROM star_ratings WHERE deleted_at <> '2024-05-01T09:30:02.000000Z' OR "
                              "rating <> 0"),
                      0);
            const QString dumped = dump(*h.db);
            if (reference.isEmpty())
                reference = dumped;
            else
                EXPECT_EQ(dumped, reference) << "clear at " << clearAt << " order " << order[0] << order[1] << order[2]
                                             << order[3];
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

}  // namespace

