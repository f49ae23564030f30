// Key envelopes between devices, the rotation of the clinic's epoch key and the adoption
// of the envelope the registry keeps for a device, with software device keys and the
// in-process registry.
#include "clinic_device.h"

#include "runtime/state_error.h"
#include "services/security/drive_archive_key_transfer.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/security/envelope_format_invalid.h"
#include "services/security/epoch_activation_failed.h"
#include "services/security/epoch_activation_invalid.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/security/epoch_rollback_rejected.h"
#include "services/security/epoch_rotation_in_progress.h"
#include "services/security/resilient_device_key_gateway.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace devicekeytest;

const QString kClinic = QStringLiteral("7c0e2a9b-1d3f-4e5a-8b6c-2d4f6a8b0c1e");
const QString kDeviceA = QStringLiteral("a1a1a1a1-0000-4000-8000-00000000000a");
const QString kDeviceB = QStringLiteral("b2b2b2b2-0000-4000-8000-00000000000b");
const QString kDeviceC = QStringLiteral("c3c3c3c3-0000-4000-8000-00000000000c");

// Three devices share one in-process registry. A coordinates and B receives, while C has working
// keys but is not enrolled, so it plays the outsider. The registry is declared before the devices,
// so it is built before them and destroyed after them.
class EpochClinicTest : public ::testing::Test {
protected:
    EpochClinicTest()
    {
        for (const QString& id : {kDeviceA, kDeviceB, kDeviceC}) {
            SoftwareDevice keys;
            devices.push_back(std::make_unique<ClinicDevice>(registry, id, keys.gateway, keys.storage));
        }
        registry.enroll(kDeviceA, a().gateway->ensureKeyBundle());
        registry.enroll(kDeviceB, b().gateway->ensureKeyBundle());
    }
    ClinicDevice& a() { return *devices[0]; }
    ClinicDevice& b() { return *devices[1]; }
    ClinicDevice& c() { return *devices[2]; }

    // Publishes epoch 1 and lets A adopt it. B's store is not touched, so a test that wants B at
    // epoch 1 has to make B ask for it. An ASSERT that fails here returns from this helper but
    // does not end the calling test.
    void bootstrap()
    {
        registry.bootstrap(kDeviceA, *a().envelopes, epochOneKey);
        ASSERT_EQ(a().adoption.requireActive(kClinic, 1).epoch(), 1);
    }

    // Names A as coordinator and derives the commitment from the given key. Wrapping a different
    // key in the same context therefore fails on the commitment.
    KeyEnvelopeContext contextFor(qint64 epoch, QByteArrayView key)
    {
        return KeyEnvelopeContext(kClinic, QStringLiteral("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"), epoch, kDeviceA,
                                  a().gateway->ensureKeyBundle().signingKeyId(), epochKeyCommitment(key, crypto()));
    }
    // Describes a device by its id and its agreement key, the one envelopes are encrypted to; the
    // signing key belongs in coordinatorKey.
    EpochRecipient recipientOf(ClinicDevice& d)
    {
        const DevicePublicKeyBundle bundle = d.gateway->ensureKeyBundle();
        return EpochRecipient(KeyEnvelopeRecipientType::device, d.id, bundle.agreementKeyId(), bundle.agreementSpki());
    }
    EnvelopeCoordinatorKey coordinatorKey()
    {
        const DevicePublicKeyBundle bundle = a().gateway->ensureKeyBundle();
        return EnvelopeCoordinatorKey(kDeviceA, bundle.signingKeyId(), bundle.signingSpki(), false);
    }

    InProcessRegistry registry{kClinic};
    std::vector<std::unique_ptr<ClinicDevice>> devices;
    const QByteArray epochOneKey = QByteArray(32, '\x11');
};

