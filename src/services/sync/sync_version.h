#pragma once

#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>

// An immutable hybrid-clock version: a UTC time in microseconds, a logical counter
// that orders versions sharing that time, and the device whose clock allocated it.
// Versions are totally ordered; the source device id is the last tie-break.
class SyncVersion {
public:
    SyncVersion(std::int64_t physicalMicros, std::int64_t logical, QString sourceDeviceId)
        : _physicalMicros(physicalMicros), _logical(logical), _sourceDeviceId(std::move(sourceDeviceId))
    {
    }

    std::int64_t physicalMicros() const { return _physicalMicros; }
    std::int64_t logical() const { return _logical; }
    const QString& sourceDeviceId() const { return _sourceDeviceId; }

    // "<physicalMicros>-<logical>-<sourceDeviceId>", also the display form.
    QString encode() const;
    // Splits at the first two hyphens (device ids may hold hyphens themselves); both
    // numbers must be decimal integers of 0 or more and the device id non-empty.
    // FormatError "Invalid legacy sync version." otherwise. Leading zeros are read, so
    // callers that need the exact text compare encode() with their input.
    static SyncVersion parse(QStringView text);

    // By physical part, then logical part, then device id by UTF-16 code unit.
    int compareTo(const SyncVersion& other) const;
    bool operator==(const SyncVersion& other) const = default;
    bool operator<(const SyncVersion& other) const { return compareTo(other) < 0; }

private:
    std::int64_t _physicalMicros;
    std::int64_t _logical;
    QString _sourceDeviceId;
};

size_t qHash(const SyncVersion& version, size_t seed = 0) noexcept;
