#pragma once

#include "services/registry/google_sign_in_settings.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

// The hosted registry's settings, fixed when the program is built: the origin, the
// anonymous public key (and the one key this build accepts), and the Google OAuth
// client id. All three are empty in a build made without them, and the registry is
// then off. Two more serve a build against a local stand-in of the hosted services
// (tools/registry_standin): a PEM file of authorities the registry and Google
// clients trust besides the system's (verification is never switched off), and the
// origin that answers for Google's OAuth endpoints (empty: Google's own). Tests make
// their own values.
struct SupabaseConfig {
    QString origin;
    QString anonKey;
    QString pinnedAnonKey;
    QString googleClientId;
    QString trustedCaFile;
    QString googleOAuthOrigin;

    // The anonymous key: three unpadded base64url parts joined by dots.
    static constexpr qsizetype AnonKeyLength = 208;
    // The hosted backend keeps no clinical data: it is the device registry only.
    static constexpr bool enableSupabaseDataStorage = false;

    static SupabaseConfig fromBuild();

    // Origin and key both non-empty after trimming.
    bool hasSupabaseCredentials() const;
    bool shouldInitializeSupabase() const { return hasSupabaseCredentials() || enableSupabaseDataStorage; }

    // The certificates of `trustedCaFile` (none when it is empty). A file that cannot
    // be read or holds no PEM certificate is the StateError "registry_trusted_ca_unreadable".
    QList<QSslCertificate> extraTrustedCertificates() const;
    // The client id, and Google's endpoints on `googleOAuthOrigin` when it is set
    // (an https origin, else FormatError "Invalid Supabase registry origin.").
    GoogleSignInSettings googleSignInSettings() const;
};