TEST_F(EpochClinicTest, EnvelopesOpenOnlyForTheirRecipientAndOnlyUntouched)
{
    const QByteArray key(32, '\x42');
    const KeyEnvelopeContext context = contextFor(3, key);
    const KeyEnvelopeV2 envelope = a().envelopes->wrap(context, key, recipientOf(b()));
    const KeyEnvelopeExpectation forB(context, recipientOf(b()), coordinatorKey());
    EXPECT_TRUE(b().envelopes->unwrapForCurrentDevice(envelope, forB).constantTimeEquals(key));

    // Keeps the opening device, the envelope and the expectation apart, so each case below can
    // make one of them wrong and name the resulting error.
    const auto unwrap = [&](ClinicDevice& d, const KeyEnvelopeV2& e, const KeyEnvelopeExpectation& x) {
        return thrownWhat<HalvyraError>([&] { d.envelopes->unwrapForCurrentDevice(e, x); });
    };
    EXPECT_EQ(unwrap(c(), envelope, KeyEnvelopeExpectation(context, recipientOf(c()), coordinatorKey())),
              "EnvelopeExpectationMismatch");  // the header names B
    // The expectation now agrees with the header, as both name B, so the comparison passes and the
    // refusal comes from C not being that recipient.
    EXPECT_EQ(unwrap(c(), envelope, forB), "EnvelopeRecipientInvalid");
    // Differs from the envelope's context in the epoch alone, 4 instead of 3.
    const KeyEnvelopeContext nextEpoch(kClinic, context.pendingId(), 4, kDeviceA, context.coordinatorSigningKeyId(),
                                       context.keyCommitment());
    EXPECT_EQ(unwrap(b(), envelope, KeyEnvelopeExpectation(nextEpoch, recipientOf(b()), coordinatorKey())),
              "EnvelopeExpectationMismatch");
    const EpochRecipient recovery = registry.recoveryRecipient();
    // Even A, which made this envelope, cannot open it again: having wrapped a key gives no right
    // to unwrap it.
    const KeyEnvelopeV2 forRecovery = a().envelopes->wrap(context, key, recovery);
    for (ClinicDevice* d : {&a(), &b()})
        EXPECT_EQ(unwrap(*d, forRecovery, KeyEnvelopeExpectation(context, recovery, coordinatorKey())),
                  "EnvelopeRecipientInvalid");

    QByteArray flipped = envelope.ciphertext();
    // One flipped bit under the old signature is enough. The error is about the signature and not
    // about decryption, so the signature covers the ciphertext and is checked first.
    flipped[0] = char(flipped[0] ^ 1);
    const KeyEnvelopeV2 tampered(envelope.canonicalHeader(), flipped, envelope.tag(), envelope.coordinatorSignature());
    EXPECT_EQ(unwrap(b(), tampered, forB), "EnvelopeSignatureInvalid");
    QByteArray tag = envelope.tag();
    // Changes the last byte of the 16-byte tag, which shows that the signature covers the tag too.
    tag[15] = char(tag[15] ^ 1);
    EXPECT_EQ(unwrap(b(), KeyEnvelopeV2(envelope.canonicalHeader(), envelope.ciphertext(), tag, envelope.coordinatorSignature()), forB),
              "EnvelopeSignatureInvalid");
    // Re-signed by the right coordinator over the corrupted ciphertext: the AEAD refuses it.
    const QByteArray resigned = a().gateway->signDeviceMessage(envelopeCodec().signatureInput(tampered));
    // The signature now fits the corrupted bytes, so the check gets past it and the error moves
    // from EnvelopeSignatureInvalid to EnvelopeAuthenticationInvalid. A valid signature does not
    // replace the AEAD check.
    EXPECT_EQ(unwrap(b(), KeyEnvelopeV2(envelope.canonicalHeader(), flipped, envelope.tag(), resigned), forB),
              "EnvelopeAuthenticationInvalid");

    // The recipient is B in every case; the cases vary the wrapping device, the context and the
    // key.
    const auto wrap = [&](ClinicDevice& d, const KeyEnvelopeContext& x, const QByteArray& k) {
        return thrownWhat<HalvyraError>([&] { d.envelopes->wrap(x, k, recipientOf(b())); });
    };
    EXPECT_EQ(wrap(b(), context, key), "EnvelopeExpectationMismatch");  // B is not the coordinator
    // Uses A's real signing key id behind the offline prefix. A device may not wrap under an
    // offline coordinator's name, even when the key id is its own.
    const QString offline = QStringLiteral("offline_recovery:") + context.coordinatorSigningKeyId();
    EXPECT_EQ(wrap(a(), KeyEnvelopeContext(kClinic, context.pendingId(), 3, offline, context.coordinatorSigningKeyId(),
                                           context.keyCommitment()),
                   key),
              "EnvelopeExpectationMismatch");
    // The context commits to 32 bytes of 0x42 while the key is 32 bytes of 0x43.
    EXPECT_EQ(wrap(a(), context, QByteArray(32, '\x43')), "EnvelopeCommitmentInvalid");

    // Keys that cannot be reached: both directions are EnvelopeFormatInvalid.
    auto locked = std::make_shared<InMemorySecureStorage>();
    locked->setUnavailable(true);
    const auto unreachable = std::make_shared<SoftwareDeviceKeyGateway>(crypto(), SerializedSecureStorage(locked));
    DefaultKeyEnvelopeService service(unreachable, crypto(), PointyCastleDeviceSignatureVerifier::instance(),
                                      envelopeCodec());
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { service.wrap(context, key, recipientOf(b())); }), "EnvelopeFormatInvalid");
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { service.unwrapForCurrentDevice(envelope, forB); }), "EnvelopeFormatInvalid");
    // A wrong commitment is found before the unreachable keys are asked.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { service.wrap(context, QByteArray(32, '\x43'), recipientOf(b())); }),
              "EnvelopeCommitmentInvalid");
}

