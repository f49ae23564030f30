// Exact reconciliation and the full outbox seed on a clinic of 100,000 patients, in the
// encrypted clinic file with the program's settings.
//
// Two databases hold the same 100,000 patients; A then makes 1,000 more commits. Measured, each
// with the time taken, the rows the source read and the peak resident memory it added:
//  - a pass from A to B when B is a known peer (only what changed since its last pass);
//  - a pass from A to B when B is new (the whole history), for comparison;
//  - the full outbox seed of A for a new Drive namespace (every state checked, nothing held
//    in memory beyond one chunk).
// The pages go through the peer batch codec and B applies them with its engine.

#include "bench_memory.h"

#include "runtime/json_writer.h"
#include "runtime/secure_buffer.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "services/local_db/local_db_sync_domain_records.h"
#include "services/sync/sqlite_sync_reconciliation_source.h"
#include "services/sync/sync_apply_domain_writer.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_current_record_reader.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_exact_history.h"
#include "services/sync/sync_full_outbox_seed.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync/sync_peer_reconciliation_progress.h"
#include "services/sync/sync_peer_reconciler.h"
#include "services/sync/sync_source_authority.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Commits a whole clinic through the event store, copies its closed file to make the receiving
// side, then edits part of the first so that the two differ. openClinic prepares either file,
// commitPatients writes both the history and the edits, and pass carries each reconciliation
// message through the codecs to the receiver, keeping that time apart from the reading. measure
// wraps each timed job. The order in main matters: the peer progress is saved before the copy, the
// edits come after it, and the known-peer pass runs first because it starts from that saved
// progress.
const char* const kRawKey = "x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'";
const QString kTenant = QStringLiteral("6f1c2b7a-3d4e-4f5a-8b6c-7d8e9f0a1b2c");

// Answers yes for whichever device is asked about, so source admission does not decide which
// events engineB takes.
class Everyone final : public SyncSourceAuthority {
public:
    bool isAdmitted(const QString&) const override { return true; }
    bool isAdministrator(const QString&) const override { return true; }
};

// Runs once to create the first file and again to reopen it and open its copy, so each step here
// also meets a database that is already filled.
std::shared_ptr<Database> openClinic(DatabaseFactory& factory, const QString& path)
{
    DatabaseOpenOptions options;
    options.singleInstance = false;
    options.key = SecureBuffer(QByteArray(kRawKey));
    const auto& installers = LocalDbInstallerRegistry::shared();
    // The schema is put into the options before open, which takes them by move; nothing may use
    // options after that call.
    LocalDbSchema::applyTo(options, installers);
    auto db = factory.open(path, std::move(options));
    // Both sync schema steps share one transaction, so they are committed together. The first of
    // them is given the tenant through its context.
    db->transaction([&](Database& tx) {
        installers.run(LocalDbInstallerSlot::syncSchemaV27, tx, LocalDbInstallerRegistry::Context{kTenant});
        installers.run(LocalDbInstallerSlot::syncTransportSchemaV28, tx);
    });
    LocalDbSchema::ensurePatientWorkflowColumns(*db);
    LocalDbSchema::ensurePatientSearchTable(*db);
    SyncDriveWatermark::install(*db);
    SyncExactHistory::install(*db);
    // The tenant is spliced into the JSON text as it stands, which works because it holds only hex
    // digits and hyphens. OR REPLACE lets the same setting be written again when a file that
    // already has it is opened.
    db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('sync_state_bootstrap_v1', ?)"),
                {QStringLiteral("{\"completed_at\":\"2024-05-01T09:00:00.000Z\",\"schema_version\":1,"
                                "\"tenant_namespace\":\"")
                 + kTenant + QStringLiteral("\"}")});
    return db;
}

// An edit of 0 gives the first form of the patient and any other value gives the second. They
// differ in patient_name alone; even updated_at stays the same, so a later commit is not marked by
// its payload's time.
JsonObject payloadFor(const QString& number, int edit)
{
    JsonObject p;
    // Every upsert field gets a default value first, so fields without sample data are still
    // present in the payload. The inserts below replace some of them.
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::patient))
        p.insert(f, JsonValue());
    p.insert(QStringLiteral("patient_number"), number);
    p.insert(QStringLiteral("patient_name"), edit ? QStringLiteral("Ananya Sharma-Rao") : QStringLiteral("Ananya Sharma"));
    p.insert(QStringLiteral("mobile_number"), QStringLiteral("+919845012345"));
    p.insert(QStringLiteral("city"), QStringLiteral("Pune"));
    p.insert(QStringLiteral("locality"), QStringLiteral("Kothrud"));
    p.insert(QStringLiteral("created_at"), QStringLiteral("2024-05-01T09:30:00.000Z"));
    p.insert(QStringLiteral("updated_at"), QStringLiteral("2024-05-01T09:30:00.000Z"));
    return p;
}

