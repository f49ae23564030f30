#pragma once

#include <QString>

// The hosted registry's settings, fixed when the program is built: the origin, the
// anonymous public key (and the one key this build accepts), and the Google OAuth
// client id. All three are empty in a build made without them, and the registry is
// then off. Tests make their own values.
struct SupabaseConfig {
    QString origin;
    QString anonKey;
    QString pinnedAnonKey;
    QString googleClientId;

    // The anonymous key: three unpadded base64url parts joined by dots.
    static constexpr qsizetype AnonKeyLength = 208;
    // The hosted backend keeps no clinical data: it is the device registry only.
    static constexpr bool enableSupabaseDataStorage = false;

    static SupabaseConfig fromBuild();

    // Origin and key both non-empty after trimming.
    bool hasSupabaseCredentials() const;
    bool shouldInitializeSupabase() const { return hasSupabaseCredentials() || enableSupabaseDataStorage; }
};
