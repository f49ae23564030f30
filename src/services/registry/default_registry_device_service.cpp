/*
 * Carries out this device's registry calls, each sent as one p_request object that holds the
 * device id and secret, and turns the replies into typed values. Local preconditions fail with
 * RegistryAuthorizationMismatch before anything is sent; a reply that has the wrong shape or
 * contradicts the request fails with RegistrySessionInvalid, which names the part at fault. Calls
 * made under a sealed authorization must come back with a revision one above the sealed one
 * wherever the reply reports a revision. Epoch changes and drive rebinds take two steps: a prepare
 * call yields a pending id, which the later activate or claim call sends back.
 */
#include "services/registry/default_registry_device_service.h"

#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_device_credential.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_reply_fields.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_utc_time.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/registered_device_keys.h"
#include "services/security/user_presence_algorithm.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

namespace {
QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

// The archive key transfers an envelope after an emergency recovery brings: at most 128 texts,
// at most 16 MiB decoded in all.
constexpr qsizetype kMaximumArchiveKeyTransfers = 128;
constexpr qint64 kMaximumArchiveKeyTransferBytes = 16'777'216;

[[noreturn]] void malformed(const char* part) { throw RegistrySessionInvalid(QString::fromLatin1(part)); }

constexpr auto textOf = &RegistryReplyFields::textOf;

// Reads a text member and decodes it as unpadded base64url. A RegistrySessionInvalid from textOf
// passes unchanged, and any failure of the decoder is turned into the same type with the caller's
// part, so callers have a single exception type to expect for a bad member.
QByteArray bytesOf(const JsonObject& object, const char* member, const char* part)
{
    try {
        return ProtocolV2Framing::requireBase64UrlNoPadding(textOf(object, member, part));
    } catch (const RegistrySessionInvalid&) {
        throw;
    } catch (...) {
        malformed(part);
    }
}

constexpr auto integerOf = &RegistryReplyFields::integerOf;

// Used for operation ids, which must be lower-case version 4 UUIDs: the third group starts with 4
// and the fourth with 8, 9, a or b. Target, intent and pending ids are checked with
// IdentifierValidators instead.
bool isVersion4(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

constexpr auto hasExactly = &RegistryReplyFields::hasExactly;

const QStringList& bundleMemberNames()
{
    static const QStringList names{QStringLiteral("signing_key_id"),        QStringLiteral("signing_spki"),
                                   QStringLiteral("agreement_key_id"),      QStringLiteral("agreement_spki"),
                                   QStringLiteral("user_presence_key_id"),  QStringLiteral("user_presence_spki"),
                                   QStringLiteral("user_presence_algorithm"), QStringLiteral("key_generation")};
    return names;
}

// Builds the key bundle for two different replies, the enrollment evidence and the epoch
// preparation. The caller passes the part so that a failure names the reply it came from.
DevicePublicKeyBundle bundleOf(const JsonObject& b, const char* part)
{
    if (!hasExactly(b, bundleMemberNames()))
        malformed(part);
    // The algorithm is looked up by its wire name, and a name that is not known gives no value. It
    // must be checked before the constructor call below, which dereferences it.
    const std::optional<UserPresenceAlgorithm> algorithm =
        userPresenceAlgorithmFromWireName(b.value(QStringLiteral("user_presence_algorithm")));
    if (!algorithm)
        malformed(part);
    return DevicePublicKeyBundle(bytesOf(b, "signing_spki", part), bytesOf(b, "agreement_spki", part),
                                 bytesOf(b, "user_presence_spki", part), textOf(b, "signing_key_id", part),
                                 textOf(b, "agreement_key_id", part), textOf(b, "user_presence_key_id", part), *algorithm,
                                 integerOf(b, "key_generation", part, 1));
}

// The recipient's type is chosen by the caller and not read from the reply: entries of the device
// list become device recipients, and the separate recovery member becomes the offline recovery
// recipient.
EpochRecipient recipientOf(const JsonObject& r, KeyEnvelopeRecipientType type)
{
    if (!hasExactly(r, {QStringLiteral("recipient_id"), QStringLiteral("recipient_key_id"), QStringLiteral("agreement_spki")}))
        malformed("result.preparation");
    return EpochRecipient(type, textOf(r, "recipient_id", "result.preparation"),
                          textOf(r, "recipient_key_id", "result.preparation"),
                          bytesOf(r, "agreement_spki", "result.preparation"));
}
}  // namespace

DefaultRegistryDeviceService::DefaultRegistryDeviceService(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                                           std::shared_ptr<SecureRegistryCredentialStore> credentials,
                                                           const ProtocolV2Crypto& crypto)
    : _invoker(std::move(invoker)), _credentials(std::move(credentials)), _crypto(crypto)
{
}

// Takes the members by value and adds the credential to that copy, so the caller's object never
// holds the secret. The credential is read from the store for each request and not kept in this
// class.
JsonObject DefaultRegistryDeviceService::signedRequest(JsonObject members) const
{
    const RegistryDeviceCredential credential = _credentials->read();
    members.insert(QStringLiteral("device_id"), credential.deviceId);
    members.insert(QStringLiteral("device_secret"), credential.deviceSecretText());
    return members;
}

// The common path for calls whose result has one fixed set of members. Only the result is
// returned; whatever else the decoded reply holds is dropped. fetchOwnEnvelope goes around this
// method because its result may have either of two shapes.
JsonObject DefaultRegistryDeviceService::call(const char* name, JsonObject members, const QStringList& resultMembers) const
{
    const JsonValue reply = _invoker->invoke(QString::fromLatin1(name),
                                             JsonObject{{QStringLiteral("p_request"), signedRequest(std::move(members))}});
    return RegistryRpcReply::decode(reply, resultMembers).result;
}

QString DefaultRegistryDeviceService::ownDeviceId() const { return _credentials->read().deviceId; }

void DefaultRegistryDeviceService::setDriveAccount(const QString& email) const
{
    // The device id is read before the call so that the reply can be checked against it.
    const QString own = _credentials->read().deviceId;
    const JsonObject result = call("registry_v2_set_device_drive_account", {{QStringLiteral("google_drive_account_email"), email}},
                                   {QStringLiteral("device_id"), QStringLiteral("google_drive_account_email")});
    // The registry must repeat both values exactly. The comparison is case-sensitive, so a reply
    // that returns the account in different letter case is refused.
    if (textOf(result, "device_id", "result.drive_account") != own
        || textOf(result, "google_drive_account_email", "result.drive_account") != email)
        malformed("result.drive_account");
}

// Returns no value in one case only: the registry denies the call because this device has no
// envelope yet. Every other denial, a failed call and a malformed reply leave as exceptions, so
// callers must not take an empty result for a general failure.
std::optional<FetchedDeviceEnvelope> DefaultRegistryDeviceService::fetchOwnEnvelope()
{
    JsonObject result;
    QString ownId;
    try {
        ownId = _credentials->read().deviceId;
        // Its members are checked below (two of them come only after a recovery).
        result = RegistryRpcReply::decode(_invoker->invoke(QStringLiteral("registry_v2_get_device_envelope"),
                                                           JsonObject{{QStringLiteral("p_request"), signedRequest({})}}))
                     .result;
    } catch (const RegistryAuthorizationDenied& denied) {
        // This denial is an expected answer and not an error. Any other denial is rethrown with
        // its own code, so that the caller can still tell the reasons apart.
        if (denied.is(RegistryAuthorizationDenied::Code::deviceEnvelopeRequired))
            return std::nullopt;
        throw;
    }
    // The four members always; the archive key transfers and their digest together, after an
    // emergency recovery.
    const QStringList required{QStringLiteral("device_id"), QStringLiteral("key_epoch"), QStringLiteral("envelope"),
                               QStringLiteral("signers")};
    const QStringList withTransfers =
        required + QStringList{QStringLiteral("archive_key_transfers"), QStringLiteral("archive_key_transfers_digest")};
    // The result has exactly four or exactly six members. Transfers without their digest, or a
    // digest without transfers, make five members and match neither list, so the code below may
    // rely on both being there once it has found the transfers.
    if (!hasExactly(result, required) && !hasExactly(result, withTransfers))
        malformed("result.keys");
    FetchedDeviceEnvelope fetched;
    if (result.contains(QStringLiteral("archive_key_transfers"))) {
        const JsonArray* transfers = result.value(QStringLiteral("archive_key_transfers")).arrayPtr();
        // When the member is present it must hold between 1 and 128 entries. An empty list is
        // refused, because the registry leaves both members out when there is nothing to transfer.
        if (!transfers || transfers->isEmpty() || transfers->size() > kMaximumArchiveKeyTransfers)
            malformed("result.archive_key_transfers");
        QStringList texts;
        qint64 decoded = 0;
        for (const JsonValue& entry : *transfers) {
            if (!entry.isString())
                malformed("result.archive_key_transfers");
            // Each entry is decoded only to prove its form and count its bytes, and the decoded
            // copy is wiped at once. What the result keeps is the original text, which is also
            // what the digest below covers.
            try {
                QByteArray bytes = ProtocolV2Framing::requireBase64UrlNoPadding(entry.toString());
                decoded += bytes.size();
                SecureBuffer::wipe(bytes);
            } catch (...) {
                malformed("result.archive_key_transfers");
            }
            // The total is checked after each entry, so an oversized list stops the loop early.
            // Two entries of 8 MiB reach the limit exactly and pass; one more decoded byte is
            // refused.
            if (decoded > kMaximumArchiveKeyTransferBytes)
                malformed("result.archive_key_transfers");
            texts.append(entry.toString());
        }
        const QString digest = textOf(result, "archive_key_transfers_digest", "result.archive_key_transfers");
        // A SHA-256 digest has 32 bytes, which take 43 characters in base64url without padding: 40
        // for the first 30 bytes and 3 for the last two. The digest is taken over the canonical
        // JSON of the whole array, so a changed, missing or reordered entry gives a different
        // value. The comparison uses the constant-time helper.
        if (digest.size() != 43
            || !constantTimeBytesEqual(digest.toLatin1(),
                                       b64(_crypto.sha256(ProtocolV2CanonicalJson::instance().encode(JsonValue(*transfers)))).toLatin1()))
            malformed("result.archive_key_transfers");
        fetched.archiveKeyTransfers = std::move(texts);
        fetched.archiveKeyTransfersDigest = digest;
    }
    fetched.deviceId = textOf(result, "device_id", "result.envelope");
    // The envelope must be addressed to the device whose credential asked for it; one for another
    // device is refused here, before its bytes are decoded.
    if (fetched.deviceId != ownId)
        malformed("result.envelope");
    fetched.keyEpoch = integerOf(result, "key_epoch", "result.envelope", 1);
    const QString envelope = textOf(result, "envelope", "result.envelope");
    try {
        // Padded or not.
        QString unpadded = envelope;
        // The strict decoder takes no padding, so trailing equals signs are removed from a copy
        // first. "AQ==" and "AQ" both give the single byte 1.
        while (unpadded.endsWith(QLatin1Char('=')))
            unpadded.chop(1);
        fetched.envelope = ProtocolV2Framing::requireBase64UrlNoPadding(unpadded);
    } catch (...) {
        malformed("result.envelope");
    }
    const JsonArray* signers = result.value(QStringLiteral("signers")).arrayPtr();
    // At least one signer is required, since an envelope without a signer key could not be checked
    // by whoever receives it.
    if (!signers || signers->isEmpty())
        malformed("result.signers");
    for (const JsonValue& entry : *signers) {
        const JsonObject* s = entry.objectPtr();
        if (!s || !hasExactly(*s, {QStringLiteral("device_id"), QStringLiteral("signing_key_id"), QStringLiteral("signing_spki")}))
            malformed("result.signers");
        const QByteArray spki = bytesOf(*s, "signing_spki", "result.signers");
        const QString keyId = textOf(*s, "signing_key_id", "result.signers");
        // The key id is computed again from the key itself and must match the one sent. Without
        // this, an id could stand beside a key it does not belong to, and a later lookup by id
        // would pick the wrong key.
        if (keyId != keyIdForSpki(spki, _crypto))
            malformed("result.signers");
        fetched.signers.append(EnvelopeSignerKey(textOf(*s, "device_id", "result.signers"), keyId, spki));
    }
    return fetched;
}

// Collects what a pending device has proved about itself. This method decodes and checks the shape
// only; the signatures and the proof digest are handed on without being verified here, so the
// result must not be treated as a verified proof.
PendingDeviceEvidence DefaultRegistryDeviceService::fetchEnrollmentEvidence(const QString& targetDeviceId) const
{
    const JsonObject result =
        call("registry_v2_get_enrollment_evidence", {{QStringLiteral("target_device_id"), targetDeviceId}},
             {QStringLiteral("target_device_id"), QStringLiteral("clinic_id"), QStringLiteral("status"),
              QStringLiteral("bundle"), QStringLiteral("challenge"), QStringLiteral("device_signature"),
              QStringLiteral("user_presence_signature"), QStringLiteral("proof_digest")});
    const JsonObject* bundle = result.value(QStringLiteral("bundle")).objectPtr();
    const JsonObject* challenge = result.value(QStringLiteral("challenge")).objectPtr();
    // The member list given to call() covers only the outer object, so the nested challenge gets
    // its own exact check here, and the nested bundle gets one in bundleOf.
    if (!bundle || !challenge || !hasExactly(*challenge, DeviceEnrollmentCodec::challengeMembers()))
        malformed("result.evidence");
    DeviceEnrollmentCodec::Challenge decoded;
    // Whatever the codec throws is replaced, so that a bad challenge is reported as part of the
    // evidence like any other bad member.
    try {
        decoded = DeviceEnrollmentCodec::decodeChallenge(*challenge);
    } catch (...) {
        malformed("result.evidence");
    }
    return PendingDeviceEvidence{textOf(result, "target_device_id", "result.evidence"),
                                 textOf(result, "clinic_id", "result.evidence"),
                                 textOf(result, "status", "result.evidence"),
                                 bundleOf(*bundle, "result.evidence"),
                                 decoded,
                                 bytesOf(result, "device_signature", "result.evidence"),
                                 bytesOf(result, "user_presence_signature", "result.evidence"),
                                 bytesOf(result, "proof_digest", "result.evidence")};
}

// The shared path of approval, role change and revocation. The caller supplies the members
// particular to its action, and this method adds the three they have in common, then checks the
// session that comes back against the sealed authorization.
RegistrySession DefaultRegistryDeviceService::sealedCall(const char* name, const SealedActionAuthorization& sealed,
                                                         const QString& operationId, const QString& targetDeviceId,
                                                         JsonObject members) const
{
    // These checks run before the request is built, so a mismatch means that nothing was sent. The
    // operation id must equal the sealed idempotency key, which ties the call to the one operation
    // that was authorized.
    if (!isVersion4(operationId) || operationId != sealed.idempotencyKey
        || !IdentifierValidators::isCanonicalRegistryUuid(targetDeviceId)
        || !IdentifierValidators::isCanonicalLowercaseUuid(sealed.intentId))
        throw RegistryAuthorizationMismatch(QStringLiteral("sealed_authorization"));
    members.insert(QStringLiteral("intent_id"), sealed.intentId);
    members.insert(QStringLiteral("idempotency_key"), operationId);
    members.insert(QStringLiteral("target_device_id"), targetDeviceId);
    const RegistrySession session = RegistrySession::fromResult(call(name, std::move(members), RegistrySession::wireMembers()));
    // With a sealed revision of 7 and key epoch 3, the session must show revision 8 and epoch 3.
    // The registry has already answered at this point, so an exception here does not mean that the
    // change was not made.
    if (session.keyEpoch != sealed.keyEpoch || session.authorizationRevision != sealed.authorizationRevision + 1)
        malformed("result.binding");
    return session;
}

// The target is taken from the verified proof and not passed separately, so the approval can't
// name one device and carry the digests of another. Only the three digests are sent, not the
// proof's signatures.
RegistrySession DefaultRegistryDeviceService::approveEnrollment(const SealedActionAuthorization& sealed,
                                                                const QString& operationId,
                                                                const VerifiedEnrollmentProof& proof) const
{
    return sealedCall("registry_v2_approve_enrollment", sealed, operationId, proof.deviceId,
                      {{QStringLiteral("bundle_digest"), b64(proof.bundleDigest)},
                       {QStringLiteral("challenge_digest"), b64(proof.challengeDigest)},
                       {QStringLiteral("proof_digest"), b64(proof.proofDigest)}});
}

RegistrySession DefaultRegistryDeviceService::setDeviceAdmin(const SealedActionAuthorization& sealed,
                                                             const QString& operationId, bool isAdmin,
                                                             const QString& targetDeviceId) const
{
    return sealedCall("registry_v2_set_admin", sealed, operationId, targetDeviceId, {{QStringLiteral("is_admin"), isAdmin}});
}

RegistrySession DefaultRegistryDeviceService::beginNormalRevocation(const SealedActionAuthorization& sealed,
                                                                    const QString& operationId,
                                                                    const QString& targetDeviceId) const
{
    // A revocation has no members of its own; the intent id, idempotency key and target added by
    // sealedCall are the whole action.
    return sealedCall("registry_v2_begin_normal_revocation", sealed, operationId, targetDeviceId, {});
}

// This call takes no sealed authorization and rests on the device credential alone. The reply must
// repeat the target and the epoch, and the status is returned as the registry's own text without
// being interpreted.
QString DefaultRegistryDeviceService::publishDeviceEnvelope(const QString& targetDeviceId, std::int64_t keyEpoch,
                                                            QByteArrayView envelope) const
{
    const JsonObject result =
        call("registry_v2_publish_device_envelope",
             {{QStringLiteral("target_device_id"), targetDeviceId},
              {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(keyEpoch))},
              {QStringLiteral("envelope"), b64(envelope)}},
             {QStringLiteral("target_device_id"), QStringLiteral("key_epoch"), QStringLiteral("status")});
    if (textOf(result, "target_device_id", "result.envelope") != targetDeviceId
        || integerOf(result, "key_epoch", "result.envelope", 1) != keyEpoch)
        malformed("result.envelope");
    return textOf(result, "status", "result.envelope");
}

