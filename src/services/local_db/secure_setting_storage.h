#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/serialized_secure_storage.h"

#include <QByteArrayView>
#include <QString>
#include <atomic>
#include <optional>

// The secure-storage backend of the settings store: entries named "tessaro." followed by the
// setting key, holding the setting's text (UTF-8). Like every other user of the store it goes
// through the process-wide serialised chain, so its read-back checks never interleave with
// another component's read-then-write.
//
// Availability is one flag for the whole store: once a read, write or delete fails, or a
// verified write does not read back as written, the store is treated as unavailable until the
// process ends. While it is unavailable writes report failure without touching secure storage,
// and reads fail with the StateError "secure_storage_unavailable".
//
// A read that fails is always a failure, never "no value": a caller that took it for an absent
// entry would mint a new database key or a new device secret, and the clinic that the real one
// protects would be lost.
class SecureSettingStorage {
public:
    static const QString kPrefix;  // "tessaro."

    explicit SecureSettingStorage(SerializedSecureStorage storage);

    static QString secureStorageKey(const QString& key) { return kPrefix + key; }

    // The entry's bytes, or nothing when it is absent. Throws the store's StateError (and marks
    // the store unavailable) when the read fails.
    std::optional<SecureBuffer> readSecret(const QString& key);
    std::optional<QString> readText(const QString& key);

    // A non-empty value is written, an empty one deletes the entry. False on failure (the
    // store is then unavailable).
    bool writeValue(const QString& key, QByteArrayView value);
    // Writes, reads back and compares: a non-empty value must read back equal, a delete must
    // read back absent. Throws SecureSettingPersistenceException otherwise.
    void writeValueVerified(const QString& key, QByteArrayView value);

    bool isUnavailable() const { return _unavailable.load(); }

private:
    void markUnavailable(const char* line);

    SerializedSecureStorage _storage;
    std::atomic<bool> _unavailable{false};
};
