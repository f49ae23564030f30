/*
 * Keeps one process-wide list of notices and hands a fresh copy to the registered listeners after
 * each edit. Both record and dismiss go through change, which edits and copies under g_mutex and
 * calls out only after releasing it. The same mutex guards the listener map and the token counter.
 */
#include "services/clinical_startup_notices.h"

#include <QMutex>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace {
QMutex g_mutex;
QList<ClinicalStartupNotice> g_notices;
std::map<int, ClinicalStartupNotices::Listener> g_listeners;
int g_nextToken = 1;

// Changes the list under the lock, then tells the listeners outside it.
void change(const std::function<void(QList<ClinicalStartupNotice>&)>& edit)
{
    QList<ClinicalStartupNotice> list;
    // Copying the callbacks lets a listener call notices, record or removeListener without
    // deadlocking on the non-recursive mutex, and keeps it alive if it removes itself.
    std::vector<ClinicalStartupNotices::Listener> listeners;
    {
        QMutexLocker lock(&g_mutex);
        edit(g_notices);
        list = g_notices;
        for (const auto& [token, listener] : g_listeners)
            listeners.push_back(listener);
    }
    for (const auto& listener : listeners) {
        try {
            listener(list);
        } catch (...) {
            // A failing view must not turn recording a notice into a failure.
        }
    }
}
}  // namespace

void ClinicalStartupNotices::record(const ClinicalStartupNotice& notice)
{
    change([&](QList<ClinicalStartupNotice>& list) {
        list.removeIf([&](const ClinicalStartupNotice& n) { return n.id == notice.id; });
        list.append(notice);
        // Larger enum values sort first. A notice recorded again moves behind its equals:
        // severities 2, 1 plus a new 2 become 2, new 2, 1.
        std::stable_sort(list.begin(), list.end(),
                         [](const ClinicalStartupNotice& a, const ClinicalStartupNotice& b) {
                             return int(a.severity) > int(b.severity);
                         });
    });
}

void ClinicalStartupNotices::dismiss(const QString& id)
{
    change([&](QList<ClinicalStartupNotice>& list) {
        list.removeIf([&](const ClinicalStartupNotice& n) { return n.id == id; });
    });
}

QList<ClinicalStartupNotice> ClinicalStartupNotices::notices()
{
    QMutexLocker lock(&g_mutex);
    return g_notices;
}

// The new listener is not called with the current list; it hears of the next change.
int ClinicalStartupNotices::addListener(Listener listener)
{
    QMutexLocker lock(&g_mutex);
    const int token = g_nextToken++;
    g_listeners.emplace(token, std::move(listener));
    return token;
}

void ClinicalStartupNotices::removeListener(int token)
{
    QMutexLocker lock(&g_mutex);
    g_listeners.erase(token);
}
