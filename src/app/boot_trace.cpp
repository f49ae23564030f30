#include "app/boot_trace.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <mutex>

namespace {

struct TraceState {
    std::mutex mutex;
    std::optional<QString> path;
    QElapsedTimer stopwatch;
    QString lastStage;
};

TraceState& state()
{
    static TraceState s;
    return s;
}

std::optional<QString> temporaryFolder()
{
    // TMP is read only when TEMP is absent; an empty TEMP leaves the run without a trace.
    const char* name = qEnvironmentVariableIsSet("TEMP") ? "TEMP" : "TMP";
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

bool writeLine(const QString& path, const QByteArray& line, bool replace)
{
    QFile file(path);
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | (replace ? QIODevice::Truncate : QIODevice::Append);
    if (!file.open(mode))
        return false;
    const bool written = file.write(line) == line.size() && file.flush();
    file.close();
    return written;
}

}  // namespace

void BootTrace::mark(const QString& stage) noexcept
{
    try {
        TraceState& s = state();
        std::lock_guard lock(s.mutex);
        s.lastStage = stage;
        // The first mark is the trace's zero: its time is taken before the file is made, so
        // a slow disk shows in the later marks, never as a start that did not begin at zero.
        const bool first = !s.path;
        if (!s.path) {
            const std::optional<QString> folder = temporaryFolder();
            if (!folder)
                return;
            const QString candidate = QDir::toNativeSeparators(QDir::cleanPath(*folder)) + QDir::separator()
                                      + QString::fromLatin1(kFileName);
            s.path = candidate;
            s.stopwatch.start();
            writeLine(candidate, QByteArrayLiteral("Halvyra startup\n"), true);
        }
        const qint64 at = first ? 0 : s.stopwatch.elapsed();
        const QByteArray line = QByteArray::number(at) + "ms  " + stage.toUtf8() + '\n';
        writeLine(*s.path, line, false);
    } catch (...) {
        // The trace never changes the outcome of start-up.
    }
}

std::optional<QString> BootTrace::path()
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    return s.path;
}

QString BootTrace::lastStage()
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    return s.lastStage;
}

void BootTrace::resetForTesting()
{
    TraceState& s = state();
    std::lock_guard lock(s.mutex);
    s.path.reset();
    s.lastStage.clear();
    s.stopwatch.invalidate();
}