DefaultRegistryDeviceService::PreparedDriveRebind DefaultRegistryDeviceService::prepareDriveRebind(
    const SealedActionAuthorization& sealed, const QString& operationId, const QString& expectedEmail) const
{
    // A rebind has no target device, so it can't go through sealedCall. The same checks are
    // repeated here without the target and, as there, come before anything is sent.
    if (!isVersion4(operationId) || operationId != sealed.idempotencyKey
        || !IdentifierValidators::isCanonicalLowercaseUuid(sealed.intentId))
        throw RegistryAuthorizationMismatch(QStringLiteral("sealed_authorization"));
    const JsonObject result = call("registry_v2_prepare_drive_rebind",
                                   {{QStringLiteral("intent_id"), sealed.intentId},
                                    {QStringLiteral("idempotency_key"), operationId},
                                    {QStringLiteral("expected_email"), expectedEmail}},
                                   {QStringLiteral("pending_id"), QStringLiteral("expected_email"),
                                    QStringLiteral("expires_at"), QStringLiteral("session")});
    PreparedDriveRebind prepared;
    prepared.preparation.pendingId = textOf(result, "pending_id", "result.rebind");
    prepared.preparation.expectedEmail = textOf(result, "expected_email", "result.rebind");
    const std::optional<Instant> expires = RegistryUtcTime::parse(textOf(result, "expires_at", "result.rebind"));
    // The pending id must be canonical because claimDriveRebind later refuses any other form. An
    // expiry time that can't be parsed gives no value and has to be caught here, since it is
    // dereferenced just below. Whether that time has already passed is not checked in this method.
    if (!IdentifierValidators::isCanonicalLowercaseUuid(prepared.preparation.pendingId)
        || !DefaultRegistryActionBindingFactory::isRebindEmail(prepared.preparation.expectedEmail) || !expires)
        malformed("result.rebind");
    prepared.preparation.expiresAt = *expires;
    // The session is nested in this result, so its members are checked here; in sealedCall the
    // session is the whole result and call() does it.
    const JsonObject* session = result.value(QStringLiteral("session")).objectPtr();
    if (!session || !hasExactly(*session, RegistrySession::wireMembers()))
        malformed("result.rebind");
    prepared.session = RegistrySession::fromResult(*session);
    // The same rule as in sealedCall, applied to the nested session: same key epoch, and a
    // revision exactly one higher than the sealed one.
    if (prepared.session.keyEpoch != sealed.keyEpoch
        || prepared.session.authorizationRevision != sealed.authorizationRevision + 1)
        malformed("result.binding");
    return prepared;
}

