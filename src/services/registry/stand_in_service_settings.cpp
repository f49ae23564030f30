#include "services/registry/stand_in_service_settings.h"

#include <QUrl>
#include <QtGlobal>

namespace {

QString variable(const char* name) { return qEnvironmentVariable(name).trimmed(); }

}  // namespace

bool StandInServiceSettings::isLoopbackHttpsOrigin(const QString& origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && url.host() == QLatin1String("127.0.0.1")
        && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment()
        && (url.path().isEmpty() || url.path() == QLatin1String("/"));
}

std::optional<StandInServiceSettings> StandInServiceSettings::fromEnvironment()
{
    StandInServiceSettings s;
    s.registryOrigin = variable("HALVYRA_SUPABASE_URL");
    if (s.registryOrigin.isEmpty() || !isLoopbackHttpsOrigin(s.registryOrigin))
        return std::nullopt;
    s.anonKey = variable("HALVYRA_SUPABASE_ANON_KEY");
    s.googleClientId = variable("HALVYRA_GOOGLE_CLIENT_ID");
    s.googleOAuthOrigin = variable("HALVYRA_GOOGLE_OAUTH_ORIGIN");
    s.trustedCaFile = variable("HALVYRA_REGISTRY_EXTRA_CA_FILE");
    s.driveOrigin = variable("HALVYRA_GOOGLE_DRIVE_ORIGIN");
    s.desktopClientId = variable("HALVYRA_GOOGLE_DESKTOP_CLIENT_ID");
    s.desktopClientSecret = variable("HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET");
    for (const QString* origin : {&s.googleOAuthOrigin, &s.driveOrigin})
        if (!origin->isEmpty() && !isLoopbackHttpsOrigin(*origin))
            return std::nullopt;
    return s;
}
