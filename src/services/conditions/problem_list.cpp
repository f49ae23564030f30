/*
 * Sorts entries for display, picks out the active ones and counts patients per tag. The functions
 * work on copies or read the input only, so the caller's list stays as it was.
 */
#include "services/conditions/problem_list.h"

#include "services/conditions/condition_tags.h"
#include "services/patient_number.h"

#include <QHash>
#include <QSet>
#include <algorithm>

QList<PatientCondition> ProblemList::ordered(const QList<PatientCondition>& entries)
{
    QList<PatientCondition> out = entries;
    std::stable_sort(out.begin(), out.end(), [](const PatientCondition& a, const PatientCondition& b) {
        const bool aActive = a.status == ConditionStatus::active;
        const bool bActive = b.status == ConditionStatus::active;
        if (aActive != bActive)
            return aActive;
        // Instants are compared, so the offset a time is written with has no influence. Patient
        // and id then settle equal times, which keeps the order the same for any input order.
        if (a.recordedAt.instant() != b.recordedAt.instant())
            return a.recordedAt.instant() > b.recordedAt.instant();
        const QString pa = PatientNumber::canonical(a.patientId);
        const QString pb = PatientNumber::canonical(b.patientId);
        if (pa != pb)
            return pa < pb;
        return a.id < b.id;
    });
    return out;
}

QList<PatientCondition> ProblemList::active(const QList<PatientCondition>& entries)
{
    QList<PatientCondition> out;
    for (const PatientCondition& entry : ordered(entries))
        if (entry.status == ConditionStatus::active)
            out.append(entry);
    return out;
}

QList<std::pair<QString, int>> ProblemList::cohortSizes(const QList<PatientCondition>& entries)
{
    QStringList order;
    QHash<QString, QSet<QString>> patients;
    QHash<QString, QString> labels;
    for (const PatientCondition& entry : entries) {
        const QString key = ConditionTags::normalise(entry.tag);
        if (key.isEmpty())
            continue;
        // The wording is taken before the status test, so a resolved entry can supply it. A
        // resolved "diabetes" followed by an active "Diabetes" is shown as "diabetes".
        if (!labels.contains(key))
            labels.insert(key, entry.tag.trimmed());
        const QString patient = PatientNumber::canonical(entry.patientId);
        if (entry.status != ConditionStatus::active || patient.isEmpty())
            continue;
        if (!patients.contains(key))
            order.append(key);
        // A set counts a patient once per tag, however many active entries or number spellings
        // there are.
        patients[key].insert(patient);
    }
    QList<std::pair<QString, int>> out;
    for (const QString& key : order)
        out.append({labels.value(key), int(patients.value(key).size())});
    return out;
}
