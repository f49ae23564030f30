#pragma once

#include <QString>
#include <optional>

// Reads one setting by key from the settings store of the local database: the
// value, or nothing when the key holds none. A read that fails throws; it is never
// reported as "no value".
class SettingsReader {
public:
    virtual ~SettingsReader() = default;
    virtual std::optional<QString> getSetting(const QString& key) const = 0;
};
