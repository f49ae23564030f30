/*
 * Turns the values compiled into the program into registry and Google sign-in settings, and
 * derives certificates and endpoints from them on request. The struct holds plain strings:
 * fromBuild fills them, possibly from the environment, and the other methods read them without
 * changing anything. Blank text counts as unset, since the origins, the key and the certificate
 * path are trimmed where they are tested or used.
 */
#include "services/registry/supabase_config.h"

#include "runtime/text_utils.h"
#include "runtime/state_error.h"
#include "services/registry/registry_origin.h"
#include "services/registry/stand_in_service_settings.h"
#include "supabase_build_settings.h"

#include <QFile>

SupabaseConfig SupabaseConfig::fromBuild()
{
    SupabaseConfig built{
        QString::fromUtf8(HALVYRA_SUPABASE_URL_VALUE),
        QString::fromUtf8(HALVYRA_SUPABASE_ANON_KEY_VALUE),
        QString::fromUtf8(HALVYRA_SUPABASE_PINNED_ANON_KEY_VALUE),
        QString::fromUtf8(HALVYRA_GOOGLE_CLIENT_ID_VALUE),
        QString::fromUtf8(HALVYRA_REGISTRY_EXTRA_CA_FILE_VALUE),
        QString::fromUtf8(HALVYRA_GOOGLE_OAUTH_ORIGIN_VALUE),
    };
    // A build that names no registry, or one built for a stand-in on this machine, may be started
    // against the local stand-in on this machine (a second stand-in, as the two-device test runs).
    const QString builtOrigin = TextUtils::trim(built.origin);
    // With any other origin the environment is not consulted, so variables set at start cannot
    // redirect such a build.
    if (builtOrigin.isEmpty() || StandInServiceSettings::isLoopbackHttpsOrigin(builtOrigin)) {
        if (const std::optional<StandInServiceSettings> standIn = StandInServiceSettings::fromEnvironment()) {
            built.origin = standIn->registryOrigin;
            built.anonKey = built.pinnedAnonKey = standIn->anonKey;
            built.googleClientId = standIn->googleClientId;
            built.trustedCaFile = standIn->trustedCaFile;
            built.googleOAuthOrigin = standIn->googleOAuthOrigin;
        }
    }
    return built;
}

bool SupabaseConfig::hasSupabaseCredentials() const
{
    return !TextUtils::trim(origin).isEmpty() && !TextUtils::trim(anonKey).isEmpty();
}

QList<QSslCertificate> SupabaseConfig::extraTrustedCertificates() const
{
    const QString path = TextUtils::trim(trustedCaFile);
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("registry_trusted_ca_unreadable"));
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    // fromData reports text without PEM certificates as an empty list, not as an error. Without
    // this check a wrong file would look the same as no file configured.
    if (certificates.isEmpty())
        throw StateError(QStringLiteral("registry_trusted_ca_unreadable"));
    return certificates;
}

GoogleSignInSettings SupabaseConfig::googleSignInSettings() const
{
    GoogleSignInSettings settings;
    settings.clientId = googleClientId;
    const QString origin = TextUtils::trim(googleOAuthOrigin);
    // When no origin is set, both endpoints keep whatever GoogleSignInSettings starts with.
    if (!origin.isEmpty()) {
        const RegistryOrigin parsed = RegistryOrigin::parse(origin);
        settings.authorizationEndpoint = parsed.url(QStringLiteral("/o/oauth2/v2/auth"));
        settings.tokenEndpoint = parsed.url(QStringLiteral("/token"));
    }
    return settings;
}
