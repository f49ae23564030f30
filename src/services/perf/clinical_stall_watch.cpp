/*
 * Keeps a process-wide list of running sections behind one mutex: entry appends, exit erases by
 * token, and the last element is the current section. Tokens rather than positions identify
 * entries, because threads can leave in any order.
 */
#include "services/perf/clinical_stall_watch.h"

#include <QMutex>

#include <vector>

namespace {
struct Running {
    std::uint64_t token;
    QString section;
};
QMutex g_mutex;
std::vector<Running> g_running;
std::uint64_t g_nextToken = 1;
}  // namespace

std::uint64_t ClinicalStallWatch::enter(const QString& section)
{
    QMutexLocker lock(&g_mutex);
    const std::uint64_t token = g_nextToken++;
    g_running.push_back({token, section});
    return token;
}

void ClinicalStallWatch::leave(std::uint64_t token)
{
    QMutexLocker lock(&g_mutex);
    std::erase_if(g_running, [token](const Running& r) { return r.token == token; });
}

std::optional<QString> ClinicalStallWatch::currentSection()
{
    QMutexLocker lock(&g_mutex);
    if (g_running.empty())
        return std::nullopt;
    return g_running.back().section;
}
