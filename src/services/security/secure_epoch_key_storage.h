#pragma once

#include "services/security/epoch_key_storage.h"
#include "services/security/serialized_secure_storage.h"

// The epoch key store's backend in the platform's secure storage, through the
// process-wide serialised chain; archive names come from a read of every entry.
class SecureEpochKeyStorage final : public EpochKeyStorage {
public:
    explicit SecureEpochKeyStorage(SerializedSecureStorage storage) : _storage(std::move(storage)) {}

    std::optional<QString> read(const QString& key) override { return _storage.read(key); }
    void write(const QString& key, const QString& value) override { _storage.write(key, value); }
    void remove(const QString& key) override { _storage.remove(key); }
    QStringList listArchiveRecordNames(const QString& clinicId) override;

private:
    SerializedSecureStorage _storage;
};
