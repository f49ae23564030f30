// Devices of one clinic against the registry stand-in on 127.0.0.1: the first administrator
// makes the clinic's first epoch, approves a device that asked to join and delivers the clinic
// key to it; administrators promote and revoke; every change goes through the sealed ceremony.

#include "support/registry_test_clinic.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/fetched_device_envelope.h"
#include "services/security/default_key_epoch_coordinator.h"
#include "services/security/key_envelope_header.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/epoch_rollback_rejected.h"
#include "services/security/epoch_roster_changed.h"
#include "services/registry/enrollment_signature_mismatch.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_roster_unavailable.h"
#include "services/security/device_user_presence_refused.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace registrytest;

namespace {

// An administrator's rotation of the clinic key from its current epoch.
ActiveEpochKey rotateClinicKey(Installation& who)
{
    const RegistrySession s = who.lifecycle->refresh();
    EpochRotationRequest request;
    request.prepare = EpochPrepareRequest{s.clinicId, s.keyEpoch, QStringLiteral("admin_requested"), SecureRandom::uuidV4()};
    return who.admin.rotation->rotate(request);
}

}  // namespace

TEST(RegistryDeviceApproval, TheAdministratorApprovesAndDeliversTheClinicKey)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    // The bootstrap made the clinic's first epoch, wrapped for A and the recovery key.
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 1);

    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("pending"));
    // Until approved, nothing to adopt.
    EXPECT_EQ(b.setup.refreshAuthorizedSession().status, QStringLiteral("pending"));

    // The roster shows B waiting.
    const RegistryDeviceRoster before = a.admin.roster->listDevices();
    EXPECT_EQ(before.pendingDeviceCount, 1);
    EXPECT_EQ(before.authorizedDeviceCount, 1);

    const int prompts = a.device->prompts;
    const RegistrySession after = a.admin.approval->approvePendingDevice(b.deviceId);
    EXPECT_EQ(a.device->prompts, prompts + 1);
    EXPECT_EQ(a.device->lastReason, QStringLiteral("approveDevice"));
    EXPECT_EQ(after.authorizedDeviceCount, 2);
    EXPECT_EQ(after.pendingDeviceCount, 0);
    EXPECT_EQ(after.keyEpoch, 1);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("authorized"));
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 1);
    EXPECT_FALSE(a.admin.firstEpoch->hasKeptPreparation());

    // B moves on: authorized, with a lease, and its adopted key is A's.
    const RegistrySession bSession = b.setup.refreshAuthorizedSession();
    EXPECT_TRUE(bSession.isAuthorized());
    const std::optional<TransportAuthorizationLease> lease = b.lifecycle->currentLease();
    ASSERT_TRUE(lease);
    EXPECT_LE(lease->expiresAt.micros() - lease->issuedAt.micros(), 300'000'000);
    const ActiveEpochKey aKey = a.clinicKey(1);
    const ActiveEpochKey bKey = b.clinicKey(1);
    EXPECT_EQ(bKey.commitment(), aKey.commitment());
    EXPECT_EQ(bKey.commitment(), registry.server.clinicCommitment(kClinic));
    EXPECT_EQ(bKey.key().toByteArray(), aKey.key().toByteArray());
    // The stand-in verified the envelope and kept B's own; its one sealed intent is spent.
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_seal_action")), 1);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_approve_enrollment")), 1);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_publish_device_envelope")), 1);
}

// Right after an approval the delivery reads the evidence again; only the very evidence the
// approval verified goes unverified a second time. Evidence that changed in between (here its
// proof digest) is verified again and refused, and no envelope goes out.
TEST(RegistryDeviceApproval, TheDeliveryVerifiesEvidenceThatChangedSinceTheApproval)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    const RegistryDeviceCredential credential = a.credentials->read();
    const QStringList members{QStringLiteral("target_device_id"), QStringLiteral("clinic_id"), QStringLiteral("status"),
                              QStringLiteral("bundle"), QStringLiteral("challenge"), QStringLiteral("device_signature"),
                              QStringLiteral("user_presence_signature"), QStringLiteral("proof_digest")};
    const JsonObject honest = RegistryRpcReply::decode(
        registry.invoker->invoke(QStringLiteral("registry_v2_get_enrollment_evidence"),
                                 JsonObject{{QStringLiteral("p_request"),
                                             JsonObject{{QStringLiteral("device_id"), credential.deviceId},
                                                        {QStringLiteral("device_secret"), credential.deviceSecretText()},
                                                        {QStringLiteral("target_device_id"), b.deviceId}}}}),
        members).result;
    QString digest = honest.value(QStringLiteral("proof_digest")).toString();
    digest[0] = digest[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    std::atomic<int> reads{0};
    registry.server.onRpc(QStringLiteral("registry_v2_get_enrollment_evidence"),
                          [&registry, &reads, honest, digest](const FakeRegistryServer::RpcCall&) {
                              JsonObject answer = honest;
                              if (reads.fetch_add(1) > 0) {
                                  answer.insert(QStringLiteral("status"), QStringLiteral("envelopePending"));
                                  answer.insert(QStringLiteral("proof_digest"), digest);
                              }
                              return registry.server.result(answer);
                          });
    EXPECT_THROW((void)a.admin.approval->approvePendingDevice(b.deviceId), EnrollmentSignatureMismatch);
    EXPECT_EQ(reads.load(), 2);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_approve_enrollment")), 1);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_publish_device_envelope")), 0);
}

