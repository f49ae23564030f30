/*
 * Admits a waiting device to the clinic and hands it the active epoch key. An approval checks the
 * device's evidence, commits the decision through the authorization gateway and goes on to the
 * delivery; publishing an envelope runs the delivery alone. The delivery takes its own session and
 * evidence, wraps the key for the device and publishes the result. The pending id of the epoch is
 * the one thing remembered between calls, and a failed publication clears it.
 */
#include "services/registry/default_registry_enrollment_approval_coordinator.h"

#include "services/registry/default_action_authorization_gateway.h"
#include "services/registry/default_device_enrollment_crypto.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_device_enrollment_invalid.h"
#include "services/registry/pending_device_evidence.h"
#include "services/registry/registry_first_epoch_bootstrap.h"
#include "services/security/active_epoch_key.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_public_key_bundle.h"
#include "services/security/epoch_recipient.h"
#include "services/security/key_envelope_context.h"
#include "services/security/key_envelope_header.h"
#include "services/security/key_envelope_service.h"
#include "services/security/key_envelope_v2.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/protocol_v2_key_functions.h"
#include "utils/identifier_validators.h"

DefaultRegistryEnrollmentApprovalCoordinator::DefaultRegistryEnrollmentApprovalCoordinator(Dependencies dependencies)
    : _d(std::move(dependencies))
{
}

RegistrySession DefaultRegistryEnrollmentApprovalCoordinator::adminSession(const char* refusal)
{
    // Refreshed first, so that the authority check rests on the registry's current answer; the
    // refusal text tells the two callers' failures apart.
    RegistrySession session = _d.lifecycle->refresh();
    if (!session.isAuthorized() || !session.isAdmin)
        throw RegistryAuthorizationMismatch(QString::fromLatin1(refusal));
    // The bootstrap is optional. When ensure returns true the session is read again, because the
    // copy above was taken before that work and its key epoch and revision are used by the
    // callers.
    if (_d.firstEpoch && _d.firstEpoch->ensure(session))
        session = _d.lifecycle->refresh();
    return session;
}

RegistrySession DefaultRegistryEnrollmentApprovalCoordinator::approvePendingDevice(const QString& deviceId)
{
    // Checked before the session refresh, so a malformed id causes no registry call and no first
    // epoch.
    if (!IdentifierValidators::isCanonicalRegistryUuid(deviceId))
        throw RegistryAuthorizationMismatch(QStringLiteral("target_device_id"));
    const RegistrySession session = adminSession("approval_authority");
    const PendingDeviceEvidence evidence = _d.devices->fetchEnrollmentEvidence(deviceId);
    // The evidence has to name both the requested device and the administrator's own clinic before
    // its signatures are looked at.
    if (evidence.targetDeviceId != deviceId || evidence.clinicId != session.clinicId)
        throw RegistryDeviceEnrollmentInvalid(QStringLiteral("evidence"));
    const VerifiedEnrollmentProof proof = _d.enrollmentCrypto->verifyEvidence(evidence);
    if (proof.deviceId != deviceId)
        throw RegistryDeviceEnrollmentInvalid(QStringLiteral("evidence"));

    const RegistryActionBinding binding = _d.bindings->approveEnrollment(proof);
    // One id serves as the operation in the authorization request, as the expected idempotency key
    // of the sealed answer and as the id of the registry call.
    const QString operationId = _d.uuids();
    const ActionAuthorizationRequest request{HighRiskActionKind::approveDevice,       operationId,
                                             QStringLiteral("registry_device"),       deviceId,
                                             session.authorizationRevision,          binding.serverArgumentDigest()};
    const std::function<RegistrySession(const SealedActionAuthorization&)> approve =
        [&](const SealedActionAuthorization& sealed) {
            // The sealed authorization must belong to this operation and to the session the checks
            // were made on. If the session was at revision 7 and the sealed one says 8, the
            // approval stops here and the registry is not asked to approve.
            if (sealed.idempotencyKey != operationId || sealed.authorizationRevision != session.authorizationRevision
                || sealed.keyEpoch != session.keyEpoch)
                throw RegistryAuthorizationMismatch(QStringLiteral("sealed_authorization"));
            return _d.devices->approveEnrollment(sealed, operationId, proof);
        };
    (void)_d.gateway->authorizeRegistryAndCommit(binding, approve, request);
    // The approval is already committed at this point, so an exception from the delivery does not
    // undo it; publishDeviceEnvelope repeats the delivery alone. The pointer refers to a local and
    // is good only for the duration of this call.
    return deliver(deviceId, &evidence);
}

RegistrySession DefaultRegistryEnrollmentApprovalCoordinator::publishDeviceEnvelope(const QString& deviceId)
{
    if (!IdentifierValidators::isCanonicalRegistryUuid(deviceId))
        throw RegistryAuthorizationMismatch(QStringLiteral("target_device_id"));
    // With no evidence verified beforehand, deliver has to verify what it fetches.
    return deliver(deviceId, nullptr);
}

