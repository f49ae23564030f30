#pragma once

#include "platform/secure_storage.h"

#include <QMutex>

// Secure storage held in this process's memory, for tests only (it is never linked into
// the program). Values are wiped when replaced, removed or destroyed. Failures can be
// switched on to exercise callers' error paths; a failing call throws the same codes as
// the real store and changes nothing.
class InMemorySecureStorage final : public SecureStorage {
public:
    std::optional<SecureBuffer> read(const QString& key) override;
    void write(const QString& key, QByteArrayView value) override;
    void remove(const QString& key) override;
    bool contains(const QString& key) override;
    std::map<QString, SecureBuffer> readAll() override;

    // Every later call fails ("secure_storage_unavailable") while set.
    void setUnavailable(bool unavailable);
    // Writes report success but keep the earlier value, like a store that silently
    // drops writes.
    void setDropWrites(bool drop);
    // Calls made so far, failed ones included.
    int callCount() const;

private:
    void enter();

    mutable QMutex _mutex;
    std::map<QString, SecureBuffer> _entries;
    bool _unavailable = false;
    bool _dropWrites = false;
    int _calls = 0;
};