TEST(RegistryDeviceApproval, PromotionRevocationAndTheirRefusals)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    Installation c(registry);
    c.join(QStringLiteral("Billing"));
    a.admin.approval->approvePendingDevice(b.deviceId);
    a.admin.approval->approvePendingDevice(c.deviceId);
    (void)b.setup.refreshAuthorizedSession();
    (void)c.setup.refreshAuthorizedSession();

    // B is no administrator yet: refused before any prompt or registry ceremony.
    const int prepares = registry.server.rpcCount(QStringLiteral("registry_v2_prepare_action"));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationMismatch>([&] { b.admin.admin->revokeDevice(c.deviceId); }),
              QStringLiteral("device_admin_authority"));
    EXPECT_EQ(b.device->prompts, 1);  // its enrollment proof only
    // A cancelled confirmation changes nothing at the registry.
    const std::int64_t revision = registry.server.clinicRevision(kClinic);
    a.device->refuse = DeviceUserPresenceOutcome::cancelled;
    EXPECT_THROW(a.admin.admin->setDeviceAdmin(true, b.deviceId), DeviceUserPresenceRefused);
    a.device->refuse.reset();
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision);
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_seal_action")), 2);
    EXPECT_FALSE(b.atRegistry()->isAdmin);
    // Self-revocation and an upper-case id are refused without a ceremony.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationMismatch>([&] { a.admin.admin->revokeDevice(a.deviceId); }),
              QStringLiteral("self_revocation"));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationMismatch>([&] { a.admin.admin->revokeDevice(c.deviceId.toUpper()); }),
              QStringLiteral("target_device_id"));
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_prepare_action")), prepares + 1);

    // A promotes B: A's own standing is unchanged, the revision moves by one.
    const RegistrySession promoted = a.admin.admin->setDeviceAdmin(true, b.deviceId);
    EXPECT_TRUE(promoted.isAdmin);
    EXPECT_EQ(promoted.authorizationRevision, revision + 1);
    EXPECT_TRUE(b.atRegistry()->isAdmin);

    // B revokes C: revision + 1, one device fewer.
    const RegistrySession bBefore = b.lifecycle->refresh();
    const RegistrySession revoked = b.admin.admin->revokeDevice(c.deviceId);
    EXPECT_EQ(revoked.authorizationRevision, bBefore.authorizationRevision + 1);
    EXPECT_EQ(revoked.authorizedDeviceCount, bBefore.authorizedDeviceCount - 1);
    EXPECT_EQ(c.atRegistry()->status, QStringLiteral("revoked"));
    EXPECT_EQ(c.setup.refreshAuthorizedSession().status, QStringLiteral("revoked"));
    EXPECT_EQ(thrownMessage<RegistryRosterUnavailable>([&] { c.admin.roster->listDevices(); }),
              QStringLiteral("registry_device_denied"));
}