namespace {
// Everything the evidence's verification reads is the same (its status may differ).
bool sameSignedEvidence(const PendingDeviceEvidence& a, const PendingDeviceEvidence& b)
{
    // Any further field that verifyEvidence comes to read must be compared here too, or a change
    // in it would pass without a new verification.
    return a.targetDeviceId == b.targetDeviceId && a.clinicId == b.clinicId && a.bundle == b.bundle
           && a.challenge.challengeId == b.challenge.challengeId && a.challenge.clinicId == b.challenge.clinicId
           && a.challenge.deviceId == b.challenge.deviceId && a.challenge.nonce == b.challenge.nonce
           && a.challenge.issuedAt == b.challenge.issuedAt && a.challenge.expiresAt == b.challenge.expiresAt
           && a.deviceSignature == b.deviceSignature && a.userPresenceSignature == b.userPresenceSignature
           && a.proofDigest == b.proofDigest;
}
}  // namespace

RegistrySession DefaultRegistryEnrollmentApprovalCoordinator::deliver(const QString& deviceId, const PendingDeviceEvidence* verified)
{
    const RegistrySession session = adminSession("envelope_authority");
    const PendingDeviceEvidence evidence = _d.devices->fetchEnrollmentEvidence(deviceId);
    // An already authorized device is accepted as well, so a delivery can be repeated after its
    // answer was lost.
    if (evidence.targetDeviceId != deviceId || evidence.clinicId != session.clinicId
        || (evidence.status != QLatin1String("envelopePending") && evidence.status != QLatin1String("authorized")))
        throw RegistryAuthorizationMismatch(QStringLiteral("envelope_target"));
    if (!verified || !sameSignedEvidence(evidence, *verified))
        (void)_d.enrollmentCrypto->verifyEvidence(evidence);

    const ActiveEpochKey key = _d.activeKey(session.clinicId, session.keyEpoch);
    // The key comes from a supplied function, so its clinic and epoch are compared with the
    // session before it is wrapped; otherwise a key of another epoch could go out under this
    // delivery.
    if (key.clinicId() != session.clinicId || key.epoch() != session.keyEpoch)
        throw RegistryAuthorizationMismatch(QStringLiteral("envelope_epoch"));

    // Needed before wrapping, since the pending id is part of the envelope's context.
    const QString pendingId = epochPendingId(key);
    const DevicePublicKeyBundle own = _d.deviceKeys->ensureKeyBundle();
    // The context names the sender, with this device's id and signing key, while the recipient
    // below names the target and the agreement key from its evidence.
    const KeyEnvelopeContext context(key.clinicId(), pendingId, key.epoch(), session.deviceId, own.signingKeyId(),
                                     key.commitment());
    const EpochRecipient recipient(KeyEnvelopeRecipientType::device, deviceId, evidence.bundle.agreementKeyId(),
                                   evidence.bundle.agreementSpki());
    const QByteArray envelope = _d.codec->encodeEnvelope(_d.envelopes->wrap(context, key.key().view(), recipient));
    QString status;
    try {
        status = _d.devices->publishDeviceEnvelope(deviceId, key.epoch(), envelope);
    } catch (...) {
        // Whatever the failure, the remembered id is dropped, so the next attempt reads it afresh
        // from this device's own envelope.
        forgetEpochPendingId();
        throw;
    }
    // A call that returns normally can still report another status; that counts as a refusal and
    // clears the remembered id in the same way.
    if (status != QLatin1String("authorized")) {
        forgetEpochPendingId();
        throw RegistryAuthorizationMismatch(QStringLiteral("envelope_target"));
    }
    return _d.lifecycle->refresh();
}

QString DefaultRegistryEnrollmentApprovalCoordinator::epochPendingId(const ActiveEpochKey& key)
{
    {
        // The lock covers the lookup alone and is released before the registry is asked below.
        // Clinic, epoch and commitment must all match: an entry for epoch 4 is passed over when
        // the key is of epoch 5.
        std::lock_guard lock(_originMutex);
        if (_origin && _origin->clinicId == key.clinicId() && _origin->epoch == key.epoch()
            && constantTimeBytesEqual(_origin->commitment, key.commitment()))
            return _origin->pendingId;
    }
    // Every envelope of an epoch names the rotation that made it: the one in this device's own.
    QString pendingId;
    if (const std::optional<FetchedDeviceEnvelope> own = _d.devices->fetchOwnEnvelope()) {
        const KeyEnvelopeHeader header = _d.codec->decodeHeader(_d.codec->decodeEnvelope(own->envelope).canonicalHeader());
        // A missing envelope, or one of another epoch or clinic, leaves pendingId empty, which is
        // refused below and never remembered.
        if (header.epoch == key.epoch() && header.clinicId == key.clinicId())
            pendingId = header.pendingId;
    }
    if (pendingId.isEmpty())
        throw RegistryAuthorizationMismatch(QStringLiteral("envelope_epoch"));
    std::lock_guard lock(_originMutex);
    _origin = EpochOrigin{key.clinicId(), key.epoch(), key.commitment(), pendingId};
    return pendingId;
}

void DefaultRegistryEnrollmentApprovalCoordinator::forgetEpochPendingId()
{
    std::lock_guard lock(_originMutex);
    _origin.reset();
}