// The second step of a rebind. It sends only the pending id that prepareDriveRebind returned, and
// with no sealed authorization at hand there is no revision to compare the returned session with.
RegistrySession DefaultRegistryDeviceService::claimDriveRebind(const QString& pendingId) const
{
    if (!IdentifierValidators::isCanonicalLowercaseUuid(pendingId))
        throw RegistryAuthorizationMismatch(QStringLiteral("pending_id"));
    return RegistrySession::fromResult(
        call("registry_v2_claim_drive_rebind", {{QStringLiteral("pending_id"), pendingId}}, RegistrySession::wireMembers()));
}

// The clinic id is not sent to the registry. It is used only by preparationOf, which needs it to
// describe this device's keys. The idempotency key is passed on without a check of its form.
EpochPreparation DefaultRegistryDeviceService::prepareFirstEpoch(const QString& clinicId, const QString& idempotencyKey) const
{
    const JsonObject result =
        call("registry_v2_prepare_first_epoch", {{QStringLiteral("idempotency_key"), idempotencyKey}},
             {QStringLiteral("pending_id"), QStringLiteral("prior_epoch"), QStringLiteral("next_epoch"),
              QStringLiteral("coordinator"), QStringLiteral("device_recipients"), QStringLiteral("recovery_recipient"),
              QStringLiteral("roster_digest")});
    return preparationOf(result, clinicId);
}