TEST(RegistryDeviceApproval, AnInterruptedFirstEpochIsFinishedAndDeliveryCanBeRetried)
{
    Registry registry;
    Installation a(registry);
    // The bootstrap keeps the first epoch's preparation, then cannot activate it: the device is
    // the authorized administrator all the same.
    const std::function<LocalHttpsResponse(const FakeRegistryServer::RpcCall&)> down = [&](const FakeRegistryServer::RpcCall&) {
        return LocalHttpsResponse::json(503, "{}");
    };
    registry.server.onRpc(QStringLiteral("registry_v2_activate_first_epoch"), down);
    a.join(QStringLiteral("Reception"), kBootstrap);
    EXPECT_TRUE(a.lifecycle->refresh().isAdmin);
    EXPECT_TRUE(a.admin.firstEpoch->hasKeptPreparation());
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 0);

    // The next start (the same secure storage, everything else new) finishes it with the same preparation.
    registry.server.serveRoute(QStringLiteral("registry_v2_activate_first_epoch"));
    const JsonObject kept = registry.server.lastCall(QStringLiteral("registry_v2_prepare_first_epoch"))
                                ->body.value(QStringLiteral("p_request")).toObject();
    a.admin = RegistryAdministrationServices::build({registry.invoker, a.credentials, a.lifecycle, a.device, a.epochKeys,
                                                     a.storage, a.enrollmentCrypto, &crypto(), &registry.clock});
    const int prepares = registry.server.rpcCount(QStringLiteral("registry_v2_prepare_first_epoch"));
    EXPECT_TRUE(a.admin.firstEpoch->ensure(a.lifecycle->refresh()));
    EXPECT_EQ(registry.server.lastCall(QStringLiteral("registry_v2_prepare_first_epoch"))
                  ->body.value(QStringLiteral("p_request")).toObject().value(QStringLiteral("idempotency_key")),
              kept.value(QStringLiteral("idempotency_key")));
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_prepare_first_epoch")), prepares + 1);
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 1);
    EXPECT_FALSE(a.admin.firstEpoch->hasKeptPreparation());
    EXPECT_EQ(a.clinicKey(1).commitment(), registry.server.clinicCommitment(kClinic));

    // Approval lands, delivery fails: the device waits as "envelopePending" and a second delivery completes.
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    registry.server.onRpc(QStringLiteral("registry_v2_publish_device_envelope"), down);
    EXPECT_ANY_THROW(a.admin.approval->approvePendingDevice(b.deviceId));
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("envelopePending"));
    registry.server.serveRoute(QStringLiteral("registry_v2_publish_device_envelope"));
    a.admin.approval->publishDeviceEnvelope(b.deviceId);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("authorized"));
    EXPECT_EQ(b.clinicKey(1).commitment(), a.clinicKey(1).commitment());
}

TEST(RegistryDeviceApproval, RotationReachesEveryAuthorizedDeviceAndNotTheRevokedOne)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    Installation c(registry);
    c.join(QStringLiteral("Billing"));
    a.admin.approval->approvePendingDevice(b.deviceId);
    a.admin.approval->approvePendingDevice(c.deviceId);
    (void)c.clinicKey(1);
    a.admin.admin->revokeDevice(c.deviceId);

    // A roster change between the preparation and the activation: nothing is activated.
    Installation d(registry);
    d.join(QStringLiteral("Lab"));
    const int before = a.device->prompts;
    a.device->duringPrompt = [&] {
        if (a.device->prompts == before + 2)
            registry.server.setEnrolledDeviceStatus(d.deviceId, QStringLiteral("denied"), false);
    };
    EXPECT_THROW(rotateClinicKey(a), EpochRosterChanged);
    a.device->duringPrompt = nullptr;
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 1);

    // Two confirmations, then A holds epoch 2 and B adopts the same key; C gets nothing.
    const QByteArray firstCommitment = a.clinicKey(1).commitment();
    const int prompts = a.device->prompts;
    const ActiveEpochKey rotated = rotateClinicKey(a);
    EXPECT_EQ(a.device->prompts, prompts + 2);
    EXPECT_EQ(rotated.epoch(), 2);
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 2);
    EXPECT_EQ(rotated.commitment(), registry.server.clinicCommitment(kClinic));
    EXPECT_EQ(b.clinicKey(2).commitment(), rotated.commitment());
    EXPECT_NE(rotated.commitment(), firstCommitment);
    // The registry refuses C its envelope; its store has no epoch-2 key.
    EXPECT_ANY_THROW(c.clinicKey(2));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { c.admin.devices->fetchOwnEnvelope(); }), QStringLiteral("registry_device_denied"));
    EXPECT_THROW(c.epochKeys->requireActive(kClinic, 2), EpochRollbackRejected);
    EXPECT_EQ(c.setup.refreshAuthorizedSession().status, QStringLiteral("revoked"));
}

