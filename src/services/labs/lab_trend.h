#pragma once

#include "services/labs/lab_result.h"

#include <QList>
#include <QString>

// One test's results, oldest first.
struct LabTrend {
    QString analyte;
    QList<LabResult> results;

    // The results with a numeric value, in order; a direction needs at least two.
    QList<LabResult> plottable() const
    {
        QList<LabResult> out;
        for (const LabResult& r : results)
            if (r.isNumeric())
                out.append(r);
        return out;
    }
    bool isPlottable() const { return plottable().size() >= 2; }
};
