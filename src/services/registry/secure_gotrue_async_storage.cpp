/*
 * Forwards the auth client's reads, writes and removals to secure storage, adding KeyPrefix to
 * each key. All three must use the same prefix, or a saved item could be neither found nor
 * removed.
 */
#include "services/registry/secure_gotrue_async_storage.h"

#include "services/security/serialized_secure_storage.h"

SecureGotrueAsyncStorage::SecureGotrueAsyncStorage(std::shared_ptr<SerializedSecureStorage> storage)
    : _storage(std::move(storage))
{
}

std::optional<QString> SecureGotrueAsyncStorage::getItem(const QString& key) const
{
    return _storage->read(QLatin1String(KeyPrefix) + key);
}

void SecureGotrueAsyncStorage::setItem(const QString& key, const QString& value) const
{
    _storage->write(QLatin1String(KeyPrefix) + key, value);
}

void SecureGotrueAsyncStorage::removeItem(const QString& key) const
{
    _storage->remove(QLatin1String(KeyPrefix) + key);
}