// The delivered envelope names the pending id of the rotation that made the epoch, read from
// the administrator's own envelope: once per epoch. A second approval at the same epoch asks the
// registry for nothing more; after a rotation the new epoch's id is read again and used, not the
// one kept from before.
TEST(RegistryDeviceApproval, TheDeliveryReadsTheEpochsOriginOncePerEpoch)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    Installation c(registry);
    c.join(QStringLiteral("Billing"));
    Installation d(registry);
    d.join(QStringLiteral("Lab"));
    const KeyEnvelopeV2Codec& codec = *a.admin.codec;
    const auto pendingIdOf = [&](Installation& who) {
        const std::optional<FetchedDeviceEnvelope> own = who.admin.devices->fetchOwnEnvelope();
        return codec.decodeHeader(codec.decodeEnvelope(own.value().envelope).canonicalHeader()).pendingId;
    };
    const QString envelopeReads = QStringLiteral("registry_v2_get_device_envelope");

    int reads = registry.server.rpcCount(envelopeReads);
    a.admin.approval->approvePendingDevice(b.deviceId);
    EXPECT_EQ(registry.server.rpcCount(envelopeReads), reads + 1);
    reads = registry.server.rpcCount(envelopeReads);
    a.admin.approval->approvePendingDevice(c.deviceId);
    EXPECT_EQ(registry.server.rpcCount(envelopeReads), reads);
    const QString firstEpoch = pendingIdOf(a);
    EXPECT_EQ(pendingIdOf(b), firstEpoch);
    EXPECT_EQ(pendingIdOf(c), firstEpoch);
    EXPECT_EQ(c.clinicKey(1).commitment(), a.clinicKey(1).commitment());

    ASSERT_EQ(rotateClinicKey(a).epoch(), 2);
    const QString secondEpoch = pendingIdOf(a);
    ASSERT_NE(secondEpoch, firstEpoch);

    reads = registry.server.rpcCount(envelopeReads);
    a.admin.approval->approvePendingDevice(d.deviceId);
    EXPECT_EQ(registry.server.rpcCount(envelopeReads), reads + 1);
    EXPECT_EQ(pendingIdOf(d), secondEpoch);
    EXPECT_EQ(d.clinicKey(2).commitment(), registry.server.clinicCommitment(kClinic));
}

TEST(RegistryDeviceApproval, ALostReplyIsAnsweredAgainForTheSameOperation)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    // The stand-in stops after writing the approval and before replying.
    bool stopOnce = true;
    registry.server.onEnrollmentStateChanged([&] {
        if (stopOnce && registry.server.lastCall(QStringLiteral("registry_v2_approve_enrollment"))) {
            stopOnce = false;
            throw std::runtime_error("stopped before the reply");
        }
    });
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>([&] { a.admin.approval->approvePendingDevice(b.deviceId); }),
              QStringLiteral("registry_internal"));
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("envelopePending"));
    const std::int64_t revision = registry.server.clinicRevision(kClinic);

    // The same request again, as a retry sends it: the kept answer, nothing applied twice.
    const JsonObject sent = registry.server.lastCall(QStringLiteral("registry_v2_approve_enrollment"))->body;
    const JsonValue first = registry.invoker->invoke(QStringLiteral("registry_v2_approve_enrollment"), sent);
    const JsonValue second = registry.invoker->invoke(QStringLiteral("registry_v2_approve_enrollment"), sent);
    const RegistrySession replayed =
        RegistrySession::fromResult(RegistryRpcReply::decode(first, RegistrySession::wireMembers()).result);
    EXPECT_EQ(replayed.authorizationRevision, revision);
    EXPECT_EQ(RegistryRpcReply::decode(second, RegistrySession::wireMembers()).result,
              RegistryRpcReply::decode(first, RegistrySession::wireMembers()).result);
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision);
    // Kept across a restart of the stand-in too.
    registry.server.restoreEnrollmentState(registry.server.enrollmentState());
    EXPECT_EQ(RegistryRpcReply::decode(registry.invoker->invoke(QStringLiteral("registry_v2_approve_enrollment"), sent),
                                       RegistrySession::wireMembers())
                  .result,
              RegistryRpcReply::decode(first, RegistrySession::wireMembers()).result);

    // The device waits for its key; "Deliver clinic key" completes it.
    a.admin.approval->publishDeviceEnvelope(b.deviceId);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("authorized"));
}

#include "services/registry/default_registry_emergency_recovery_rpc.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/registry/registry_emergency_recovery_preparation.h"