TEST_F(EpochClinicTest, ARotationWrapsForEveryDeviceAndOthersAdoptIt)
{
    bootstrap();
    // B has nothing stored yet, so this call adopts epoch 1. It has to happen before the rotation,
    // because the test later needs B to hold the older epoch.
    EXPECT_EQ(b().adoption.requireActive(kClinic, 1).epoch(), 1);
    const ActiveEpochKey rotated = a().coordinator.rotate(a().rotation(1));
    EXPECT_EQ(rotated.epoch(), 2);
    // Asks A's store directly instead of its adoption service, so the new epoch must have been
    // stored, and the floor raised, by rotate itself.
    EXPECT_EQ(a().store->requireActive(kClinic, 0).epoch(), 2);
    EXPECT_EQ(a().store->minimumAcceptedEpoch(kClinic), 2);
    EXPECT_EQ(registry.keyEpoch, 2);
    // One current envelope for each enrolled device, A and B; C has none.
    EXPECT_EQ(registry.current.size(), 2u);

    // B still holds epoch 1; a caller that needs epoch 2 makes it adopt its envelope.
    EXPECT_EQ(b().adoption.requireActive(kClinic, 1).epoch(), 1);
    const ActiveEpochKey adopted = b().adoption.requireActive(kClinic, 2);
    EXPECT_TRUE(adopted.key().constantTimeEquals(rotated.key().view()));
    EXPECT_EQ(b().store->minimumAcceptedEpoch(kClinic), 2);
    // Counted after the adoption, so the next request for epoch 2 has to leave the number
    // unchanged.
    const int fetches = b().registryService->fetches;
    EXPECT_EQ(b().adoption.requireActive(kClinic, 2).epoch(), 2);
    EXPECT_EQ(b().registryService->fetches, fetches);  // answered from the store
}

