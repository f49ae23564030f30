/*
 * Wires the import services around one test device, so that a test can take staged CSV rows
 * through to stored patients. The committer gets its outside operations as lambdas: runInBatch
 * opens a store batch and publishes it in active, and the writer's callback reads that pointer, so
 * both work in the same batch. Grants are issued and spent in memory. The failure flags and hooks
 * are read at call time, so a test can change them after SetUp has built the whole rig.
 */
#pragma once

// A clinic database with the patient store, the staging repository, the planner, the committer
// over the store's CSV writer, and a coordinator whose presence confirmations a test scripts.

#include "csv_test_support.h"
#include "services/csv_import/csv_commit_exception.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_planner.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/csv_import_schema.h"
#include "services/csv_import/patient_csv_import_committer.h"
#include "services/patients/atomic_csv_patient_writer.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_store_fixture.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/security/privileged_action_denied.h"

#include <atomic>
#include <set>

namespace csvstore {

using patienttest::Device;

// Grants as the guard issues them: single use, bound to the kind and the digest.
struct ScriptedGrants {
    // Stays in force until the test resets it. A refused call throws before a token is made, so
    // issued does not move.
    std::optional<QString> refuse;  // the denial code of the next authorisations
    std::set<QString> outstanding;
    int issued = 0;
    PrivilegedActionGrant authorize(const QByteArray& digest)
    {
        if (refuse)
            throw PrivilegedActionDenied(*refuse);
        PrivilegedActionGrant g;
        g.kind = HighRiskActionKind::bulkPatientImport;
        g.digest = digest;
        g.token = QStringLiteral("grant-%1").arg(++issued);
        outstanding.insert(g.token);
        return g;
    }
    void consume(const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest)
    {
        // The erase comes first, so a known token is spent even when the check below rejects it. A
        // grant presented with the wrong digest throws, and a second try with the right digest
        // throws too, because erase then returns 0.
        const bool known = outstanding.erase(grant.token) == 1;
        if (!known || kind != grant.kind || grant.digest != digest.toByteArray())
            throw PrivilegedActionDenied(QStringLiteral("grant_invalid"));
    }
};

struct Rig {
    // Members initialise in declaration order, so device gets clockIn while it still holds the
    // clock, and only then is it moved into clock. Declaring clock first would hand device an
    // empty pointer.
    Rig(DatabaseFactory& factory, const QString& folder, std::shared_ptr<SettableClock> clockIn)
        : device(factory, folder, QStringLiteral("dev-a1"), clockIn), clock(std::move(clockIn))
    {
        CsvImportSchema::create(*device.db);
        int n = 0;
        // The lambda keeps its own copy of n, hence mutable. Ids are predictable and padded to
        // twelve digits: the first is 00000000-0000-4000-8000-000000000001.
        repository = std::make_shared<CsvImportRepository>(
            device.db, [n]() mutable { return QStringLiteral("00000000-0000-4000-8000-%1").arg(++n, 12, 10, QLatin1Char('0')); },
            clock);
        planner = std::make_shared<CsvImportPlanner>(device.db, repository);
        // Runs when the writer asks for its batch. The counter moves only while beforeWrite is
        // set, so a hook sees 1, 2, 3 from its first call, and a hook that throws keeps the writer
        // from getting the batch.
        writer = std::make_shared<AtomicCsvPatientWriter>(*device.records, [this] {
            if (beforeWrite)
                beforeWrite(++writes);
            return active.load();
        });
        PatientCsvImportCommitter::Operations ops;
        ops.ensureOriginTag = [this] { return device.tags->ensureOriginTag(); };
        ops.mint = [](Database& tx, const QString& tag, std::int64_t minimum) {
            const auto m = PatientIdentityQueries::mint(tx, tag, minimum);
            return PatientCsvImportCommitter::Minted{m.display, m.identity};
        };
        ops.mintNext = [](Database& tx, const QString& tag, std::int64_t minimum) {
            const auto m = PatientIdentityQueries::mintFrom(tx, tag, minimum);
            return PatientCsvImportCommitter::Minted{m.display, m.identity};
        };
        // The scripted failure comes before the call into the device's tags, so the witness stays
        // as it was.
        ops.raiseWitness = [this](const QString& tag, std::int64_t seq) {
            if (witnessFails)
                throw StateError(QStringLiteral("witness_unavailable"));
            device.tags->raiseWitness(tag, seq);
        };
        ops.runInBatch = [this](const std::function<void(Database&)>& body) {
            device.store->commitBatch<int>([&](SyncMutationBatch& batch) {
                if (holdCounterRows)
                    batch.holdCounterRows();
                // The batch is a reference that belongs to commitBatch, so the pointer is
                // published only while body runs. Both exits clear it, or a later write would find
                // a batch that has ended.
                active.store(&batch);
                try {
                    body(batch.transaction());
                } catch (...) {
                    active.store(nullptr);
                    // Rethrown so that commitBatch sees the failure instead of a normal return.
                    throw;
                }
                active.store(nullptr);
                return 0;
            });
        };
        ops.consumeGrant = [this](const PrivilegedActionGrant& g, HighRiskActionKind k, QByteArrayView d) {
            grants.consume(g, k, d);
        };
        committer = std::make_shared<PatientCsvImportCommitter>(repository, writer, ops, clock);
        CsvImportCoordinator::Callbacks callbacks;
        callbacks.refresh = [this] {
            // Counted before the scripted failure, so a refresh that throws is counted as well.
            ++refreshes;
            if (refreshFails)
                throw StateError(QStringLiteral("refresh_failed"));
        };
        callbacks.sync = [this] {
            if (syncFails)
                throw StateError(QStringLiteral("drive_flush_failed"));
        };
        callbacks.authorize = [this](const QString&, const QByteArray& digest) { return grants.authorize(digest); };
        coordinator = std::make_shared<CsvImportCoordinator>(repository, planner, committer, callbacks);
    }

    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return device.count(sql, args); }
    qint64 patients() { return count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")); }
    qint64 patientEvents() { return device.outbox(QStringLiteral("patient"), QStringLiteral("upsert")); }
    QString state(const QString& id) { return device.db->queryValue(QStringLiteral("SELECT state FROM csv_import_sessions WHERE id = ?"), {id}).toText(); }

    // A session of staged rows in the given dispositions, canonical fields as JSON text.
    QString stagedSession(const QList<std::pair<QString, QString>>& rows)
    {
        const QString id = repository->createSession(QStringLiteral("{}"), QStringLiteral("patients.csv"), 100,
                                                     QStringLiteral("{\"ignoredColumns\":0}"));
        QList<CsvStagedRowDraft> drafts;
        std::int64_t n = 0;
        // Braced initialisers are evaluated left to right, so ++n takes effect before the hash
        // text reads n: the first row is record 1 with hash h1, the second is record 2 with h2.
        for (const auto& [disposition, json] : rows)
            drafts.append(CsvStagedRowDraft{++n, disposition, json, QStringLiteral("h%1").arg(n), std::nullopt, std::nullopt});
        repository->stageRows(drafts, id);
        return id;
    }

    Device device;
    std::shared_ptr<SettableClock> clock;
    std::shared_ptr<CsvImportRepository> repository;
    std::shared_ptr<CsvImportPlanner> planner;
    // Null outside runInBatch. The lambdas above capture this, so a Rig must stay at one address;
    // the atomic member also rules out copying and moving it.
    std::atomic<SyncMutationBatch*> active{nullptr};
    std::shared_ptr<AtomicCsvPatientWriter> writer;
    std::shared_ptr<PatientCsvImportCommitter> committer;
    std::shared_ptr<CsvImportCoordinator> coordinator;
    ScriptedGrants grants;
    bool holdCounterRows = false;  // the batch runner as the store's coordinator factory builds it
    std::function<void(int)> beforeWrite;
    int writes = 0;
    int refreshes = 0;
    bool witnessFails = false;
    bool refreshFails = false;
    bool syncFails = false;
};

class CsvStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Set before the rig is built, so that the device and the services start from the same
        // fixed instant.
        clock->set(Instant::fromMillis(1'717'000'000'123));
        rig = std::make_unique<Rig>(factory, dir.path(), clock);
    }
    // Destroys the rig while the factory and the temporary folder it was built on still exist;
    // QTemporaryDir removes the folder in its destructor.
    void TearDown() override { rig.reset(); }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<Rig> rig;
};

}  // namespace csvstore
