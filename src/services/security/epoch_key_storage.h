#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The storage backend of the epoch key store: texts under secure-storage keys, and the
// names of a clinic's archive entries.
class EpochKeyStorage {
public:
    virtual ~EpochKeyStorage() = default;
    virtual std::optional<QString> read(const QString& key) = 0;
    virtual void write(const QString& key, const QString& value) = 0;
    virtual void remove(const QString& key) = 0;
    // Every key that begins with "tessaro.crypto.epoch.v2." + clinic + "." and ends
    // with ".archive".
    virtual QStringList listArchiveRecordNames(const QString& clinicId) = 0;
};
