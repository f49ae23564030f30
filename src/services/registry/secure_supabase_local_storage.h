#pragma once

#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class SerializedSecureStorage;

// The registry auth client's session, kept in secure storage under
// "tessaro.registry.supabase.session.v2." + the registry session key. `initialize`
// reads the stored session once; a failing read fails it (never "no session").
// Reads after that answer from the copy; writes and removals go to the store first
// and then update the copy. Any thread.
class SecureSupabaseLocalStorage {
public:
    static constexpr const char* KeyPrefix = "tessaro.registry.supabase.session.v2.";

    // ArgumentError "A nonempty canonical Supabase session key is required." for a
    // blank session key or one with white space at either end.
    SecureSupabaseLocalStorage(std::shared_ptr<SerializedSecureStorage> storage, const QString& sessionKey);

    void initialize();
    bool hasAccessToken() const;
    std::optional<QString> getItem() const;  // StateError "registry_session_storage_uninitialized" before initialize
    void persistSession(const QString& session);
    void removePersistedSession();

    const QString& storageKey() const noexcept { return _storageKey; }

private:
    std::shared_ptr<SerializedSecureStorage> _storage;
    QString _storageKey;
    mutable std::mutex _mutex;
    bool _initialized = false;
    std::optional<QString> _session;
};