// Turns the result of either prepare call into an EpochPreparation. It reads members by name and
// relies on its callers for the exact member set, which they have checked through call().
EpochPreparation DefaultRegistryDeviceService::preparationOf(const JsonObject& result, const QString& clinicId) const
{
    const JsonObject* coordinator = result.value(QStringLiteral("coordinator")).objectPtr();
    const JsonArray* recipients = result.value(QStringLiteral("device_recipients")).arrayPtr();
    const JsonObject* recovery = result.value(QStringLiteral("recovery_recipient")).objectPtr();
    if (!coordinator || !recipients || !recovery)
        malformed("result.preparation");
    const DevicePublicKeyBundle keys = bundleOf(*coordinator, "result.preparation");
    // The coordinator object carries keys but no device id. The id comes from this device's
    // credential, so the preparation always treats this device as the coordinator.
    const QString ownId = _credentials->read().deviceId;
    QList<EpochRecipient> devices;
    for (const JsonValue& entry : *recipients) {
        const JsonObject* r = entry.objectPtr();
        if (!r)
            malformed("result.preparation");
        devices.append(recipientOf(*r, KeyEnvelopeRecipientType::device));
    }
    // The constructors may refuse values that are well formed but don't fit together. Their
    // exceptions become RegistrySessionInvalid for the preparation, while one that already has
    // this type passes through with the part it names.
    try {
        return EpochPreparation(textOf(result, "pending_id", "result.preparation"),
                                integerOf(result, "prior_epoch", "result.preparation", 0),
                                integerOf(result, "next_epoch", "result.preparation", 1),
                                RegisteredDeviceKeys(clinicId, ownId, keys.keyGeneration(), keys.signingSpki(),
                                                     keys.signingKeyId(), keys.agreementSpki(), keys.agreementKeyId(),
                                                     RegisteredPresenceKey(keys.userPresenceAlgorithm(),
                                                                           keys.userPresenceKeyId(), keys.userPresenceSpki())),
                                devices, recipientOf(*recovery, KeyEnvelopeRecipientType::offlineRecovery),
                                bytesOf(result, "roster_digest", "result.preparation"));
    } catch (const RegistrySessionInvalid&) {
        throw;
    } catch (...) {
        malformed("result.preparation");
    }
}