TEST_F(EpochClinicTest, RotationRefusesInconsistentPreparationsAndActivations)
{
    bootstrap();
    // Turns a small edit into a function that rebuilds the registry's preparation with everything
    // else kept: pending id, prior epoch, coordinator and roster digest. Each case is then wrong
    // in one respect. The edit is captured by value because the returned function outlives this
    // call, and it must leave the recovery recipient set, since that is dereferenced.
    const auto prep = [&](std::function<void(QList<EpochRecipient>&, std::optional<EpochRecipient>&, qint64&)> edit) {
        return [edit](const EpochPreparation& p) {
            QList<EpochRecipient> recipients = p.deviceRecipients();
            std::optional<EpochRecipient> recovery = p.recoveryRecipient();
            qint64 next = p.nextEpoch();
            edit(recipients, recovery, next);
            return EpochPreparation(p.pendingId(), p.priorEpoch(), next, p.coordinator(), recipients, *recovery,
                                    p.rosterDigest());
        };
    };
    const EpochRecipient recipientC = recipientOf(c());
    const struct {
        const char* name;
        std::function<EpochPreparation(const EpochPreparation&)> edit;
    } preparations[] = {
        {"coordinator listed twice", prep([](auto& r, auto&, auto&) { r.append(r.front()); })},
        {"coordinator missing", prep([](auto& r, auto&, auto&) { r.removeFirst(); })},
        {"two recipients with one key id",
         prep([&](auto& r, auto&, auto&) {
             r.append(EpochRecipient(KeyEnvelopeRecipientType::device, kDeviceC, r.back().recipientKeyId(),
                                     recipientC.agreementSpki()));
         })},
        {"recovery with a device's key id",
         prep([](auto& r, auto& recovery, auto&) {
             recovery = EpochRecipient(KeyEnvelopeRecipientType::offlineRecovery, r.back().recipientKeyId(),
                                       r.back().recipientKeyId(), r.back().agreementSpki());
         })},
        {"next epoch not prior + 1", prep([](auto&, auto&, auto& next) { next += 1; })},
    };
    // No refusal here moves the epoch, so every round starts again from prior epoch 1. In the last
    // case the next epoch becomes 3 where 2 is required.
    for (const auto& c : preparations) {
        a().port->preparationEdit = c.edit;
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { a().coordinator.rotate(a().rotation(1)); }), "EpochPreparationInvalid")
            << c.name;
    }
    // The edit stays in place until it is cleared and would spoil the rotations below.
    a().port->preparationEdit = nullptr;

    // A prior epoch below the local floor never reaches the registry.
    const int prepares = a().port->prepares;
    // The local floor is 1 after the bootstrap, so prior epoch 0 lies below it. The unchanged
    // prepare count shows that the refusal is made locally.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { a().coordinator.rotate(a().rotation(0)); }), "EpochRollbackRejected");
    EXPECT_EQ(a().port->prepares, prepares);

    a().port->rosterChanged = true;
    a().port->activations = 0;
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { a().coordinator.rotate(a().rotation(1)); }), "EpochRosterChanged");
    // A changed roster ends the rotation after a single activation attempt, whereas an ordinary
    // failure is tried a second time.
    EXPECT_EQ(a().port->activations, 1);
    a().port->rosterChanged = false;

    // Two failures use up both attempts, so the rotation gives up with EpochActivationFailed. A's
    // epoch stays at 1, which is why the next rotation can start from 1 again.
    a().port->failuresLeft = 2;
    a().port->activations = 0;
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { a().coordinator.rotate(a().rotation(1)); }), "EpochActivationFailed");
    EXPECT_EQ(a().port->activations, 2);

    // One failed attempt is retried.
    a().port->failuresLeft = 1;
    EXPECT_EQ(a().coordinator.rotate(a().rotation(1)).epoch(), 2);

    // An answer for another key: nothing is stored.
    a().port->answerCommitment = QByteArray(32, 'x');
    // The answer carries a commitment that does not belong to the new key, so the rotation from 2
    // to 3 is rejected before A's store changes.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { a().coordinator.rotate(a().rotation(2)); }), "EpochActivationInvalid");
    EXPECT_EQ(a().store->requireActive(kClinic, 0).epoch(), 2);
    EXPECT_EQ(a().store->minimumAcceptedEpoch(kClinic), 2);
}

TEST_F(EpochClinicTest, ASecondRotationWhileOneRunsIsRefused)
{
    bootstrap();
    // Two promises fix the order of the threads: entered tells the test that the first rotation is
    // inside its preparation, and release lets it go on. A promise can be set only once, so the
    // second rotation has to be refused before it reaches the edit below; otherwise set_value
    // would throw.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    a().port->preparationEdit = [&](const EpochPreparation& p) {
        entered.set_value();
        released.wait();
        return p;
    };
    // The async policy forces a separate thread. A deferred call would not start until get, and
    // the wait on entered would then hang.
    auto first = std::async(std::launch::async, [&] { return a().coordinator.rotate(a().rotation(1)).epoch(); });
    // Without this wait the second call could come before the first and become the running
    // rotation itself.
    entered.get_future().wait();
    EXPECT_EQ(thrownWhat<HalvyraError>([&] {
                  // Passes a different id from the first call, so the refusal is not a matter of
                  // repeating the same request.
                  a().coordinator.rotate(a().rotation(1, QStringLiteral("0e1d2c3b-4a59-4687-9a5b-4c3d2e1f0a9b")));
              }),
              "EpochRotationInProgress");
    // Has to come before get, since the first rotation is blocked until then. The check above is
    // an EXPECT so that a failure still reaches this line: leaving the test early would block in
    // the destructor of first.
    release.set_value();
    EXPECT_EQ(first.get(), 2);
}

