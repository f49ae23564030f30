#pragma once

#include "runtime/instant.h"
#include "services/csv_import/csv_import_issue_draft.h"
#include "services/csv_import/csv_import_issue_record.h"
#include "services/csv_import/csv_import_phase.h"
#include "services/csv_import/csv_import_session_record.h"
#include "services/csv_import/csv_staged_decision_draft.h"
#include "services/csv_import/csv_staged_row_record.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;

// Reads and writes the CSV import's staging tables. Staging writes are plain local table writes:
// no sync event, no tenant binding. Every write of rows, issues or decisions touches the session
// (updated_at = now); a touch or state change that finds no session fails with StateError
// "CSV import session is unavailable" and rolls its transaction back. Operations that take an
// executor run in that open transaction, otherwise on the repository's database.
class CsvImportRepository {
public:
    using UuidGenerator = std::function<QString()>;

    CsvImportRepository(std::shared_ptr<Database> db, UuidGenerator uuid = {}, std::shared_ptr<const Clock> clock = {});

    // ArgumentError "sourceName" ("Must not be blank"), RangeError "sourceSize", FormatError
    // "mappingJson ..."/"statsJson ..." before anything is written.
    QString createSession(const QString& mappingJson, const QString& sourceName, std::int64_t sourceSize,
                          const QString& statsJson);
    void stageRows(const QList<CsvStagedRowDraft>& rows, const QString& sessionId);
    void addIssues(const QList<CsvImportIssueDraft>& issues, const QString& sessionId);
    // A staging pass's batch: its rows and their issues, both checked first as above, written in
    // one transaction of its own (one commit, one touch). Nothing is written for two empty lists.
    void stageBatch(const QList<CsvStagedRowDraft>& rows, const QList<CsvImportIssueDraft>& issues,
                    const QString& sessionId);
    std::optional<CsvImportSessionRecord> loadSession(const QString& sessionId, Database* executor = nullptr);
    QList<CsvStagedRowRecord> loadRows(const QString& sessionId, int limit,
                                       std::optional<std::int64_t> afterSourceRecord = std::nullopt,
                                       Database* executor = nullptr);
    QList<CsvImportIssueRecord> loadIssuesForSourceRecords(const QString& sessionId, QList<std::int64_t> sourceRecords,
                                                           int limit = 500, Database* executor = nullptr);
    void updateStagedDecisions(const QList<CsvStagedDecisionDraft>& decisions, Database& transaction,
                               const QString& sessionId);
    // Rows to be imported with a repair or a refused value (warning), outside the held-back and
    // merged ones.
    std::int64_t countRepairedRows(const QString& sessionId, Database& transaction);
    // The review's sample: at most perOutcome rows of each preview outcome (valid, repaired,
    // merged duplicate, ambiguous, rejected), each outcome's first in source order; all in
    // source order.
    QList<CsvStagedRowRecord> loadPreviewSample(const QString& sessionId, int perOutcome);
    QList<CsvStagedRowRecord> loadRowsForDispositions(const QString& sessionId, std::int64_t afterSourceRecord);
    void updateSessionState(const QString& sessionId, CsvImportPhase phase,
                            const std::optional<QString>& statsJson = std::nullopt,
                            std::optional<Instant> nowUtc = std::nullopt, Database* executor = nullptr);
    void discardSession(const QString& sessionId, Database* executor = nullptr);
    // Discards every session idle for more than 86,400 s that is not active; its owned
    // temporary paths, in removal order. One transaction.
    QStringList removeStaleSessions(const QSet<QString>& activeIds, Instant now);

    // FormatError "<name> must contain valid JSON" / "<name> must contain a JSON object".
    static void requireJsonObject(const QString& text, const QString& name);

    std::shared_ptr<Database> database() const { return _db; }

    static constexpr std::int64_t kStaleAfterSeconds = 86'400;

private:
    Database& executorOr(Database* executor) const;
    void touch(Database& tx, const QString& sessionId);
    Instant now() const;

    std::shared_ptr<Database> _db;
    UuidGenerator _uuid;
    std::shared_ptr<const Clock> _clock;
};
