#pragma once

#include <QString>
#include <functional>
#include <optional>

// The bytes free to this user on the volume holding a folder (statvfs, f_bavail × f_frsize),
// asked on a short-lived worker thread whose answer is abandoned after 5 s. Nothing when the
// path is not an absolute existing folder, the call fails or does not answer in time; the probe
// itself never fails.
class ClinicStorageCapacity {
public:
    static constexpr int kTimeoutMs = 5000;
    using Probe = std::function<std::optional<qint64>(const QString& folder)>;

    static std::optional<qint64> availableBytes(const QString& folder);
    // Replaces the statvfs call (tests: a volume of a given free space, a probe that hangs);
    // an empty probe restores it.
    static void setProbe(Probe probe);
};
