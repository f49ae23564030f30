/*
 * Wires the parts of a CSV import together and returns the coordinator that drives them. The
 * committer receives its batch, minting, origin-tag and grant steps as callbacks, and writes
 * patients through the CSV writer. The writer and runInBatch share one slot for the active batch:
 * runInBatch fills it around the commit body, and the writer reads it at each write or flush to
 * prove that it runs inside that commit.
 */
#include "services/patients/csv_import_coordinator_factory.h"

#include "runtime/state_error.h"
#include "services/app_event_bus.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/csv_import/csv_import_planner.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/patient_csv_import_committer.h"
#include "services/local_record_context.h"
#include "services/patients/atomic_csv_patient_writer.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_records.h"
#include "services/security/privileged_action_guard.h"
#include "services/sync/post_commit_sync_flush.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"

#include <atomic>

// The callbacks keep references to the guard and to the patient store's origin tags, and a plain
// pointer to the bus, so these must outlive the returned coordinator.
std::unique_ptr<CsvImportCoordinator> CsvImportCoordinatorFactory::create(const LocalRecordContext& context,
                                                                          PatientRecords& patients,
                                                                          PrivilegedActionGuard& guard)
{
    auto db = context.database ? context.database() : nullptr;
    if (!db)
        throw StateError(QStringLiteral("LocalDbService must be initialized before importing a CSV file."));
    // One repository serves the planner, the committer and the coordinator, so all three work on
    // the same staging store and clock.
    auto repository = std::make_shared<CsvImportRepository>(db, CsvImportRepository::UuidGenerator(), context.clock);
    auto planner = std::make_shared<CsvImportPlanner>(db, repository);
    // The active batch: set only while a commit body runs.
    auto active = std::make_shared<std::atomic<SyncMutationBatch*>>(nullptr);
    // The slot is captured by shared pointer and read when the writer asks, not now; outside a
    // commit body it holds null and the writer refuses.
    auto writer = std::make_shared<AtomicCsvPatientWriter>(patients, [active] { return active->load(); });
    PatientCsvImportCommitter::Operations ops;
    PatientOriginTagStore& tags = patients.originTags();
    ops.ensureOriginTag = [&tags] { return tags.ensureOriginTag(); };
    ops.mint = [](Database& tx, const QString& tag, std::int64_t minimum) {
        const auto minted = PatientIdentityQueries::mint(tx, tag, minimum);
        return PatientCsvImportCommitter::Minted{minted.display, minted.identity};
    };
    // Differs from mint only in calling mintFrom; both run in the transaction they are given, so a
    // number taken there belongs to the same commit as the rows.
    ops.mintNext = [](Database& tx, const QString& tag, std::int64_t minimum) {
        const auto minted = PatientIdentityQueries::mintFrom(tx, tag, minimum);
        return PatientCsvImportCommitter::Minted{minted.display, minted.identity};
    };
    ops.raiseWitness = [&tags](const QString& tag, std::int64_t sequence) { tags.raiseWitness(tag, sequence); };
    // The provider is kept rather than a store, so each commit asks for the store bound at that
    // moment and refuses when there is none.
    auto eventStore = context.localEventStore;
    ops.runInBatch = [eventStore, active](const std::function<void(Database&)>& body) {
        auto store = eventStore ? eventStore() : nullptr;
        if (!store)
            throw StateError(QStringLiteral("A bound local tenant identity is required before clinical writes."));
        store->commitBatch<int>([&](SyncMutationBatch& batch) {
            // Only the import's patient writes append events in this transaction.
            batch.holdCounterRows();
            // Set before the body runs, since the body's first patient write already looks for the
            // batch.
            active->store(&batch);
            try {
                body(batch.transaction());
            } catch (...) {
                // The batch belongs to commitBatch and must not be reached after this call, so the
                // slot is emptied on failure too. The exception is then passed on so that
                // commitBatch learns of the failure.
                active->store(nullptr);
                throw;
            }
            active->store(nullptr);
            // The batch must return a value of its template type; nobody reads this one.
            return 0;
        });
    };
    // Hands the guard the action kind and digest along with the grant, so the grant is consumed
    // for one stated import and not for imports in general.
    ops.consumeGrant = [&guard](const PrivilegedActionGrant& grant, HighRiskActionKind kind, QByteArrayView digest) {
        guard.consume(grant, kind, digest);
    };
    auto committer = std::make_shared<PatientCsvImportCommitter>(repository, writer, ops, context.clock);
    CsvImportCoordinator::Callbacks callbacks;
    AppEventBus* bus = context.bus;
    callbacks.refresh = [bus] {
        if (bus)
            bus->emit(QStringLiteral("patient_updated"), JsonObject{{QStringLiteral("source"), "csv_import"}});
    };
    // The new events are already in drive_outbox; this only sends them sooner.
    callbacks.sync = [] { PostCommitSyncFlush::shared().run(); };
    // The digest and the session id go into the request, which ties the approval to this import
    // session and its content.
    callbacks.authorize = [&guard](const QString& sessionId, const QByteArray& digest) {
        return guard.authorize(HighRiskActionKind::bulkPatientImport, digest, sessionId,
                               QStringLiteral("csv_import_session"));
    };
    return std::make_unique<CsvImportCoordinator>(repository, planner, committer, callbacks);
}
