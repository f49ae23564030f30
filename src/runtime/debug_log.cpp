/*
 * Prints debug lines to the installed sink, or to standard error when there is none, while an
 * atomic flag is on. One mutex guards both the sink and the output.
 */
#include "runtime/debug_log.h"

#include <QMutex>
#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> g_enabled{false};
QMutex g_mutex;
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}
}  // namespace

void DebugLog::setEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool DebugLog::isEnabled() { return g_enabled.load(std::memory_order_relaxed); }

void DebugLog::print(QStringView prefix, QStringView line)
{
    if (!isEnabled())
        return;
    const QString text = prefix.toString() + line.toString();
    QMutexLocker lock(&g_mutex);
    if (sink()) {
        // Runs with g_mutex held, and QMutex is not recursive by default: a sink must not call
        // setSink() or print.
        sink()(text);
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    std::fprintf(stderr, "%s\n", utf8.constData());
}

void DebugLog::setSink(std::function<void(const QString&)> s)
{
    QMutexLocker lock(&g_mutex);
    sink() = std::move(s);
}
