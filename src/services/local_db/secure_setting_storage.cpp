/*
 * Keeps setting values in the serialised secure store, with one shared flag deciding whether the
 * store is touched at all. Text reads go through the byte read, and a verified write chains the
 * plain write with that same read, so they all obey and set the one flag. Nothing here clears it
 * again.
 */
#include "services/local_db/secure_setting_storage.h"

#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "services/local_db/secure_setting_persistence_exception.h"

const QString SecureSettingStorage::kPrefix = QStringLiteral("tessaro.");

SecureSettingStorage::SecureSettingStorage(SerializedSecureStorage storage) : _storage(std::move(storage)) {}

void SecureSettingStorage::markUnavailable(const char* line)
{
    _unavailable.store(true);
    DebugLog::print(QStringLiteral("LocalDbService: "), QString::fromLatin1(line));
}

std::optional<SecureBuffer> SecureSettingStorage::readSecret(const QString& key)
{
    if (_unavailable.load())
        throw StateError(QStringLiteral("secure_storage_unavailable"));
    try {
        return _storage.readSecret(secureStorageKey(key));
    } catch (...) {
        // The flag is set before rethrowing: this caller still gets the store's own exception, and
        // later calls stop at the check above.
        markUnavailable("Secure storage unavailable.");
        throw;
    }
}

std::optional<QString> SecureSettingStorage::readText(const QString& key)
{
    auto bytes = readSecret(key);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(bytes->constChars(), qsizetype(bytes->size()));
}

bool SecureSettingStorage::writeValue(const QString& key, QByteArrayView value)
{
    if (_unavailable.load())
        return false;
    try {
        // Because an empty value removes the entry, a setting saved as empty text later reads as
        // absent, not as an empty string.
        if (value.isEmpty())
            _storage.remove(secureStorageKey(key));
        else
            _storage.writeSecret(secureStorageKey(key), value);
        return true;
    } catch (...) {
        markUnavailable("Secure storage unavailable.");
        return false;
    }
}

void SecureSettingStorage::writeValueVerified(const QString& key, QByteArrayView value)
{
    if (!writeValue(key, value))
        throw SecureSettingPersistenceException();
    std::optional<SecureBuffer> back;
    try {
        back = readSecret(key);
    } catch (...) {
        throw SecureSettingPersistenceException();
    }
    // After a delete only an absent entry matches; one that is present with zero bytes still
    // fails.
    const bool matches = value.isEmpty() ? !back.has_value() : (back && back->constantTimeEquals(value));
    if (!matches) {
        markUnavailable("Secure storage verification failed.");
        throw SecureSettingPersistenceException();
    }
}
