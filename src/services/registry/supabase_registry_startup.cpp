/*
 * Turns the Supabase configuration into client settings at start-up, or does nothing when the
 * caller passes false. The start-up call runs configure(), which checks the key, parses the
 * origin, then builds the session and verifier stores over the one shared secure storage. The
 * result reaches _client only once all of that has succeeded, so a failed first attempt leaves
 * client() empty.
 */
#include "services/registry/supabase_registry_startup.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/registry/secure_gotrue_async_storage.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/registry/supabase_registry_unavailable.h"

#include <exception>

SupabaseRegistryStartup::SupabaseRegistryStartup(SupabaseConfig config, std::shared_ptr<SerializedSecureStorage> storage)
    : _config(std::move(config)), _storage(std::move(storage))
{
}

QString SupabaseRegistryStartup::registrySessionKey(const QString& origin)
{
    return RegistryOrigin::parse(origin).sessionKey();
}

SupabaseClientSettings SupabaseRegistryStartup::configure() const
{
    const QString key = TextUtils::trim(_config.anonKey);
    // Only the configured key is trimmed; the pinned one is compared as it stands. A mismatch
    // stops here, before the origin is parsed or storage is touched.
    if (key != _config.pinnedAnonKey)
        throw FormatError(QStringLiteral("Invalid Supabase anonymous key."));
    SupabaseClientSettings settings;
    settings.origin = RegistryOrigin::parse(TextUtils::trim(_config.origin));
    settings.anonKey = key;
    settings.googleClientId = _config.googleClientId;
    settings.extraCaCertificates = _config.extraTrustedCertificates();
    // The session store is keyed by the parsed origin, so the origin must be set before this line.
    settings.sessionStorage = std::make_shared<SecureSupabaseLocalStorage>(_storage, settings.origin.sessionKey());
    settings.verifierStorage = std::make_shared<SecureGotrueAsyncStorage>(_storage);
    settings.sessionStorage->initialize();
    return settings;
}

bool SupabaseRegistryStartup::initializeSupabaseRegistryForStartup(bool shouldInitialize)
{
    if (!shouldInitialize) {
        HV_DEBUG("[Registry] ", QStringLiteral("Supabase disabled; running local-first zero-cost mode."));
        return false;
    }
    try {
        _client = configure();
    } catch (const std::exception& e) {
        // Logs the error's type name and not its message, so configuration details carried in the
        // message stay out of the log.
        HV_DEBUG("[Registry] ", QStringLiteral("Supabase initialization failed [%1]").arg(QLatin1String(
                                    dynamic_cast<const HalvyraError*>(&e) ? dynamic_cast<const HalvyraError*>(&e)->typeName() : "std::exception")));
        throw SupabaseRegistryUnavailable();
    }
    HV_DEBUG("[Registry] ", QStringLiteral("Supabase initialized successfully."));
    return true;
}
