#include "services/registry/secure_supabase_local_storage.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/security/serialized_secure_storage.h"

SecureSupabaseLocalStorage::SecureSupabaseLocalStorage(std::shared_ptr<SerializedSecureStorage> storage,
                                                       const QString& sessionKey)
    : _storage(std::move(storage))
{
    if (sessionKey.isEmpty() || TextUtils::trim(sessionKey) != sessionKey)
        throw ArgumentError(QStringLiteral("sessionKey"), QStringLiteral("A nonempty canonical Supabase session key is required."));
    _storageKey = QLatin1String(KeyPrefix) + sessionKey;
}

void SecureSupabaseLocalStorage::initialize()
{
    std::optional<QString> stored = _storage->read(_storageKey);
    std::lock_guard lock(_mutex);
    _session = std::move(stored);
    _initialized = true;
}

bool SecureSupabaseLocalStorage::hasAccessToken() const
{
    const std::optional<QString> session = getItem();
    return session && !session->isEmpty();
}

std::optional<QString> SecureSupabaseLocalStorage::getItem() const
{
    std::lock_guard lock(_mutex);
    if (!_initialized)
        throw StateError(QStringLiteral("registry_session_storage_uninitialized"));
    return _session;
}

void SecureSupabaseLocalStorage::persistSession(const QString& session)
{
    _storage->write(_storageKey, session);
    std::lock_guard lock(_mutex);
    _session = session;
    _initialized = true;
}

void SecureSupabaseLocalStorage::removePersistedSession()
{
    _storage->remove(_storageKey);
    std::lock_guard lock(_mutex);
    _session.reset();
}
