#pragma once

#include "runtime/instant.h"
#include "services/registry/registry_authority_claim.h"
#include "services/registry/default_registry_session_rpc.h"

#include <QByteArray>
#include <QString>
#include <memory>

class DeviceKeyGateway;
class RegistryAccessTokenVerifier;

// Reads the clinic's current admission roster from the registry:
// "registry_v2_get_current_snapshot_watermark" with {"p_request": {"device_id", "device_secret",
// "local_device_id", "local_device_signature"}}. The local id is this device's event-source id
// (the id its sync events carry), signed with the device key over `localDeviceIdSigningInput`, so
// the registry records it beside the registry id and lists it in the roster. The result is
// exactly {"snapshot_token"}: a registry-signed ES256 token for this device (subject = its
// registry id, at most 300 s of life) whose authority claim lists the clinic's authorized
// devices. The token is verified against the registry's published keys; the claim must name the
// token's subject and session and list this device under its local id. Every failure is
// RegistryRosterUnavailable "registry_roster_unavailable" (a registry refusal keeps its own
// denial). The secret is wiped after the call and never logged.
class SupabaseRegistrySnapshotWatermarkRpc {
public:
    static constexpr const char* Rpc = "registry_v2_get_current_snapshot_watermark";

    struct Snapshot {
        RegistryAuthorityClaim claim;
        Instant serverTime;
    };

    SupabaseRegistrySnapshotWatermarkRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                         DefaultRegistrySessionRpc::CredentialSource credential,
                                         std::shared_ptr<RegistryAccessTokenVerifier> verifier,
                                         std::shared_ptr<DeviceKeyGateway> deviceKeys);

    Snapshot fetch(const QString& localDeviceId) const;

    // Length-prefixed "Halvyra/v2/registry-local-device-id", the registry id and the local id.
    static QByteArray localDeviceIdSigningInput(const QString& registryDeviceId, const QString& localDeviceId);

private:
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    DefaultRegistrySessionRpc::CredentialSource _credential;
    std::shared_ptr<RegistryAccessTokenVerifier> _verifier;
    std::shared_ptr<DeviceKeyGateway> _keys;
};
