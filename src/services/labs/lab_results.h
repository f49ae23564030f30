#pragma once

#include "services/labs/lab_result.h"
#include "services/labs/lab_trend.h"

#include <QList>

// The views drawn from a patient's results.
class LabResults {
public:
    LabResults() = delete;
    // Grouped by the exact trimmed test name (case kept), each oldest first; the trend whose
    // newest result is newest comes first.
    static QList<LabTrend> trends(const QList<LabResult>& results);
    // The newest result of each trend, in trend order, when it is below or above its range.
    static QList<LabResult> outOfRange(const QList<LabResult>& results);
};