// Patients first..last committed through the event store in batches of 2,000.
void commitPatients(SyncEventStore& store, int first, int last, int edit)
{
    // The last batch is cut at last: 1 to 100,000 makes 50 full batches, while 1 to 1,000 makes
    // one batch that ends at min(1000, 2000) = 1000. A last below first commits nothing.
    for (int start = first; start <= last; start += 2000) {
        // The batch has no result of its own; the int and the 0 returned at the end only fill the
        // template's result type.
        store.commitBatch<int>([&](SyncMutationBatch& batch) {
            for (int i = start; i <= std::min(last, start + 1999); ++i) {
                // The number depends on i alone (7 gives P7-7K3M9QXD), so a second call over the
                // same range edits the same patients instead of adding new ones.
                const QString number = QStringLiteral("P%1-7K3M9QXD").arg(i);
                // The write callback holds number by reference, and number ends with each turn of
                // the loop, so the callback has to run before appendMutation returns. The other
                // callback hands the written payload back unchanged.
                batch.appendMutation<JsonObject>(
                    SyncAction::upsert, number, SyncEntityType::patient,
                    [](const JsonObject& back, const SyncVersion&) { return back; },
                    [&](Database& tx, const SyncVersion&) {
                        // Clearing the row first lets one write path serve both new and edited
                        // patients. For a new patient it deletes nothing.
                        tx.execute(QStringLiteral("DELETE FROM patients WHERE patient_number = ?"), {number});
                        SyncApplyDomainWriter::writeRow(
                            tx, QStringLiteral("patients"),
                            SyncPayloadContracts::decodeForStorage(SyncAction::upsert, SyncEntityType::patient,
                                                                   payloadFor(number, edit)),
                            std::nullopt);
                        // The event's payload is read back through the same transaction after the
                        // write, so it reflects what the row now holds and not the object built by
                        // payloadFor.
                        return SyncCurrentRecordReader::read(tx, SyncEntityType::patient, number).value().payload;
                    });
            }
            return 0;
        });
    }
}

// What one timed job cost: wall time on the steady clock, and memory in kB above what the process
// held when the job began.
struct Measured {
    double seconds = 0;
    long peakAddedKb = 0;
};

// The peak is reset before the base is read, so earlier work does not count towards it. A base of
// 200,000 kB and a later peak of 230,000 kB give 30,000 kB added. The body returns nothing;
// callers take its result out through a captured variable.
template <class F>
Measured measure(F&& body)
{
    bench_memory::resetPeak();
    const long base = bench_memory::statusKb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), bench_memory::statusKb("VmHWM:") - base};
}

// The counts of one pass. The send callback fills events and sendSeconds while the pass runs; the
// row and statement counts are taken from the source afterwards.
struct PassResult {
    SyncPeerReconciliationReport report;
    std::int64_t events = 0;
    double sendSeconds = 0;  // the codecs and the receiver's apply, inside the pass
    std::int64_t rowsScanned = 0;
    std::int64_t statements = 0;
};

// One pass from A to B; the receiver applies what it gets when asked to (otherwise it only
// decodes it, as a peer that already holds the events would end with duplicates).
PassResult pass(const std::shared_ptr<Database>& from, SyncApplyEngine& to, const QString& peer, bool known, bool apply)
{
    PassResult out;
    // Stands in for the network: the message is turned into bytes and decoded from them, so both
    // ends of the codec are timed. It reports success for every message.
    auto send = [&](const JsonObject& message) {
        const auto t0 = std::chrono::steady_clock::now();
        const QByteArray bytes = JsonWriter::write(JsonValue(message));
        // A status message is written to bytes but not decoded as a batch, so it adds to the time
        // and not to the event count.
        if (message.value(QStringLiteral("type")) != JsonValue("SYNC_HISTORY_STATUS")) {
            for (const JsonObject& e : SyncPeerBatchCodec::decodeV2Bytes(bytes)) {
                const SyncEventRecord record = SyncEventCodec::decodeV2(JsonValue(e), QSet<QString>{kTenant});
                // Without apply the event is still decoded and counted, so the receiver's database
                // is left as it was.
                if (apply)
                    to.apply(record, SyncApplyPolicy::versioned);
                ++out.events;
            }
        }
        out.sendSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return true;
    };
    // Both branches must set this, since the counters below are read through it: the known branch
    // receives it through the last argument, the other creates it.
    std::shared_ptr<SqliteSyncReconciliationSource> source;
    if (known) {
        out.report = SyncPeerReconciliationProgress::reconcileWithPeer(from, kTenant, peer, [] { return true; }, send,
                                                                       Instant::fromUtc(2024, 5, 2), &source);
    } else {
        // This branch does not use peer or any saved progress, so it covers the whole history even
        // though main has stored progress for the same device name.
        source = std::make_shared<SqliteSyncReconciliationSource>(from, kTenant);
        out.report = SyncPeerReconciler(source, [] { return true; }, send).reconcile();
    }
    out.rowsScanned = source->rowsScanned();
    out.statements = source->statementCount();
    return out;
}

}  // namespace