// Builds the members that both activations share. The pending id ties them to the earlier
// preparation, and activateEpochRotation adds its authorization members to the returned object.
JsonObject DefaultRegistryDeviceService::activationMembers(const EpochActivationRequest& request) const
{
    const KeyEnvelopeV2Codec codec(_crypto);
    JsonArray envelopes;
    // The envelopes keep the order in which the request holds them. Each is encoded by the codec
    // first and then written as base64url text.
    for (const KeyEnvelopeV2& envelope : request.deviceEnvelopes())
        envelopes.append(b64(codec.encodeEnvelope(envelope)));
    return JsonObject{{QStringLiteral("pending_id"), request.preparation().pendingId()},
                      {QStringLiteral("commitment"), b64(request.commitment())},
                      {QStringLiteral("device_envelopes"), envelopes},
                      {QStringLiteral("recovery_envelope"), b64(codec.encodeEnvelope(request.recoveryEnvelope()))}};
}

// Both activations return the same three members, so they share this conversion. Anything the
// ActivatedEpoch constructor throws is reported as a malformed epoch result.
ActivatedEpoch DefaultRegistryDeviceService::activatedOf(const JsonObject& result)
{
    try {
        return ActivatedEpoch(textOf(result, "clinic_id", "result.epoch"), integerOf(result, "key_epoch", "result.epoch", 1),
                              bytesOf(result, "commitment", "result.epoch"));
    } catch (const RegistrySessionInvalid&) {
        throw;
    } catch (...) {
        malformed("result.epoch");
    }
}

