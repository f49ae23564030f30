#pragma once

#include <QString>
#include <memory>
#include <optional>

class SerializedSecureStorage;

// Where the auth client keeps the sign-in's PKCE code verifier between the
// browser hand-off and the code exchange: secure storage, under
// "tessaro.registry.supabase.auth.v2." + the client's own key. Failures of the
// store pass through.
class SecureGotrueAsyncStorage {
public:
    static constexpr const char* KeyPrefix = "tessaro.registry.supabase.auth.v2.";

    explicit SecureGotrueAsyncStorage(std::shared_ptr<SerializedSecureStorage> storage);

    std::optional<QString> getItem(const QString& key) const;
    void setItem(const QString& key, const QString& value) const;
    void removeItem(const QString& key) const;

private:
    std::shared_ptr<SerializedSecureStorage> _storage;
};
