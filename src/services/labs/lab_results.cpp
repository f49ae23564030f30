/*
 * Groups results into one trend per test, then picks the tests whose latest result is out of
 * range.
 */
#include "services/labs/lab_results.h"

#include "runtime/text_utils.h"

#include <QHash>
#include <algorithm>

QList<LabTrend> LabResults::trends(const QList<LabResult>& results)
{
    QList<LabTrend> out;
    // Maps a name to its position in the list, since appending may move the trends in memory.
    QHash<QString, qsizetype> at;
    for (const LabResult& result : results) {
        const QString name = TextUtils::trim(result.analyte);
        auto found = at.constFind(name);
        if (found == at.constEnd()) {
            at.insert(name, out.size());
            out.append(LabTrend{name, {result}});
        } else {
            out[*found].results.append(result);
        }
    }
    for (LabTrend& trend : out)
        std::stable_sort(trend.results.begin(), trend.results.end(),
                         [](const LabResult& a, const LabResult& b) { return a.reportedOn < b.reportedOn; });
    // Needs the sort above, which puts the newest last; no trend is empty.
    std::stable_sort(out.begin(), out.end(), [](const LabTrend& a, const LabTrend& b) {
        return a.results.last().reportedOn > b.results.last().reportedOn;
    });
    return out;
}

QList<LabResult> LabResults::outOfRange(const QList<LabResult>& results)
{
    QList<LabResult> out;
    for (const LabTrend& trend : trends(results)) {
        // Only the newest counts: a high result followed by a normal one is not listed.
        const LabFlag flag = trend.results.last().flag();
        if (flag == LabFlag::low || flag == LabFlag::high)
            out.append(trend.results.last());
    }
    return out;
}
