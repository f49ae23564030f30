#pragma once

#include "runtime/clock.h"
#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "support/fake_registry_server.h"

#include <QList>
#include <QString>
#include <functional>
#include <mutex>

// The one clinic the registry stand-in holds, and the registry calls that read and
// change it:
//  - "registry_v2_begin_enrollment" {p_request: {idempotency_key (the installation's
//    UUID), license_code (the join code), device_name, platform, device_proof (the
//    device secret, 43 base64url characters)}}: a wrong join code is
//    "registry_device_denied"; a repeat for the same installation answers the same
//    registration (other details: "registry_idempotency_conflict"); the result is
//    {clinic_id, device_id, status, is_admin};
//  - "registry_v2_bootstrap_first_administrator" {p_request: {device_id,
//    device_secret, bootstrap_code}}: once per clinic, the bootstrap code makes a
//    pending device the authorized first administrator, bound to the signed-in
//    Google account; a used or wrong code is "registry_bootstrap_denied";
//  - "registry_v2_get_session" {p_request: {device_id, device_secret}}: the device's
//    session (status, administrator flag, Google binding, counts and a 300 s
//    transport lease); an unknown device or a wrong secret is
//    "registry_device_denied", another Google account than the bound one
//    "registry_google_binding_mismatch".
// Device secrets are kept as SHA-256 digests and compared in constant time. Every
// change is handed to the save callback before the reply goes out, so an answered
// enrollment survives a restart. Any thread.
class RegistryStandinClinic {
public:
    static constexpr std::int64_t LeaseSeconds = 300;

    struct Device {
        QString id;
        QString installationId;
        QString name;
        QString platform;
        QByteArray secretDigest;  // SHA-256 of the device secret
        QString status;           // "pending" or "authorized"
        bool isAdmin = false;
        QString googleSubject;
        QString googleEmail;
    };

    // A new clinic: ids, a join code, a 43-character bootstrap code, an anonymous key
    // and a signing key.
    static RegistryStandinClinic create();
    // Throws std::runtime_error for a state out of shape.
    static RegistryStandinClinic fromJson(const JsonObject& state);
    JsonObject toJson() const;

    const QString& clinicId() const { return _clinicId; }
    const QString& joinCode() const { return _joinCode; }
    // Empty once used.
    QString bootstrapCode() const;
    const QString& anonKey() const { return _anonKey; }
    TestJwtSigner signer() const;
    QList<Device> devices() const;

    // The auth service's users and refresh tokens, kept with the clinic.
    JsonObject authState() const;
    void setAuthState(JsonObject state);

    // Installs the calls on the server; `save` is called with the whole state after
    // each change (it throws to refuse the change: the call then answers
    // "registry_internal"). The server, clock and callback outlive the routes.
    void serve(FakeRegistryServer& server, const Clock& clock, std::function<void(const JsonObject&)> save);

    RegistryStandinClinic(RegistryStandinClinic&& other) noexcept;

private:
    RegistryStandinClinic() = default;

    LocalHttpsResponse beginEnrollment(FakeRegistryServer& server, const FakeRegistryServer::RpcCall& call);
    LocalHttpsResponse bootstrap(FakeRegistryServer& server, const FakeRegistryServer::RpcCall& call);
    LocalHttpsResponse session(FakeRegistryServer& server, const FakeRegistryServer::RpcCall& call);
    // With the lock held.
    Device* authenticate(const JsonObject& request);
    bool commit();
    JsonObject toJsonLocked() const;

    mutable std::mutex _mutex;
    QString _clinicId;
    QString _licenseId;
    QString _joinCode;
    QString _bootstrapCode;
    QString _anonKey;
    QString _signingKeyId;
    SecureBuffer _signingKey;
    qint64 _authorizationRevision = 1;
    QList<Device> _devices;
    JsonObject _auth;
    const Clock* _clock = nullptr;
    std::function<void(const JsonObject&)> _save;
};
