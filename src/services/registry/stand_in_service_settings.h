#pragma once

#include <QString>
#include <optional>

// The hosted services' settings given when the program starts instead of when it is built, for a
// build that names no registry of its own (a CI build) or one built for a stand-in on this machine,
// run against the local stand-ins
// (tools/registry_standin): the environment variables carry the names and values the stand-in's
// --print-settings gives (HALVYRA_SUPABASE_URL, HALVYRA_SUPABASE_ANON_KEY, HALVYRA_GOOGLE_CLIENT_ID,
// HALVYRA_GOOGLE_OAUTH_ORIGIN, HALVYRA_REGISTRY_EXTRA_CA_FILE, HALVYRA_GOOGLE_DRIVE_ORIGIN,
// HALVYRA_GOOGLE_DESKTOP_CLIENT_ID, HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET). They are taken only
// when the registry origin is an https origin on 127.0.0.1, and every origin among them must be:
// the environment can point the program at a stand-in on this machine, never at another host.
struct StandInServiceSettings {
    QString registryOrigin;
    QString anonKey;
    QString googleClientId;
    QString googleOAuthOrigin;
    QString trustedCaFile;
    QString driveOrigin;
    QString desktopClientId;
    QString desktopClientSecret;

    // The settings of the environment, or none when HALVYRA_SUPABASE_URL is unset, or any origin
    // given is not https on 127.0.0.1.
    static std::optional<StandInServiceSettings> fromEnvironment();
    // "https://127.0.0.1[:port]" with no path beyond "/", no user, query or fragment.
    static bool isLoopbackHttpsOrigin(const QString& origin);
};
