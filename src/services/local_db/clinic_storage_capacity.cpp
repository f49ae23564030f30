/*
 * Measures the free space of a folder's volume by running a replaceable probe on a detached thread
 * and waiting a limited time for its answer. The probe slot is shared by all callers and guarded
 * by one mutex; an empty slot means statvfsProbe. A refused path, a failed or throwing probe, a
 * negative figure and a late answer all reach the caller as nullopt.
 */
#include "services/local_db/clinic_storage_capacity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <future>
#include <mutex>
#include <sys/statvfs.h>
#include <thread>

namespace {
std::mutex& probeMutex()
{
    static std::mutex m;
    return m;
}
ClinicStorageCapacity::Probe& probeSlot()
{
    static ClinicStorageCapacity::Probe p;
    return p;
}

std::optional<qint64> statvfsProbe(const QString& folder)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return std::nullopt;
    const unsigned long long bytes = (unsigned long long)st.f_bavail * (unsigned long long)st.f_frsize;
    // Capped because a larger value would turn negative in the cast, and availableBytes drops
    // negative figures as failures.
    if (bytes > (unsigned long long)std::numeric_limits<qint64>::max())
        return std::numeric_limits<qint64>::max();
    return qint64(bytes);
}
}  // namespace

void ClinicStorageCapacity::setProbe(Probe probe)
{
    std::lock_guard lock(probeMutex());
    probeSlot() = std::move(probe);
}

std::optional<qint64> ClinicStorageCapacity::availableBytes(const QString& folder)
{
    if (folder.contains(QChar(0)) || !QDir::isAbsolutePath(folder) || !QFileInfo(folder).isDir())
        return std::nullopt;
    Probe probe;
    {
        // Copied under the lock but run outside it, so a probe that hangs never blocks setProbe.
        std::lock_guard lock(probeMutex());
        probe = probeSlot();
    }
    if (!probe)
        probe = statvfsProbe;
    // The worker owns its state: an answer that comes after the wait is dropped with it.
    auto answer = std::make_shared<std::promise<std::optional<qint64>>>();
    std::future<std::optional<qint64>> result = answer->get_future();
    // Detached rather than started with std::async, whose future would wait in its destructor for
    // a hung probe.
    std::thread([answer, probe, folder] {
        try {
            answer->set_value(probe(folder));
        } catch (...) {
            answer->set_value(std::nullopt);
        }
    }).detach();
    if (result.wait_for(std::chrono::milliseconds(kTimeoutMs)) != std::future_status::ready)
        return std::nullopt;
    const std::optional<qint64> bytes = result.get();
    if (bytes && *bytes < 0)
        return std::nullopt;
    return bytes;
}