// Setup runs in a block of its own so that the first store and database handle are gone before the
// file is copied.
int main()
{
    // A value that is not a number counts as 0. With fewer than 1,000 patients the later edit step
    // also creates some: with 500 it makes 500 edits and 500 new patients.
    const int patients = std::getenv("HALVYRA_BENCH_PATIENTS") ? std::atoi(std::getenv("HALVYRA_BENCH_PATIENTS")) : 100000;
    // Declared ahead of the database handles, so it is destroyed after them and the files are
    // removed only once the handles are gone.
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString pathA = dir.filePath(QStringLiteral("a.db"));
    const QString pathB = dir.filePath(QStringLiteral("b.db"));
    {
        auto a = openClinic(factory, pathA);
        SyncEventStore store(a, QStringLiteral("dev-a"), kTenant);
        const auto t0 = std::chrono::steady_clock::now();
        commitPatients(store, 1, patients, 0);
        std::printf("setup: %d patients committed in %.1f s\n", patients,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // B has had A's whole history: its peer progress on A is the present high water.
        SyncPeerReconciliationProgress::save(*a, kTenant, QStringLiteral("dev-b"), SyncExactHistory::changeHighWater(*a),
                                             Instant::fromUtc(2024, 5, 1));
        // Only the main file is copied, so commits still in the write-ahead log are first moved
        // into it; without that the copy could lack them.
        a->execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        a->close();
    }
    QFile::copy(pathA, pathB);
    auto a = openClinic(factory, pathA);
    auto b = openClinic(factory, pathB);
    // The store is opened again under the same device name, so the edits continue the history that
    // the setup began.
    SyncEventStore storeA(a, QStringLiteral("dev-a"), kTenant);
    SyncApplyEnvironment env;
    env.domainRecords = LocalDbSyncDomainRecords::make();
    env.sourceAuthority = std::make_shared<Everyone>();
    SyncApplyEngine engineB(b, QStringLiteral("dev-b"), kTenant, QSet<QString>{}, env);

    // The two databases now differ by 1,000 events.
    commitPatients(storeA, 1, 1000, 1);

    // Filled from inside the measured body, because measure returns only the cost. This pass
    // applies to B, so B has the edits once it ends.
    PassResult known;
    const Measured knownCost = measure([&] { known = pass(a, engineB, QStringLiteral("dev-b"), true, true); });
    std::printf("known peer, 1,000 missing of %d: %.3f s (reading %.3f s, codecs and B's apply %.3f s), %lld events sent, "
                "%lld rows read, %lld statements, peak +%ld kB, unavailable %lld\n",
                patients, knownCost.seconds, knownCost.seconds - known.sendSeconds, known.sendSeconds, (long long)known.events, (long long)known.rowsScanned,
                (long long)known.statements, knownCost.peakAddedKb, (long long)known.report.exactEnvelopeUnavailable);

    PassResult fresh;
    // Runs with apply off, so the time holds reading and codecs but no writes to B.
    const Measured freshCost = measure([&] { fresh = pass(a, engineB, QStringLiteral("dev-b"), false, false); });
    std::printf("new peer, whole history of %d: %.3f s (reading %.3f s, codecs %.3f s), %lld events sent, %lld rows read, "
                "%lld statements, peak +%ld kB, unavailable %lld\n",
                patients, freshCost.seconds, freshCost.seconds - fresh.sendSeconds, fresh.sendSeconds, (long long)fresh.events, (long long)fresh.rowsScanned,
                (long long)fresh.statements, freshCost.peakAddedKb, (long long)fresh.report.exactEnvelopeUnavailable);

    SyncFullSeedReport seed;
    // Dropped just before the seed and outside the measured body, so its cost is not in the seed's
    // time.
    SyncDriveWatermark::forget(*a);
    const Measured seedCost = measure([&] { seed = SyncFullOutboxSeed::run(*a, QSet<QString>{kTenant}); });
    std::printf("full seed of %d patients: %.3f s, %lld re-queued, %lld unavailable, peak +%ld kB\n", patients,
                seedCost.seconds, (long long)seed.enqueued.value(QStringLiteral("patient")),
                (long long)seed.unavailable.value(QStringLiteral("exactEnvelopeUnavailable")), seedCost.peakAddedKb);
    // The send time is taken off both passes so that only the reading is compared. The floor of 1
    // keeps the row ratio from dividing by zero; 5,000 rows against 500,000 print as 0.0100x.
    std::printf("known-peer pass / new-peer pass: reading %.4fx time, %.4fx rows read\n",
                (knownCost.seconds - known.sendSeconds) / (freshCost.seconds - fresh.sendSeconds),
                double(known.rowsScanned) / double(std::max<std::int64_t>(1, fresh.rowsScanned)));
    return 0;
}
