#pragma once

#include "services/csv_import/csv_analysis.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_column_mapping.h"
#include "services/csv_import/csv_commit_progress.h"
#include "services/csv_import/csv_import_plan.h"
#include "services/csv_import/csv_import_policy.h"
#include "services/csv_import/csv_import_progress.h"
#include "services/csv_import/csv_import_result.h"
#include "services/csv_import/csv_import_review.h"
#include "services/csv_import/patient_csv_normalization_options.h"
#include "services/security/privileged_action_grant.h"

#include <QByteArray>
#include <functional>
#include <memory>

class CsvByteSource;
class CsvImportPlanner;
class CsvImportRepository;
class PatientCsvImportCommitter;

// The one object through which the import screens drive a patient CSV import: a bounded
// analysis, the staging pass (stream, normalise, stage, plan) with progress and cancellation,
// the review, the plan, the presence-confirmed commit, the discard and the export of the rows
// that need review. Every call is synchronous and may take long: screens run it off the UI
// thread and cancel through the token.
class CsvImportCoordinator {
public:
    struct Callbacks {
        std::function<void()> refresh;  // after a commit; may throw
        std::function<void()> sync;     // after refresh; may throw
        // Returns a grant for (sessionId, postMutationDigest); throws PrivilegedActionDenied.
        std::function<PrivilegedActionGrant(const QString& sessionId, const QByteArray& postMutationDigest)> authorize;
    };
    using ProgressSink = std::function<void(const CsvImportProgress&)>;

    CsvImportCoordinator(std::shared_ptr<CsvImportRepository> repository, std::shared_ptr<CsvImportPlanner> planner,
                         std::shared_ptr<PatientCsvImportCommitter> committer, Callbacks callbacks);

    // CsvImportCancelled, CsvDecodeException, or an error of the analyser or parser.
    CsvAnalysis analyze(std::shared_ptr<const CsvByteSource> source, const CsvCancellationToken& token);
    // Reports progress through sink (on the calling thread); returns the last report (phase
    // preview, or cancelled). CsvImportCoordinatorException for a refused request; any failure
    // after the session exists leaves it failed and is rethrown.
    CsvImportProgress stage(const CsvAnalysis& analysis, const QList<CsvColumnMapping>& mappings,
                            const PatientCsvNormalizationOptions& options, std::shared_ptr<const CsvByteSource> source,
                            const CsvCancellationToken& token, const ProgressSink& sink);

    CsvImportReview loadReview(const QString& sessionId);
    CsvImportPlan loadPlan(const QString& sessionId);
    // The token stops the commit before the grant is asked for, after it, and between pages of
    // the transaction (which then rolls back whole); the session stays ready for another try.
    CsvImportResult commit(const QString& sessionId, const CsvImportPolicy& policy,
                           const CsvCancellationToken& token = CsvCancellationToken(),
                           const std::function<void(const CsvCommitProgress&)>& progress = {});
    void discard(const QString& sessionId);
    void exportRejectedRows(const QString& sessionId, const QString& destinationPath);

    // Lower-case hex SHA-256 of the compact JSON array of the texts.
    static QString sourceHash(const QStringList& cells);

private:
    std::shared_ptr<CsvImportRepository> _repository;
    std::shared_ptr<CsvImportPlanner> _planner;
    std::shared_ptr<PatientCsvImportCommitter> _committer;
    Callbacks _callbacks;
};
