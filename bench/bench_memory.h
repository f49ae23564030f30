#pragma once

#include <QByteArray>
#include <QFile>

// Resident memory of the benchmark process, from /proc/self/status (Linux).
namespace bench_memory {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

// A field of /proc/self/smaps_rollup in kB ("Pss:"), or -1.
inline long rollupKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

// "rss pss hwm" in kB: the resident set, the proportional set and the resident peak.
inline QByteArray memoryLine()
{
    return QByteArray::number(statusKb("VmRSS:")) + ' ' + QByteArray::number(rollupKb("Pss:")) + ' '
           + QByteArray::number(statusKb("VmHWM:"));
}

// Resets the resident high-water mark (VmHWM) to what the process holds now.
inline void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

} // namespace bench_memory
