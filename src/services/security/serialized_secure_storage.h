#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArrayView>
#include <QString>
#include <map>
#include <memory>
#include <optional>

class SecureStorage;

// The only way the system reaches the platform's secure storage. Every read, write,
// delete and read-all of the whole process runs one after another, strictly in the
// order the calls were made, whatever instance or thread made them; a failing call
// fails only its own caller and never blocks the ones behind it. Values are texts
// (UTF-8 in the store). Failures of the store pass through unchanged.
class SerializedSecureStorage {
public:
    explicit SerializedSecureStorage(std::shared_ptr<SecureStorage> storage);

    std::optional<QString> read(const QString& key) const;
    void write(const QString& key, const QString& value) const;
    void remove(const QString& key) const;
    std::map<QString, QString> readAll() const;

    // The same calls for values that are secrets: the bytes are handed over in wiping buffers
    // and never pass through a text copy.
    std::optional<SecureBuffer> readSecret(const QString& key) const;
    void writeSecret(const QString& key, QByteArrayView value) const;

    SecureStorage& store() const noexcept { return *_storage; }

private:
    std::shared_ptr<SecureStorage> _storage;
};
