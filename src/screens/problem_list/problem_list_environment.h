#pragma once

#include "services/conditions/condition_read_result.h"
#include "services/conditions/patient_condition.h"
#include "services/local_record_context.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// What the problem list screen needs of the services, handed in so that tests drive it over a
// database of their own. Every call runs off the UI thread.
struct ProblemListEnvironment {
    std::function<ConditionReadResult(const QString& patientNumber)> read;
    std::function<QStringList()> tags;  // throws when the setting cannot be read
    // The saved entry or none (refused, or nothing written); the store's errors are thrown.
    std::function<std::optional<PatientCondition>(const std::optional<QString>& id, const QString& label,
                                                  const QString& onset, const QString& patientNumber,
                                                  ConditionStatus status, const QString& tag, const QString& recordedBy,
                                                  const std::optional<LocalWriteBinding>& binding)>
        save;
    std::function<bool(const PatientCondition& condition, const QString& recordedBy,
                       const std::optional<LocalWriteBinding>& binding)>
        resolve;
    std::function<void(const QStringList& tags)> saveTags;
    // Who is recording: the signed-in staff member, else this device's name.
    std::function<QString()> recordedBy;
    // The open database's write binding, or none.
    std::function<std::optional<LocalWriteBinding>()> captureBinding;
};
