#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "support/fake_registry_server.h"

#include <QList>
#include <QString>
#include <functional>
#include <mutex>

// The one clinic the registry stand-in holds: its ids, join code, single-use
// first-administrator bootstrap code, emergency recovery code, anonymous key and
// signing key, and what the registry fake keeps of it between starts (the auth
// service's users and refresh tokens, and FakeRegistryServer's enrollment state:
// devices, key bundles, secret digests, spent codes). The enrollment calls
// themselves are FakeRegistryServer's (addEnrollmentClinic); `serve` adds the clinic
// there, restores what was kept and saves every change before the reply goes out.
// Any thread.
class RegistryStandinClinic {
public:
    // A new clinic: ids, a join code, 43-character bootstrap and emergency codes, an
    // anonymous key and a signing key.
    static RegistryStandinClinic create();
    // Throws std::runtime_error for a state out of shape.
    static RegistryStandinClinic fromJson(const JsonObject& state);
    JsonObject toJson() const;

    const QString& clinicId() const { return _clinicId; }
    const QString& joinCode() const { return _joinCode; }
    // Empty once used.
    QString bootstrapCode() const;
    const QString& emergencyCode() const { return _emergencyCode; }
    const QString& anonKey() const { return _anonKey; }
    TestJwtSigner signer() const;

    // The auth service's users and refresh tokens, kept with the clinic.
    JsonObject authState() const;
    void setAuthState(JsonObject state);

    // Adds the clinic to the server's enrollment (bound to that Google account),
    // restores its kept enrollment state and keeps every later change; `save` is called
    // with the whole state after each change (it throws to refuse the change: the call
    // then answers "registry_internal"). The server and the callback outlive the routes.
    void serve(FakeRegistryServer& server, const QString& googleSubject, const QString& googleEmail,
               std::function<void(const JsonObject&)> save);

    RegistryStandinClinic(RegistryStandinClinic&& other) noexcept;

private:
    RegistryStandinClinic() = default;

    // With the lock held.
    void commit();
    JsonObject toJsonLocked() const;

    mutable std::mutex _mutex;
    QString _clinicId;
    QString _licenseId;
    QString _joinCode;
    QString _bootstrapCode;
    QString _emergencyCode;
    QString _anonKey;
    QString _signingKeyId;
    SecureBuffer _signingKey;
    JsonObject _auth;
    JsonObject _enrollment;
    std::function<void(const JsonObject&)> _save;
};
