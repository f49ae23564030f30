#pragma once

#include "services/conditions/patient_condition.h"

#include <QList>
#include <QString>
#include <utility>

// The views of a problem list: its display order, its active entries and the patients per tag.
class ProblemList {
public:
    ProblemList() = delete;

    // Active before resolved, then the most recently recorded, then patient, then id.
    static QList<PatientCondition> ordered(const QList<PatientCondition>& entries);
    static QList<PatientCondition> active(const QList<PatientCondition>& entries);
    // Tag label (its first trimmed wording met) to the number of patients with an active entry
    // under it, in the order the tags were first met among active entries.
    static QList<std::pair<QString, int>> cohortSizes(const QList<PatientCondition>& entries);
};
