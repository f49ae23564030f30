/*
 * Implements the storage interface over a map guarded by one mutex, with switches that make calls
 * fail or writes vanish. Each storage operation takes the lock and then passes through enter(),
 * which counts the call and throws while the store is set unavailable, before the map is touched.
 * Values are cloned on the way out, so callers hold their own buffers.
 */
#include "support/in_memory_secure_storage.h"

#include "runtime/state_error.h"

// Expects _mutex to be held by the caller. The count goes up before the throw, so failed calls are
// included.
void InMemorySecureStorage::enter()
{
    ++_calls;
    if (_unavailable)
        throw StateError(QStringLiteral("secure_storage_unavailable"));
}

std::optional<SecureBuffer> InMemorySecureStorage::read(const QString& key)
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    enter();
    const auto it = _entries.find(key);
    if (it == _entries.end())
        return std::nullopt;
    return it->second.clone();
}

void InMemorySecureStorage::write(const QString& key, QByteArrayView value)
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    enter();
    // Tested after enter(), so an unavailable store still throws even when writes are being
    // dropped.
    if (_dropWrites)
        return;
    _entries.insert_or_assign(key, SecureBuffer(value));
}

void InMemorySecureStorage::remove(const QString& key)
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    enter();
    // Erasing a key that is not there does nothing and is no error.
    _entries.erase(key);
}

bool InMemorySecureStorage::contains(const QString& key)
{
    requireValidKey(key);
    QMutexLocker lock(&_mutex);
    enter();
    return _entries.count(key) != 0;
}

std::map<QString, SecureBuffer> InMemorySecureStorage::readAll()
{
    QMutexLocker lock(&_mutex);
    enter();
    std::map<QString, SecureBuffer> out;
    for (const auto& [key, value] : _entries)
        out.emplace(key, value.clone());
    return out;
}

void InMemorySecureStorage::setUnavailable(bool unavailable)
{
    QMutexLocker lock(&_mutex);
    _unavailable = unavailable;
}

void InMemorySecureStorage::setDropWrites(bool drop)
{
    QMutexLocker lock(&_mutex);
    _dropWrites = drop;
}

int InMemorySecureStorage::callCount() const
{
    QMutexLocker lock(&_mutex);
    return _calls;
}
