/*
 * Keeps one mutex-guarded set of session ids for the whole process, which callers mark, unmark and
 * copy.
 */
#include "services/csv_import/csv_import_active_session_registry.h"

#include <mutex>

namespace {

std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

QSet<QString>& sessionIds()
{
    static QSet<QString> ids;
    return ids;
}

}  // namespace

void CsvImportActiveSessionRegistry::markActive(const QString& sessionId)
{
    if (sessionId.isEmpty())
        return;
    std::lock_guard lock(registryMutex());
    sessionIds().insert(sessionId);
}

void CsvImportActiveSessionRegistry::markInactive(const QString& sessionId)
{
    std::lock_guard lock(registryMutex());
    sessionIds().remove(sessionId);
}

QSet<QString> CsvImportActiveSessionRegistry::snapshot()
{
    std::lock_guard lock(registryMutex());
    // The copy is made while the lock is held, so later marks do not change it.
    return sessionIds();
}
