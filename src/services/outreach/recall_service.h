#pragma once

#include "services/local_record_context.h"
#include "services/outreach/recall_condition_source.h"
#include "services/outreach/recall_engine.h"

#include <QHash>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CooperativePacer;
class Database;
class MessagingLimitsStore;

// The stored rules and the text they came from (the compare-and-set's expectation).
struct RecallRulesRead {
    std::optional<QString> raw;
    QList<RecallRule> rules;  // the built-in rules when none are stored
};

// The due list with its completeness; items only when exact.
struct RecallDueReadResult {
    QList<RecallDue> items;
    RecallDueReadCompleteness completeness = RecallDueReadCompleteness::unreadable;
    std::optional<std::int64_t> totalCount;
    std::int64_t readCount = 0;

    bool isExact() const { return completeness == RecallDueReadCompleteness::exact; }
    static RecallDueReadResult unreadable(std::optional<std::int64_t> total = std::nullopt, std::int64_t read = 0)
    {
        return {{}, RecallDueReadCompleteness::unreadable, total, read};
    }
};

// The candidates of one computation, and the live rows left out because their chart number has
// no canonical form (they count toward the 10,000 examined).
struct RecallCandidateRead {
    QList<RecallCandidate> candidates;
    std::int64_t skipped = 0;
};

// Who is due for a recall, worked out from the clinic's own records under the rules that are
// switched on: one read binding for every read of a computation, patient counts before and after
// it, and the binding checked at both ends, so a change during the read gives "unreadable"
// rather than a wrong list. Saving the rules is a compare-and-set against the text read before.
// Synchronous: run it off the UI thread.
class RecallService {
public:
    static constexpr std::int64_t kMaxPatients = 10'000;
    static constexpr int kPatientPage = 500;
    static const QString kDebugPrefix;

    struct Dependencies {
        MessagingLimitsStore* limits = nullptr;
        std::function<std::optional<LocalWriteBinding>()> captureBinding;
        RecallConditionSource::Reader conditions;  // default: RecallConditionSource::readAll
        std::function<void()> waitForSyncStateBootstrap;
        std::shared_ptr<const Clock> clock;
        // A pacer per computation (tests hand in one with a yield of their own).
        std::function<std::unique_ptr<CooperativePacer>()> pacer;
    };

    explicit RecallService(Dependencies deps);
    ~RecallService();

    // The decoding FormatError of a malformed stored list passes to the caller.
    RecallRulesRead readRules(Database& db) const;
    QList<RecallRule> rules(Database& db) const { return readRules(db).rules; }
    // Encoding FormatErrors; StateError "recall_rules_database_unavailable",
    // "recall_rules_database_rebound", "recall_rules_write_conflict",
    // "recall_rules_writeback_mismatch". A failed save leaves the stored rules unchanged.
    void saveRules(const QList<RecallRule>& rules, std::optional<LocalWriteBinding> binding,
                   const std::optional<QString>& rawBefore);
    // StateError "recall_conditions_incomplete" for a condition read that is not exact;
    // MessagingConsentUnavailable for an unreadable opt-out list or phone; read errors.
    RecallCandidateRead candidates(Database& db, const RecallConditionRead& conditions, const ClinicDateTime& now) const;
    // Canonical patient number -> newest message sent (UTC), any message type.
    QHash<QString, ClinicDateTime> lastRecalled(Database& db) const;
    // Never throws.
    RecallDueReadResult dueListResult(const LocalWriteBinding& binding) const;

    std::optional<LocalWriteBinding> captureBinding() const { return _deps.captureBinding ? _deps.captureBinding() : std::nullopt; }
    RecallConditionRead readConditions(Database& db) const;

private:
    RecallDueReadResult computeDueList(const LocalWriteBinding& binding) const;
    // As the public reads, with the computation's pacer given its turns through the long
    // reads and loops.
    RecallConditionRead readConditions(Database& db, CooperativePacer* pacer) const;
    RecallCandidateRead candidates(Database& db, const RecallConditionRead& conditions, const ClinicDateTime& now,
                                   CooperativePacer& pacer) const;
    QHash<QString, ClinicDateTime> lastRecalled(Database& db, CooperativePacer* pacer) const;
    static std::int64_t activePatientCount(Database& db);

    Dependencies _deps;
};