TEST_F(EpochClinicTest, AdoptionTakesOnlyVouchedEnvelopesForThisDevice)
{
    bootstrap();
    // C is not enrolled: the registry keeps nothing for it.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { c().adoption.requireActive(kClinic, 1); }), "EpochKeyUnavailable");

    // An envelope addressed to A served to B: refused, store unchanged.
    const QByteArray forB = registry.current.at(kDeviceB);
    // The envelope is genuine and signed by a vouched coordinator; only its recipient is wrong for
    // B.
    registry.current[kDeviceB] = registry.current.at(kDeviceA);
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { b().adoption.requireActive(kClinic, 1); }), "EpochKeyUnavailable");
    // The right envelope goes back, so the next refusal can be put down to the signer alone.
    registry.current[kDeviceB] = forB;
    // A signer the registry does not vouch for.
    const QList<EnvelopeSignerKey> signers = registry.signers;
    // Keeps A's device id but gives another key id and public key, so matching the device id is
    // not enough to vouch for an envelope.
    registry.signers = {EnvelopeSignerKey(kDeviceA, QString(64, u'0'), spkiOf(1))};
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { b().adoption.requireActive(kClinic, 1); }), "EpochKeyUnavailable");
    registry.signers = signers;
    // Another clinic's request, or an epoch other than expected.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { b().adoption.requireActive(QStringLiteral("00000000-0000-4000-8000-000000000000"), 1); }),
              "EpochKeyUnavailable");
    EXPECT_EQ(thrownWhat<HalvyraError>([&] {
                  // The registry is at epoch 1 while the caller expects 7.
                  b().adoption.requireActive(kClinic, 1, {std::nullopt, 7, nullptr});
              }),
              "EpochKeyUnavailable");
    // Asks the store itself, because the adoption service would try to fetch again. None of the
    // refused envelopes left a key behind.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { b().store->requireActive(kClinic, 0); }), "EpochKeyUnavailable");

    // Authority that lapses during the adoption ends it with its own exception.
    int calls = 0;
    // Passes twice and throws on the third call, so the authority lapses after the adoption has
    // started and not at its first check.
    const auto lapsing = [&] {
        if (++calls > 2)
            throw StateError(QStringLiteral("registry_lease_lapsed"));
    };
    // The lapse must reach the caller under its own name and not be turned into
    // EpochKeyUnavailable like the refusals above.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { b().adoption.requireActive(kClinic, 1, {kDeviceB, 1, lapsing}); }),
              "registry_lease_lapsed");

    // The interrupted attempt does not stand in the way: the same request with a check that passes
    // completes and raises the floor to 1.
    const ActiveEpochKey adopted = b().adoption.requireActive(kClinic, 1, {kDeviceB, 1, [] {}});
    EXPECT_TRUE(adopted.key().constantTimeEquals(epochOneKey));
    EXPECT_EQ(b().store->minimumAcceptedEpoch(kClinic), 1);
}

