#pragma once

#include <QList>
#include <QString>
#include <QStringList>

enum class ComplianceState { known, unrecorded, attention };

// One line of "Where this clinic stands".
struct ComplianceFact {
    QString title;
    QString value;
    QString detail;  // may be empty
    ComplianceState state = ComplianceState::known;
};

// The eleven facts in their order, the five statements of what the software does not do, and
// how many facts are unrecorded.
struct ComplianceStatus {
    QList<ComplianceFact> facts;
    QStringList doesNotDo;
    int unrecordedCount = 0;
};