// No administrator device is left: a waiting device prepares an emergency recovery with the
// clinic's code, and the registry's operator completes it with the offline kit (the stand-in's
// knob). The device becomes the clinic's administrator at a new epoch issued by the offline
// recovery coordinator, adopts it with every older key (the clinic's backups stay readable), and
// the other devices are revoked.
TEST(RegistryDeviceApproval, AnEmergencyRecoveryGivesTheWaitingDeviceTheClinicWithItsHistory)
{
    Registry registry;
    const QString emergency = QStringLiteral("ZW1lcmdlbmN5LXJlY292ZXJ5LWNvZGUtY2xpbmljNTM");
    registry.server.addEnrollmentClinic({kClinic, kTenant, kJoinCode, kBootstrap, emergency});
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    Installation b(registry);
    b.join(QStringLiteral("Dental chair 2"));
    a.admin.approval->approvePendingDevice(b.deviceId);
    const QByteArray first = a.clinicKey(1).commitment();
    (void)rotateClinicKey(a);
    ASSERT_EQ(registry.server.clinicKeyEpoch(kClinic), 2);
    const QByteArray second = a.clinicKey(2).commitment();
    ASSERT_NE(first, second);

    Installation c(registry);
    c.join(QStringLiteral("New laptop"));
    // Only with a live request of this clinic's.
    EXPECT_FALSE(registry.server.completeEmergencyRecovery(SecureRandom::uuidV4()));
    const std::shared_ptr<const Clock> clock(&registry.clock, [](const Clock*) {});
    DefaultRegistryEmergencyRecoveryRpc recovery(registry.invoker, c.credentials, crypto(), clock);
    const RegistryEmergencyRecoveryPreparation prepared = recovery.prepare(emergency);
    const std::int64_t revision = registry.server.clinicRevision(kClinic);
    ASSERT_TRUE(registry.server.completeEmergencyRecovery(prepared.requestId));
    EXPECT_FALSE(registry.server.completeEmergencyRecovery(prepared.requestId));  // spent
    EXPECT_EQ(registry.server.clinicKeyEpoch(kClinic), 3);
    EXPECT_EQ(registry.server.clinicRevision(kClinic), revision + 1);

    // C's next session: the clinic's administrator at epoch 3, with epochs 1 and 2 as they were.
    const RegistrySession recovered = c.setup.refreshAuthorizedSession();
    EXPECT_TRUE(recovered.isAuthorized());
    EXPECT_TRUE(recovered.isAdmin);
    EXPECT_EQ(recovered.keyEpoch, 3);
    const ActiveEpochKey now = c.epochKeys->requireActive(kClinic, 3);
    EXPECT_EQ(now.commitment(), registry.server.clinicCommitment(kClinic));
    EXPECT_EQ(c.epochKeys->minimumAcceptedEpoch(kClinic), 3);
    EXPECT_EQ(c.epochKeys->retainedArchiveEpochs(kClinic, [] {}), (QList<qint64>{1, 2}));
    EXPECT_EQ(c.epochKeys->requireRetainedForArchive(kClinic, [] {}, 1).commitment(), first);
    EXPECT_EQ(c.epochKeys->requireRetainedForArchive(kClinic, [] {}, 2).commitment(), second);
    // The envelope named the offline recovery coordinator.
    const std::optional<FetchedDeviceEnvelope> fetched = c.admin.devices->fetchOwnEnvelope();
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->signers.size(), 1);
    EXPECT_TRUE(fetched->signers.first().deviceId().startsWith(QStringLiteral("offline_recovery:")));
    EXPECT_EQ(fetched->archiveKeyTransfers.value_or(QStringList()).size(), 1);

    // A and B are out: revoked, with no key of epoch 3.
    EXPECT_EQ(a.setup.refreshAuthorizedSession().status, QStringLiteral("revoked"));
    EXPECT_EQ(b.setup.refreshAuthorizedSession().status, QStringLiteral("revoked"));
    EXPECT_THROW(b.epochKeys->requireActive(kClinic, 3), EpochKeyUnavailable);
    // C administers the clinic: the roster lists it alone as authorized.
    const RegistryDeviceRoster roster = c.admin.roster->listDevices();
    EXPECT_EQ(roster.authorizedDeviceCount, 1);
}

#include "services/registry/registry_session_invalid.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"