// After an emergency recovery the registry serves an envelope issued by the clinic's
// offline recovery key, with transfers of every older epoch key sealed under the new one.
TEST_F(EpochClinicTest, AnEnvelopeFromTheOfflineRecoveryKeyBringsTheWholeHistory)
{
    bootstrap();
    // The number 201 names the recovery key pair throughout this test: its public half goes to the
    // registry here, and scalar(201) signs the envelope below. In the same way 202 is the fresh
    // key pair of the key agreement.
    const QByteArray recoverySpki = spkiOf(201);
    const QString recoveryKeyId = keyIdForSpki(recoverySpki, crypto());
    // The coordinator's name contains the id of the recovery key, so the envelope, its context and
    // the registry's signer entry all have to use the same key.
    const QString coordinator = QStringLiteral("offline_recovery:") + recoveryKeyId;
    const QByteArray keyThree(32, '\x33');
    const KeyEnvelopeContext context(kClinic, QStringLiteral("1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b"), 3, coordinator,
                                     recoveryKeyId, epochKeyCommitment(keyThree, crypto()));
    // The offline tool's wrap for B: ECDH with a fresh key, HKDF, AES-GCM, its signature.
    const EpochRecipient recipientB = recipientOf(b());
    // Combines the fresh private key with B's public agreement key. B reaches the same secret from
    // its own private key and the public half of 202, which the header carries.
    const SecureBuffer shared = P256KeyAgreement::sharedSecret(scalar(202), ProtocolV2Spki::parseP256(recipientB.agreementSpki()));
    const QByteArray nonce(12, 'n');
    const QByteArray header = envelopeCodec().encodeHeader(context, spkiOf(202), nonce, recipientB);
    // The info ties the wrapping key to both the context and the recipient, and the salt ties it
    // to the context. A mismatch in either would give B another key and make the decryption fail.
    const SecureBuffer wrapping = crypto().hkdfSha256(shared.view(), envelopeCodec().info(context, recipientB), 32,
                                                      envelopeCodec().salt(context));
    // The header goes in as additional authenticated data: it stays readable, but changing it
    // breaks the tag.
    const AeadBox box = crypto().aes256GcmEncrypt(wrapping.view(), nonce, header, keyThree);
    // The signature input is computed from an envelope object, so a 64-byte filler takes the
    // signature's place until the real one exists. The final envelope is built anew from the same
    // header, ciphertext and tag.
    const KeyEnvelopeV2 unsigned_(header, box.ciphertext(), box.tag(), QByteArray(64, '\x01'));
    const QByteArray signature = P256Ecdsa::signDeterministic(scalar(201), envelopeCodec().signatureInput(unsigned_));
    registry.current[kDeviceB] = envelopeCodec().encodeEnvelope(KeyEnvelopeV2(header, box.ciphertext(), box.tag(), signature));
    // The epoch and the signer list must change together with the envelope, since B compares the
    // envelope with what the registry vouches for.
    registry.keyEpoch = 3;
    registry.signers = {EnvelopeSignerKey(coordinator, recoveryKeyId, recoverySpki)};

    const ActiveEpochKey three(kClinic, 3, keyThree, context.keyCommitment());
    const QByteArray keyTwo(32, '\x22');
    // Epochs 1 and 2 fill the whole range below 3. B has adopted neither of them, so its history
    // can come from the transfer alone.
    const std::vector<ActiveEpochKey> older{ActiveEpochKey(kClinic, 1, epochOneKey, epochKeyCommitment(epochOneKey, crypto())),
                                            ActiveEpochKey(kClinic, 2, keyTwo, epochKeyCommitment(keyTwo, crypto()))};
    const QString transfer = ProtocolV2Framing::base64UrlNoPadding(DriveArchiveKeyTransfer().seal(three, older));
    // The digest is the base64url of a SHA-256 over the canonical JSON array of the transfers, so
    // it depends on their number and order as well as on their content.
    const auto digestOf = [](const QStringList& list) {
        JsonArray array;
        for (const QString& t : list)
            array.append(t);
        return ProtocolV2Framing::base64UrlNoPadding(crypto().sha256(ProtocolV2CanonicalJson::instance().encode(array)));
    };

    // Without transfers, with a digest of another list, or with 129 transfers: refused,
    // and the caller gets the store's own answer.
    const QStringList tooMany(129, transfer);
    // In the second case the list holds one transfer while the digest covers two. In the third the
    // digest does fit the list, so the refusal is due to the 129 entries.
    const struct {
        const char* name;
        std::optional<QStringList> transfers;
        std::optional<QString> digest;
    } refused[] = {
        {"no transfers", std::nullopt, std::nullopt},
        {"digest of another list", QStringList{transfer}, digestOf({transfer, transfer})},
        {"129 transfers", tooMany, digestOf(tooMany)},
    };
    for (const auto& c : refused) {
        registry.archiveKeyTransfers = c.transfers;
        registry.archiveKeyTransfersDigest = c.digest;
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { b().adoption.requireActive(kClinic, 3); }), "EpochKeyUnavailable")
            << c.name;
    }
    // A refused history must not leave epoch 3 behind without its older keys, so B's store still
    // has no active epoch.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { b().store->requireActive(kClinic, 0); }), "EpochKeyUnavailable");

    registry.archiveKeyTransfers = QStringList{transfer};
    registry.archiveKeyTransfersDigest = digestOf({transfer});
    const ActiveEpochKey adopted = b().adoption.requireActive(kClinic, 3);
    EXPECT_TRUE(adopted.key().constantTimeEquals(keyThree));
    EXPECT_EQ(b().store->minimumAcceptedEpoch(kClinic), 3);
    // Lists the older epochs only; epoch 3 is the active one.
    EXPECT_EQ(b().store->retainedArchiveEpochs(kClinic, {}), (QList<qint64>{1, 2}));
    // This key was not in any envelope served to B, so finding it here shows that the sealed
    // transfer was opened and its keys were stored.
    EXPECT_TRUE(b().store->requireRetainedForArchive(kClinic, {}, 2).key().constantTimeEquals(keyTwo));
}

}  // namespace
