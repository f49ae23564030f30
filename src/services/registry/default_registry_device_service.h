#pragma once

#include "services/registry/activated_epoch.h"
#include "services/registry/drive_rebind_preparation.h"
#include "services/registry/epoch_preparation.h"
#include "services/registry/pending_device_evidence.h"
#include "services/registry/registry_device_envelope_service.h"
#include "services/registry/registry_session.h"
#include "services/registry/sealed_action_authorization.h"
#include "services/registry/verified_enrollment_proof.h"
#include "services/security/epoch_activation_request.h"

#include <memory>

class KeyEnvelopeV2Codec;
class ProtocolV2Crypto;
class SecureRegistryCredentialStore;
class SupabaseRegistryJsonRpcInvoker;

// The registry's device calls, each signed with this device's registry credential
// ({device_id, device_secret} beside the call's own members in "p_request"), with strict
// replies (RegistryRpcReply; a known error code is RegistryAuthorizationDenied):
//  - `fetchOwnEnvelope` ("registry_v2_get_device_envelope"): nothing for
//    "registry_device_envelope_required";
//  - `fetchEnrollmentEvidence` ("registry_v2_get_enrollment_evidence") of a pending device;
//  - the sealed purpose calls `approveEnrollment`, `setDeviceAdmin`, `beginNormalRevocation`
//    (the operation id is a version-4 UUID equal to the sealed one, the target a canonical
//    registry UUID: RegistryAuthorizationMismatch "sealed_authorization"); the new session
//    must show the sealed key epoch and the sealed revision + 1 (RegistrySessionInvalid
//    "result.binding");
//  - `publishDeviceEnvelope` ("registry_v2_publish_device_envelope");
//  - the first epoch of a clinic: `prepareFirstEpoch` / `activateFirstEpoch`;
//  - the clinic's move to another Google account: the sealed `prepareDriveRebind`
//    ("registry_v2_prepare_drive_rebind" {expected_email} → exactly {pending_id, expected_email,
//    expires_at, session}; "result.rebind" for a pending id, e-mail or time out of shape) and
//    `claimDriveRebind` ("registry_v2_claim_drive_rebind" {pending_id}, under the bearer of the
//    new account's sign-in → this device's new session).
// Synchronous (off the UI thread); stateless.
class DefaultRegistryDeviceService final : public RegistryDeviceEnvelopeService {
public:
    DefaultRegistryDeviceService(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                 std::shared_ptr<SecureRegistryCredentialStore> credentials, const ProtocolV2Crypto& crypto);

    std::optional<FetchedDeviceEnvelope> fetchOwnEnvelope() override;
    // This installation's registry device id (RegistryCredentialUnavailable without one).
    QString ownDeviceId() const;
    PendingDeviceEvidence fetchEnrollmentEvidence(const QString& targetDeviceId) const;
    RegistrySession approveEnrollment(const SealedActionAuthorization& sealed, const QString& operationId,
                                      const VerifiedEnrollmentProof& proof) const;
    RegistrySession setDeviceAdmin(const SealedActionAuthorization& sealed, const QString& operationId, bool isAdmin,
                                   const QString& targetDeviceId) const;
    RegistrySession beginNormalRevocation(const SealedActionAuthorization& sealed, const QString& operationId,
                                          const QString& targetDeviceId) const;
    // The target's resulting status ("authorized").
    QString publishDeviceEnvelope(const QString& targetDeviceId, std::int64_t keyEpoch, QByteArrayView envelope) const;
    // The administrator's sealed rotation calls ("registry_v2_prepare_epoch_rotation",
    // "registry_v2_activate_epoch_rotation"); the preparation must show the sealed revision + 1.
    EpochPreparation prepareEpochRotation(const SealedActionAuthorization& sealed, const QString& operationId,
                                          const QString& clinicId, std::int64_t priorEpoch, const QString& reason) const;
    ActivatedEpoch activateEpochRotation(const SealedActionAuthorization& sealed, const QString& operationId,
                                         const EpochActivationRequest& request) const;
    struct PreparedDriveRebind {
        DriveRebindPreparation preparation;
        RegistrySession session;
    };
    PreparedDriveRebind prepareDriveRebind(const SealedActionAuthorization& sealed, const QString& operationId,
                                           const QString& expectedEmail) const;
    RegistrySession claimDriveRebind(const QString& pendingId) const;
    // The Google account this device uses for Drive (trimmed, lower-case; empty: none):
    // "registry_v2_set_device_drive_account" {google_drive_account_email} → exactly {device_id,
    // google_drive_account_email} echoing both ("result.drive_account" otherwise).
    void setDriveAccount(const QString& email) const;
    EpochPreparation prepareFirstEpoch(const QString& clinicId, const QString& idempotencyKey) const;
    ActivatedEpoch activateFirstEpoch(const EpochActivationRequest& request) const;

private:
    JsonObject signedRequest(JsonObject members) const;
    JsonObject call(const char* name, JsonObject members, const QStringList& resultMembers) const;
    EpochPreparation preparationOf(const JsonObject& result, const QString& clinicId) const;
    JsonObject activationMembers(const EpochActivationRequest& request) const;
    static ActivatedEpoch activatedOf(const JsonObject& result);
    RegistrySession sealedCall(const char* name, const SealedActionAuthorization& sealed, const QString& operationId,
                               const QString& targetDeviceId, JsonObject members) const;

    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    std::shared_ptr<SecureRegistryCredentialStore> _credentials;
    const ProtocolV2Crypto& _crypto;
};
