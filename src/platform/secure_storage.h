#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArrayView>
#include <QString>
#include <map>
#include <optional>

// The operating system's store for small secrets (keys, tokens, the clinic code),
// protected for the current user. Keys are texts; values are texts in UTF-8, handed
// over in SecureBuffer so that every copy we hold is wiped.
//
// Every operation is synchronous. A failure of the store is a StateError whose code
// says what failed ("secure_storage_unavailable", "secure_storage_locked",
// "secure_storage_read_failed", "secure_storage_write_failed",
// "secure_storage_delete_failed"); a read that fails never looks like an absent entry.
// A key must be non-empty and hold no U+0000 and no unpaired surrogate (ArgumentError).
class SecureStorage {
public:
    virtual ~SecureStorage() = default;

    // The value stored under the key, or nullopt when there is none.
    virtual std::optional<SecureBuffer> read(const QString& key) = 0;
    // Stores the value under the key, replacing any earlier value.
    virtual void write(const QString& key, QByteArrayView value) = 0;
    // Removes the entry; removing an absent entry succeeds.
    virtual void remove(const QString& key) = 0;
    virtual bool contains(const QString& key) = 0;
    // Every entry of this application's store, ordered by key (UTF-16 code units).
    virtual std::map<QString, SecureBuffer> readAll() = 0;

    // Throws ArgumentError "key" unless the key is usable (see above).
    static void requireValidKey(const QString& key);
};
