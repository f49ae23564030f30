#pragma once

#include "services/registry/supabase_client_settings.h"
#include "services/registry/supabase_config.h"

#include <memory>
#include <optional>

class SerializedSecureStorage;

// The registry's start-up step: with the registry off (no origin or key in the
// build) it logs "Supabase disabled; running local-first zero-cost mode." and
// builds nothing; otherwise it checks the key against the pinned one and the
// origin, opens the session storage (reading it once) and keeps the settings the
// client is built from. Any failure of the checked step is SupabaseRegistryUnavailable.
class SupabaseRegistryStartup {
public:
    SupabaseRegistryStartup(SupabaseConfig config, std::shared_ptr<SerializedSecureStorage> storage);

    // True when the client settings were made, false when the registry is off.
    bool initializeSupabaseRegistryForStartup(bool shouldInitialize);
    // The session key of an origin; FormatError "Invalid Supabase registry origin.".
    static QString registrySessionKey(const QString& origin);

    const std::optional<SupabaseClientSettings>& client() const noexcept { return _client; }

private:
    SupabaseClientSettings configure() const;

    SupabaseConfig _config;
    std::shared_ptr<SerializedSecureStorage> _storage;
    std::optional<SupabaseClientSettings> _client;
};
