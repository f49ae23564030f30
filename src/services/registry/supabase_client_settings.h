#pragma once

#include "services/registry/registry_origin.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <memory>

class SecureSupabaseLocalStorage;
class SecureGotrueAsyncStorage;

// What the registry's client is built from once start-up has checked the
// configuration: the origin, the pinned anonymous key, and the auth options (PKCE,
// automatic refresh, no session taken from an incoming link, the session and the
// verifier in secure storage).
struct SupabaseClientSettings {
    RegistryOrigin origin;
    QString anonKey;
    QString googleClientId;
    // Authorities trusted besides the system's (SupabaseConfig::trustedCaFile).
    QList<QSslCertificate> extraCaCertificates;
    bool pkceFlow = true;
    bool autoRefreshToken = true;
    bool detectSessionInUrl = false;
    std::shared_ptr<SecureSupabaseLocalStorage> sessionStorage;
    std::shared_ptr<SecureGotrueAsyncStorage> verifierStorage;
};
