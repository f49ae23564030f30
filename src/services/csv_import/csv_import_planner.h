#pragma once

#include "runtime/json_value.h"
#include "services/csv_import/csv_import_plan.h"
#include "services/csv_import/csv_merge_decision.h"

#include <QHash>
#include <QList>
#include <QString>
#include <memory>

class CsvImportRepository;
class Database;

// Decides, for every staged row of a session, whether the commit creates a patient, updates one
// stored patient, folds the row into an earlier row of the file naming the same person, or holds
// it back for review. Rows are grouped by identity key (canonical chart number, or mobile number
// with name) in scratch tables that live only inside the planning transaction; each group is
// checked for agreement and looked up among the stored live patients. The decisions are written
// back into the staged rows and summed up in the session's statistics (phase readyToCommit).
class CsvImportPlanner {
public:
    // A planner that only classifies, against the given stored rows.
    explicit CsvImportPlanner(const QList<JsonObject>& storedRows = {});
    CsvImportPlanner(std::shared_ptr<Database> db, std::shared_ptr<CsvImportRepository> repository);

    // StateError "buildPlan requires a database-backed planner", "CSV import session is
    // unavailable", "CSV import session cannot be planned in this state"; FormatError "Expected a
    // JSON object" for a malformed staged row. One transaction: nothing is written on failure.
    CsvImportPlan buildPlan(const QString& sessionId);

    CsvMergeDecision classify(const JsonObject& fields) const;
    static JsonObject merge(const JsonObject& incoming, const JsonObject& existing);

    // Identity keys shared with the commit and the tests.
    static QString numberKey(const JsonObject& fields);
    static QString phoneNameKey(const JsonObject& fields);
    static QString identityValue(const QString& key, const JsonValue& value);
    static JsonObject canonicalOnly(const JsonObject& fields);

private:
    struct Index {
        QHash<QString, QList<JsonObject>> byNumber;
        QHash<QString, QList<JsonObject>> byPhoneName;
    };
    static Index buildIndex(const QList<JsonObject>& rows);

    std::shared_ptr<Database> _db;
    std::shared_ptr<CsvImportRepository> _repository;
    Index _index;
};
