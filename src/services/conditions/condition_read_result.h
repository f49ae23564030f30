#pragma once

#include "services/conditions/condition_status.h"
#include "services/conditions/patient_condition.h"

#include <QList>
#include <optional>

// What a read of problem-list entries came to. A capped or unreadable read is not the whole
// list: screens show it read-only.
struct ConditionReadResult {
    QList<PatientCondition> items;
    ConditionReadCompleteness completeness = ConditionReadCompleteness::unreadable;
    std::optional<int> total;      // condition documents found
    std::optional<int> readCount;  // entries decoded

    bool isCapped() const { return completeness == ConditionReadCompleteness::capped; }
    bool isExact() const { return completeness == ConditionReadCompleteness::exact; }
    // The failed read: nothing read, no counts.
    static ConditionReadResult failure() { return {}; }
};
