#pragma once

#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_commit_progress.h"
#include "services/csv_import/csv_import_policy.h"
#include "services/csv_import/csv_import_result.h"
#include "services/security/high_risk_action_kind.h"
#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class AtomicCsvPatientWriter;
class Clock;
class CsvImportRepository;
struct CsvStagedRowRecord;
class Database;

// Applies a planned staging session to the clinic's patients in one transaction: the planned
// inserts (with chart numbers minted for rows that came without one) and updates, each with its
// sync event, and the session's final statistics and phase. The grant, bound to
// authorizationDigest over the session, the policy and every staged row, is consumed inside the
// transaction after the digest has been computed again, so the commit applies exactly what was
// confirmed. Any failure rolls everything back; the session stays in finalizing.
class PatientCsvImportCommitter {
public:
    struct Minted {
        QString display;
        QString identity;
    };
    struct Operations {
        std::function<QString()> ensureOriginTag;
        std::function<Minted(Database& tx, const QString& originTag, std::int64_t minimumSequence)> mint;
        // Optional: the allocations after the first one of a commit, which already lie above
        // every sequence in use (no clinic-wide scan per patient); mint when absent.
        std::function<Minted(Database& tx, const QString& originTag, std::int64_t minimumSequence)> mintNext;
        std::function<void(const QString& tag, std::int64_t sequence)> raiseWitness;
        // Runs the body in one sync mutation batch, the writer's active batch while it runs.
        std::function<void(const std::function<void(Database& tx)>& body)> runInBatch;
        // PrivilegedActionGuard::consume.
        std::function<void(const PrivilegedActionGrant&, HighRiskActionKind, QByteArrayView)> consumeGrant;
    };

    PatientCsvImportCommitter(std::shared_ptr<CsvImportRepository> repository,
                              std::shared_ptr<AtomicCsvPatientWriter> writer, Operations operations,
                              std::shared_ptr<const Clock> clock = {});

    using ProgressSink = std::function<void(const CsvCommitProgress&)>;

    // CsvCommitException or PrivilegedActionDenied; any other failure is "transaction_failed".
    // The token is checked between pages of rows, never inside a write: a set token throws
    // CsvImportCancelled and the whole transaction rolls back. Progress is reported once per
    // page on the calling thread.
    CsvImportResult commit(const QString& sessionId, const PrivilegedActionGrant& grant, const CsvImportPolicy& policy,
                           const CsvCancellationToken* token = nullptr, const ProgressSink& progress = {});
    // CsvCommitException "session_not_ready" unless readyToCommit or finalizing.
    QByteArray authorizationDigest(const QString& sessionId, const CsvImportPolicy& policy, Database* executor = nullptr);

    static constexpr std::int64_t kMaxSequence = 9'999'999'999;

private:
    CsvImportResult body(Database& tx, const QString& sessionId, const PrivilegedActionGrant& grant,
                         const CsvImportPolicy& policy, Instant completion, const QString& originTag,
                         std::int64_t& highestAllocated, const CsvCancellationToken* token,
                         const ProgressSink& progress);
    // The plan digest over every staged row in order; onRow sees each row as it is hashed (the
    // commit counts in the same pass), afterPage follows each page.
    QByteArray digestOver(const QString& sessionId, const CsvImportPolicy& policy, Database* executor,
                          const std::function<void(std::int64_t rowsDone)>& afterPage,
                          const std::function<void(const CsvStagedRowRecord& row)>& onRow = {});

    std::shared_ptr<CsvImportRepository> _repository;
    std::shared_ptr<AtomicCsvPatientWriter> _writer;
    Operations _ops;
    std::shared_ptr<const Clock> _clock;
};
