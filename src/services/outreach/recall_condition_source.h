#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class CooperativePacer;
class Database;

enum class RecallDueReadCompleteness { exact, capped, unreadable };

// What the recall engine and the recall rules screen need of the clinic's problem lists: the
// normalised tags of each patient's active conditions, the number of patients per tag, and
// whether every stored condition was read (at most 20,000 documents).
struct RecallConditionRead {
    RecallDueReadCompleteness completeness = RecallDueReadCompleteness::unreadable;
    std::optional<std::int64_t> total;
    std::int64_t readCount = 0;
    QHash<QString, QSet<QString>> activeTagsByPatient;  // canonical number -> normalised tags
    QHash<QString, int> cohortSizes;                    // normalised tag -> patients

    static RecallConditionRead failure() { return {}; }
};

// The read of the problem lists over the "condition" local documents, on a given handle.
// A reader of its own can be handed in where the clinic's condition store provides one.
class RecallConditionSource {
public:
    static constexpr int kMaxConditions = 20'000;
    using Reader = std::function<RecallConditionRead(Database& db)>;

    // Trimmed, lower-cased, each whitespace run made one space.
    static QString normaliseTag(const QString& tag);
    // The canonical chart number ("P" and the upper-cased trimmed text), empty for a blank one.
    static QString canonicalNumber(const QString& value);
    // Never throws: a failed query is the failure result; the first document that cannot be
    // decoded makes the read unreadable with the count decoded before it.
    // With a pacer, the read and the decoding give the event loop its turns.
    static RecallConditionRead readAll(Database& db, CooperativePacer* pacer = nullptr);
};