// The envelope fetch takes archive key transfers only whole: both members or neither, 1 to 128
// strict unpadded base64url texts, and the digest of exactly that list.
TEST(RegistryDeviceApproval, TheEnvelopeFetchTakesArchiveKeyTransfersOnlyWhole)
{
    Registry registry;
    Installation a(registry);
    a.join(QStringLiteral("Reception"), kBootstrap);
    const std::optional<FetchedDeviceEnvelope> own = a.admin.devices->fetchOwnEnvelope();
    ASSERT_TRUE(own);
    const EnvelopeSignerKey& signer = own->signers.first();
    const JsonObject plain{
        {QStringLiteral("device_id"), own->deviceId},
        {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(own->keyEpoch))},
        {QStringLiteral("envelope"), ProtocolV2Framing::base64UrlNoPadding(own->envelope)},
        {QStringLiteral("signers"),
         JsonArray{JsonObject{{QStringLiteral("device_id"), signer.deviceId()},
                              {QStringLiteral("signing_key_id"), signer.signingKeyId()},
                              {QStringLiteral("signing_spki"), ProtocolV2Framing::base64UrlNoPadding(signer.signingSpki())}}}}};
    const auto digestOf = [](const JsonArray& list) {
        return ProtocolV2Framing::base64UrlNoPadding(crypto().sha256(ProtocolV2CanonicalJson::instance().encode(JsonValue(list))));
    };
    const auto with = [&](std::optional<JsonValue> transfers, std::optional<JsonValue> digest) {
        JsonObject result = plain;
        if (transfers)
            result.insert(QStringLiteral("archive_key_transfers"), *transfers);
        if (digest)
            result.insert(QStringLiteral("archive_key_transfers_digest"), *digest);
        return result;
    };
    const QString text = ProtocolV2Framing::base64UrlNoPadding(QByteArray(48, 'k'));
    const JsonArray one{text};
    JsonArray many;
    for (int i = 0; i < 129; ++i)
        many.append(text);
    JsonObject extra = plain;
    extra.insert(QStringLiteral("note"), QStringLiteral("x"));
    const JsonArray padded{text + QStringLiteral("=")};
    const JsonArray notText{JsonValue(static_cast<long long>(7))};
    const struct {
        const char* name;
        JsonObject result;
        const char* code;
    } cases[] = {
        {"transfers without their digest", with(JsonValue(one), std::nullopt), "result.keys"},
        {"a digest without transfers", with(std::nullopt, JsonValue(digestOf(one))), "result.keys"},
        {"another member", extra, "result.keys"},
        {"no transfer", with(JsonValue(JsonArray{}), JsonValue(digestOf(JsonArray{}))), "result.archive_key_transfers"},
        {"129 transfers", with(JsonValue(many), JsonValue(digestOf(many))), "result.archive_key_transfers"},
        {"a padded text", with(JsonValue(padded), JsonValue(digestOf(padded))), "result.archive_key_transfers"},
        {"a transfer that is no text", with(JsonValue(notText), JsonValue(digestOf(notText))), "result.archive_key_transfers"},
        {"the digest of another list", with(JsonValue(one), JsonValue(digestOf(JsonArray{text, text}))), "result.archive_key_transfers"},
        {"a padded digest", with(JsonValue(one), JsonValue(digestOf(one) + QStringLiteral("="))), "result.archive_key_transfers"},
        {"the transfers as a text", with(JsonValue(text), JsonValue(digestOf(one))), "result.archive_key_transfers"},
    };
    for (const auto& c : cases) {
        const JsonObject result = c.result;
        registry.server.onRpc(QStringLiteral("registry_v2_get_device_envelope"),
                              [&registry, result](const FakeRegistryServer::RpcCall&) { return registry.server.result(result); });
        EXPECT_EQ(thrownMessage<RegistrySessionInvalid>([&] { (void)a.admin.devices->fetchOwnEnvelope(); }),
                  QString::fromLatin1(c.code))
            << c.name;
    }
    // Whole: taken as sent.
    const JsonObject whole = with(JsonValue(one), JsonValue(digestOf(one)));
    registry.server.onRpc(QStringLiteral("registry_v2_get_device_envelope"),
                          [&registry, whole](const FakeRegistryServer::RpcCall&) { return registry.server.result(whole); });
    const std::optional<FetchedDeviceEnvelope> fetched = a.admin.devices->fetchOwnEnvelope();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->archiveKeyTransfers, std::optional<QStringList>(QStringList{text}));
    EXPECT_EQ(fetched->archiveKeyTransfersDigest, std::optional<QString>(digestOf(one)));
    EXPECT_EQ(fetched->envelope, own->envelope);
}
