#pragma once

#include <QList>
#include <QStringList>

// The batches in which the erasure works through patient-experience records.
class PatientExperienceErasurePlanner {
public:
    static constexpr qsizetype BatchSize = 129;

    PatientExperienceErasurePlanner() = delete;

    // The ids in the order given, repeats dropped (the first keeps its place), in consecutive
    // batches of 129. FormatError "patient_experience_erasure_id_invalid" for the first id that
    // is not an identifier; nothing is returned then.
    static QList<QStringList> chunks(const QStringList& ids);
};
