#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// One device of the clinic as the registry's authority claim lists it.
struct RegistryAuthorityDevice {
    QString deviceId;
    bool isAdmin = false;
    std::int64_t keyGeneration = 0;
    QString signingKeyId;
    QByteArray signingKey;  // SPKI
    QString localDeviceId;  // "local_device_id" when the registry lists one; empty otherwise
};

// What the registry vouches for inside a signed access token (the member
// "hv_registry_authority_v1"): the clinic ("tenant_id") and its registry tenant
// ("registry_tenant_id"), the authority certificate ("registry." + registry tenant
// id), the server revision, key epoch and authorization revision, the roster's
// SHA-256 (64 lower-case hex digits), the claim's issue and end (registry UTC time
// texts), the token's subject and session, and the clinic's devices
// ({device_id, is_admin, key_generation, signing_key_id, signing_key}, the key as
// unpadded base64url, and "local_device_id", the device's local event-source id, when the
// registry recorded one; no two devices share one). Exactly these members; UUIDs canonical lower case; counters
// 1..2^53 - 1. `decode` gives nothing for anything else.
struct RegistryAuthorityClaim {
    QString tenantId;
    QString registryTenantId;
    QString authorityCertificateId;
    std::int64_t serverRevision = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t authorizationRevision = 0;
    QString rosterSha256;
    Instant issuedAt;
    Instant validUntil;
    QString subject;
    QString session;
    QList<RegistryAuthorityDevice> devices;

    static constexpr int MaxDevices = 256;

    static std::optional<RegistryAuthorityClaim> decode(const JsonObject& claim);
    // 1 to 64 ASCII letters, digits, '-' or '_'.
    static bool isLocalDeviceId(const QString& id);
};