// The first epoch needs no sealed authorization: the request carries the pending id from
// prepareFirstEpoch and the device credential, and nothing that refers to an intent.
ActivatedEpoch DefaultRegistryDeviceService::activateFirstEpoch(const EpochActivationRequest& request) const
{
    return activatedOf(call("registry_v2_activate_first_epoch", activationMembers(request),
                            {QStringLiteral("clinic_id"), QStringLiteral("key_epoch"), QStringLiteral("commitment")}));
}

// Starts a rotation under a sealed authorization, where prepareFirstEpoch works without one. The
// prior epoch and the reason come from the caller and are sent as given.
EpochPreparation DefaultRegistryDeviceService::prepareEpochRotation(const SealedActionAuthorization& sealed,
                                                                    const QString& operationId, const QString& clinicId,
                                                                    std::int64_t priorEpoch, const QString& reason) const
{
    if (!isVersion4(operationId) || operationId != sealed.idempotencyKey)
        throw RegistryAuthorizationMismatch(QStringLiteral("sealed_authorization"));
    JsonObject result =
        call("registry_v2_prepare_epoch_rotation",
             {{QStringLiteral("intent_id"), sealed.intentId},
              {QStringLiteral("idempotency_key"), operationId},
              {QStringLiteral("prior_epoch"), JsonValue(static_cast<long long>(priorEpoch))},
              {QStringLiteral("reason"), reason}},
             {QStringLiteral("pending_id"), QStringLiteral("prior_epoch"), QStringLiteral("next_epoch"),
              QStringLiteral("coordinator"), QStringLiteral("device_recipients"), QStringLiteral("recovery_recipient"),
              QStringLiteral("roster_digest"), QStringLiteral("authorization_revision")});
    // This reply has no session, so the registry sends the new revision as a member of its own. A
    // sealed revision of 7 requires 8 here, or the preparation is refused.
    if (integerOf(result, "authorization_revision", "result.binding", 1) != sealed.authorizationRevision + 1)
        malformed("result.binding");
    // With the revision checked and removed, preparationOf receives the same seven members as for
    // a first epoch.
    result.remove(QStringLiteral("authorization_revision"));
    return preparationOf(result, clinicId);
}

ActivatedEpoch DefaultRegistryDeviceService::activateEpochRotation(const SealedActionAuthorization& sealed,
                                                                   const QString& operationId,
                                                                   const EpochActivationRequest& request) const
{
    // The operation id must be the one in the sealed authorization given here. The check comes
    // before the envelopes are encoded, so a mismatch sends nothing.
    if (!isVersion4(operationId) || operationId != sealed.idempotencyKey)
        throw RegistryAuthorizationMismatch(QStringLiteral("sealed_authorization"));
    // The members are those of a first activation plus the intent id and the idempotency key,
    // which link the activation to its authorization.
    JsonObject members = activationMembers(request);
    members.insert(QStringLiteral("intent_id"), sealed.intentId);
    members.insert(QStringLiteral("idempotency_key"), operationId);
    return activatedOf(call("registry_v2_activate_epoch_rotation", std::move(members),
                            {QStringLiteral("clinic_id"), QStringLiteral("key_epoch"), QStringLiteral("commitment")}));
}
