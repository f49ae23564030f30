// Administrator-action confirmation: the binding documents, the tuple's rules, the commitment
// and the checks before anything is signed. The fixed vectors were computed independently by
// interop/action_intent_vectors.py with Debian's python3-cryptography.

#include "device_keys_test_support.h"
#include "security_test_support.h"

#include "runtime/format_error.h"
#include "services/registry/verified_enrollment_proof.h"
#include "services/security/action_authorization_request.h"
#include "services/security/action_intent_rejected.h"
#include "services/security/action_intent_tuple.h"
#include "services/security/active_epoch_key.h"
#include "services/security/default_action_intent_crypto.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
using devicekeytest::crypto;
using sectest::hex;

// Lower-case UUIDs with version digit 4; tests derive refused forms by upper-casing them or
// setting that digit to 0. They are inputs to the fixed vectors, so changing one changes the
// expected digests.
const QString kClinic = QStringLiteral("3f2a6c1e-8b4d-4e21-9a7f-0c5d2e8b1a44");
const QString kDevice = QStringLiteral("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
const QString kTarget = QStringLiteral("6b1f0d2a-3c4e-4f56-8a9b-0c1d2e3f4a5b");
const QString kEvent = QStringLiteral("0d9c8b7a-6f5e-4d3c-8b2a-190817263544");
// This is 2026-01-01T00:00:00Z. It falls on a whole millisecond, which a prepared intent's issue
// time must do.
const Instant kIssued = Instant::fromMillis(1767225600000);

const ProtocolV2CanonicalJson& json() { return ProtocolV2CanonicalJson::instance(); }

// The bytes 0, 1, 2 up to 31. The fixed commitment depends on them.
QByteArray epochKeyBytes()
{
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i)
        key[i] = char(i);
    return key;
}

// The defaults agree with those of tuple() in clinic and epoch, which commit requires. A mismatch
// test changes one side only.
ActiveEpochKey epochKey(qint64 epoch = 7, QByteArray bytes = epochKeyBytes())
{
    return ActiveEpochKey(kClinic, epoch, bytes, QByteArray(32, '\x01'));
}

// Revision 12 and the digest of "post" are part of the fixed commitment; prepared() repeats the 12
// for its authorization revision.
ActionIntentTuple tuple(qint64 epoch = 7)
{
    return ActionIntentTuple(kClinic, epoch, ActionIntentWireKind::approveDevice, QStringLiteral("registry_device"), kTarget,
                             12, crypto().sha256("post"), kEvent, kDevice);
}

// Returns the FormatError's message, or a marker when nothing is thrown, so success and failure
// are checked with the same comparison. Exceptions of other types pass through and fail the test.
template <typename F>
QString formatErrorOf(F&& f)
{
    try {
        f();
    } catch (const FormatError& e) {
        return e.message();
    }
    return QStringLiteral("<no FormatError>");
}

// Signing can refuse in two ways: with a rejection code, or with a FormatError from a value that
// breaks its own format. The prefix keeps the two apart in the tables below.
template <typename F>
QString rejectionOf(F&& f)
{
    try {
        f();
    } catch (const ActionIntentRejected& e) {
        return e.code();
    } catch (const FormatError& e) {
        return QStringLiteral("FormatError:") + e.message();
    }
    return QStringLiteral("<accepted>");
}

// The software key holder, with a hook that runs while the person "confirms".
class ConfirmingGateway final : public DeviceKeyGateway {
public:
    // Shares ownership of the wrapped gateway and forwards each call to it, so signatures are real
    // and verify against the device's own keys.
    explicit ConfirmingGateway(std::shared_ptr<DeviceKeyGateway> inner) : _inner(std::move(inner)) {}
    DeviceCryptoCapabilities capabilities() override { return _inner->capabilities(); }
    // Only calls made through this wrapper are counted. A test that asks the inner gateway for its
    // bundle leaves the number alone.
    DevicePublicKeyBundle ensureKeyBundle() override { ++bundles; return _inner->ensureKeyBundle(); }
    QByteArray signDeviceMessage(QByteArrayView m) override { ++deviceSignatures; return _inner->signDeviceMessage(m); }
    UserPresenceSignature signWithUserPresence(QByteArrayView input, const QString& reason,
                                               std::chrono::microseconds timeout) override
    {
        // Counted before the hook and the signature, so a prompt shows up even if what follows
        // fails.
        ++presencePrompts;
        lastReason = reason;
        // The hook runs before the inner gateway signs, so a clock it moves has already moved when
        // the caller gets the signature back. The check is needed because calling an empty
        // std::function throws.
        if (whileConfirming)
            whileConfirming();
        return _inner->signWithUserPresence(input, reason, timeout);
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView spki) override { return _inner->deriveEphemeralSharedSecret(spki); }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView spki) override { return _inner->deriveStaticSharedSecret(spki); }

    std::function<void()> whileConfirming;
    int bundles = 0;
    int deviceSignatures = 0;
    int presencePrompts = 0;
    QString lastReason;

private:
    std::shared_ptr<DeviceKeyGateway> _inner;
};

// The order of the members matters: gateway wraps the device's gateway, and intents is built from
// gateway and clock. The clock starts one second after issue, inside the 60 second deadline, and
// later changes to it are seen by intents.
struct Signer {
    devicekeytest::SoftwareDevice device;
    std::shared_ptr<ConfirmingGateway> gateway = std::make_shared<ConfirmingGateway>(device.gateway);
    SettableClock clock{kIssued.plusSeconds(1)};
    DefaultActionIntentCrypto intents{crypto(), json(), gateway, clock};
};

// A prepared intent consistent with the commitment (its digest recomputed after `edit`).
PreparedActionIntent prepared(const ActionIntentCommitment& c, std::int64_t deadlineMillis = 60'000,
                              const std::function<void(PreparedActionIntent&)>& edit = {})
{
    // Commitment and epoch are copied from the commitment passed in, so the intent matches it
    // until edit changes something. The 32 zero bytes at the end only hold the digest's place
    // until it is computed below.
    PreparedActionIntent p(QStringLiteral("5c4b3a29-1807-4f6e-9d5c-4b3a29180706"), kClinic, kDevice, c.value(), 12,
                           c.epoch(), QByteArray(32, '\x5a'), kIssued, kIssued.plusMillis(deadlineMillis),
                           RegistryActionPurpose::approveEnrollment, crypto().sha256("args"), QByteArray(32, '\0'));
    // The edit comes before the digest is computed, so a changed field still has a matching
    // digest. With keyEpoch set to 8 the refusal is therefore commitment_mismatch and not a digest
    // mismatch.
    if (edit)
        edit(p);
    p.intentDigest = crypto().sha256(DefaultActionIntentCrypto::signatureInput(json(), p));
    return p;
}
}  // namespace

TEST(ActionIntentCrypto, CommitmentAndSignatureInputMatchTheIndependentVectors)
{
    Signer s;
    const ActionIntentCommitment c = s.intents.commit(epochKey(), tuple());
    // Compared with a fixed value because a change in the key derivation or the document's
    // encoding would otherwise go unnoticed: both sides of a self-made comparison would change
    // together.
    EXPECT_EQ(sectest::hexOf(c.value()), QStringLiteral("f9ee5c054885de0a34b8537c593cc8983a45678e2626d9e6b21aa58149d707ed"));
    EXPECT_EQ(c.epoch(), 7);
    // Deterministic, and every input counts.
    EXPECT_EQ(s.intents.commit(epochKey(), tuple()).value(), c.value());
    // Flips the lowest bit of the last byte, 31 to 30, the smallest change a key can have.
    QByteArray otherKey = epochKeyBytes();
    otherKey[31] = char(otherKey[31] ^ 1);
    EXPECT_NE(s.intents.commit(epochKey(7, otherKey), tuple()).value(), c.value());
    // Differs from tuple() only in the revision, 13 for 12.
    const ActionIntentTuple otherRevision(kClinic, 7, ActionIntentWireKind::approveDevice, QStringLiteral("registry_device"),
                                          kTarget, 13, crypto().sha256("post"), kEvent, kDevice);
    EXPECT_NE(s.intents.commit(epochKey(), otherRevision).value(), c.value());
    // Differs from tuple() only in the kind of action, so a commitment to approve a device cannot
    // stand for a change of role.
    const ActionIntentTuple otherKind(kClinic, 7, ActionIntentWireKind::changeDeviceRole, QStringLiteral("registry_device"),
                                      kTarget, 12, crypto().sha256("post"), kEvent, kDevice);
    EXPECT_NE(s.intents.commit(epochKey(), otherKind).value(), c.value());

    const PreparedActionIntent p = prepared(c);
    // The digest covers the whole signature input, so a renamed field or a different encoding
    // would show here.
    EXPECT_EQ(sectest::hexOf(p.intentDigest), QStringLiteral("a94fd4eae3376455bfe21101c2b81db7d3be542ce0b6aff8c22ab2990411c003"));

    // A key of another epoch or clinic commits to nothing.
    EXPECT_EQ(rejectionOf([&] { s.intents.commit(epochKey(8), tuple(7)); }), QStringLiteral("epoch_context_mismatch"));
    // The clinic id differs from kClinic only in its last digit, with key bytes and epoch the
    // same, so the refusal rests on the clinic alone.
    const ActiveEpochKey otherClinic(QStringLiteral("3f2a6c1e-8b4d-4e21-9a7f-0c5d2e8b1a45"), 7, epochKeyBytes(),
                                     QByteArray(32, '\x01'));
    EXPECT_EQ(rejectionOf([&] { s.intents.commit(otherClinic, tuple()); }), QStringLiteral("epoch_context_mismatch"));
}

TEST(ActionIntentCrypto, BindingDocumentsAndTheirArgumentChecks)
{
    const DefaultRegistryActionBindingFactory bindings(crypto(), json());
    const RegistryActionBinding admin = bindings.setAdmin(true, kTarget);
    EXPECT_EQ(admin.purpose(), RegistryActionPurpose::setAdmin);
    // The digest covers the action's arguments, here the flag and the target; the purpose is
    // carried beside it and checked separately.
    EXPECT_EQ(sectest::hexOf(admin.serverArgumentDigest()),
              QStringLiteral("5df7453eb62d87b1c4f388fb09ace0f3335e9f219459329ab909fbcad6f9f39b"));
    EXPECT_EQ(sectest::hexOf(bindings.prepareEpochRotation(7).serverArgumentDigest()),
              QStringLiteral("3dea24b04ef8b39ae5375fafea185420825f0de19df8e6b1a9a82da806d1bce0"));
    EXPECT_EQ(bindings.approveEnrollment(VerifiedEnrollmentProof{kTarget, QByteArray(32, 'a'), QByteArray(32, 'b'), QByteArray(32, 'c')})
                  .purpose(),
              RegistryActionPurpose::approveEnrollment);
    // Three characters are the shortest address shown to pass; the table below refuses "a@" with
    // two.
    EXPECT_EQ(bindings.prepareDriveRebind(QStringLiteral("a@b")).purpose(), RegistryActionPurpose::prepareDriveRebind);
    // This is 2^53 - 2, the largest prior epoch accepted. One more is 2^53 - 1, the last integer
    // before a double starts to skip values, and the table below refuses that as a prior epoch.
    EXPECT_EQ(bindings.prepareEpochRotation(9'007'199'254'740'990LL).purpose(), RegistryActionPurpose::prepareEpochRotation);

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* error;
    };
    // Each row spoils one argument of a valid call. The message names the operation and not the
    // rule, so the four e-mail rows end alike though they fail for different reasons. The last row
    // builds a binding directly, which shows that the binding checks its digest's length without
    // the factory's help.
    const Case cases[] = {
        {"upper-case target", [&] { bindings.beginNormalRevocation(kTarget.toUpper()); }, "invalid target device ID"},
        {"version 0 target", [&] { bindings.setAdmin(true, QStringLiteral("6b1f0d2a-3c4e-0f56-8a9b-0c1d2e3f4a5b")); },
         "invalid target device ID"},
        {"short proof digest",
         [&] { bindings.approveEnrollment(VerifiedEnrollmentProof{kTarget, QByteArray(31, 'a'), QByteArray(32, 'b'), QByteArray(32, 'c')}); },
         "invalid verified enrollment proof"},
        {"upper-case e-mail", [&] { bindings.prepareDriveRebind(QStringLiteral("Clinic@example.in")); }, "invalid rebind email"},
        {"two characters", [&] { bindings.prepareDriveRebind(QStringLiteral("a@")); }, "invalid rebind email"},
        {"two at-signs", [&] { bindings.prepareDriveRebind(QStringLiteral("a@b@c")); }, "invalid rebind email"},
        {"white space", [&] { bindings.prepareDriveRebind(QStringLiteral("a b@c")); }, "invalid rebind email"},
        {"prior epoch 0", [&] { bindings.prepareEpochRotation(0); }, "invalid epoch rotation arguments"},
        {"prior epoch 2^53-1", [&] { bindings.prepareEpochRotation(9'007'199'254'740'991LL); }, "invalid epoch rotation arguments"},
        {"reason out of form", [&] { bindings.prepareEpochRotation(3, QStringLiteral("Admin")); }, "invalid epoch rotation arguments"},
        {"short commitment", [&] { bindings.activateEpochRotation(QByteArray(31, 'x'), kTarget); }, "invalid epoch activation arguments"},
        {"digest of 31 bytes", [&] { RegistryActionBinding(RegistryActionPurpose::setAdmin, QByteArray(31, 'x')); },
         "invalid registry argument digest"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatErrorOf(c.call), QLatin1String(c.error)) << c.name;
}

TEST(ActionIntentCrypto, TupleRulesInTheirOrder)
{
    const QByteArray digest(32, 'd');
    // Builds a tuple from everything but the kind, which no rule here depends on, and returns the
    // FormatError's message or the marker for none.
    auto make = [&](QString clinic, qint64 epoch, QString type, QString target, qint64 revision, QByteArray d, QString event,
                    QString device) {
        return formatErrorOf([&] {
            ActionIntentTuple(clinic, epoch, ActionIntentWireKind::approveDevice, type, target, revision, d, event, device);
        });
    };
    const QString type = QStringLiteral("registry_device");
    // The lower limits differ: an epoch starts at 1, while a revision may be 0.
    EXPECT_EQ(make(kClinic, 1, type, kTarget, 0, digest, kEvent, kDevice), QStringLiteral("<no FormatError>"));
    // An event ID need not be a UUID; 64 times the letter a passes as well.
    EXPECT_EQ(make(kClinic, 1, type, kTarget, 0, digest, QString(64, QLatin1Char('a')), kDevice), QStringLiteral("<no FormatError>"));
    // Several arguments are wrong at once here and in the next lines, and the message shows which
    // is checked first. The clinic is upper-case, the epoch 0, the type a tab and the digest
    // empty, and the clinic's error wins.
    EXPECT_EQ(make(kClinic.toUpper(), 0, QStringLiteral("\t"), kTarget, 0, {}, kEvent, kDevice), QStringLiteral("expected canonical UUID"));
    // With the clinic corrected, the event ID is reported next, ahead of the text, the epoch and
    // the digest.
    EXPECT_EQ(make(kClinic, 0, QStringLiteral("\t"), kTarget, 0, {}, kEvent.toUpper(), kDevice), QStringLiteral("expected canonical event ID"));
    // With both IDs valid, a tab inside the type is reported before epoch 0.
    EXPECT_EQ(make(kClinic, 0, QStringLiteral("registry\tdevice"), kTarget, 0, {}, kEvent, kDevice),
              QStringLiteral("expected canonical action text"));
    // A leading blank makes the target text invalid, and so do 513 characters in the next check.
    EXPECT_EQ(make(kClinic, 1, type, QStringLiteral(" x"), 0, digest, kEvent, kDevice), QStringLiteral("expected canonical action text"));
    EXPECT_EQ(make(kClinic, 1, type, QString(513, QLatin1Char('x')), 0, digest, kEvent, kDevice),
              QStringLiteral("expected canonical action text"));
    // Epoch 0 is reported although the digest is empty too, so number ranges are checked before
    // the digest's length.
    EXPECT_EQ(make(kClinic, 0, type, kTarget, 0, {}, kEvent, kDevice), QStringLiteral("integer outside protocol range"));
    EXPECT_EQ(make(kClinic, 1, type, kTarget, -1, {}, kEvent, kDevice), QStringLiteral("integer outside protocol range"));
    // With everything else valid, the digest's length is the last rule left to fail: 31 bytes in
    // place of 32.
    EXPECT_EQ(make(kClinic, 1, type, kTarget, 0, QByteArray(31, 'd'), kEvent, kDevice),
              QStringLiteral("post-mutation digest must be 32 bytes"));

    ActionAuthorizationRequest request{HighRiskActionKind::adoptRecoveredMedia, kEvent, type, kTarget, 3, digest};
    // This kind may not leave the device, so it is refused with its own message even though the
    // other fields are valid.
    EXPECT_EQ(formatErrorOf([&] { ActionIntentTuple::fromAuthorizationRequest(request, kClinic, kDevice, 2); }),
              QStringLiteral("Recovery adoption authorization is local-only."));
    // Only the kind changes, so the refusal above was due to nothing else in the request. Clinic,
    // device and epoch are passed beside the request, not taken from it.
    request.kind = HighRiskActionKind::beginNormalRevocation;
    const ActionIntentTuple t = ActionIntentTuple::fromAuthorizationRequest(request, kClinic, kDevice, 2);
    EXPECT_EQ(t.kind(), ActionIntentWireKind::beginNormalRevocation);
    EXPECT_EQ(t.eventId(), kEvent);
    EXPECT_EQ(t.epoch(), 2);
}

TEST(ActionIntentCrypto, SignPreparedSignsOnlyWhatItCommittedTo)
{
    Signer s;
    const ActionIntentCommitment c = s.intents.commit(epochKey(), tuple());
    const PreparedActionIntent good = prepared(c);
    // A valid intent is signed first; without this baseline the refusals below could all come from
    // a broken setup.
    const ActionIntentEvidence evidence = s.intents.signPrepared(c, good, QStringLiteral("approveDevice"));
    EXPECT_EQ(evidence.intentDigest(), good.intentDigest);
    // The reason reaches the person's prompt exactly as the caller gave it.
    EXPECT_EQ(s.gateway->lastReason, QStringLiteral("approveDevice"));
    // Asked of the inner gateway, so the wrapper's counter is not touched. The comparison needs
    // repeated calls to return the same keys.
    const DevicePublicKeyBundle bundle = s.device.gateway->ensureKeyBundle();
    EXPECT_EQ(evidence.deviceKeyId(), bundle.signingKeyId());
    // The device signs this document, whose SHA-256 is the intent digest, so the signature is
    // verified over the input and not over the digest.
    const QByteArray input = DefaultActionIntentCrypto::signatureInput(json(), good);
    EXPECT_TRUE(PointyCastleDeviceSignatureVerifier::instance().verifyDeviceMessage(input, evidence.deviceSignature(),
                                                                                    bundle.signingSpki()));
    EXPECT_EQ(evidence.presence().keyId(), bundle.userPresenceKeyId());

    struct Case {
        const char* name;
        std::function<PreparedActionIntent()> intent;
        QString reason;
        const char* code;
    };
    const QString reason = QStringLiteral("approveDevice");
    // The deadline is limited to 60 s after issue, whatever the time is now: at 60'001 ms it is
    // refused though the clock stands at only one second. A deadline of -1 ms has also passed, yet
    // gives prepared_deadline, so the span is judged before expiry. Adding a microsecond to the
    // issue time shortens the span and still fails, because times must be whole milliseconds.
    const Case cases[] = {
        {"deadline at 60 s", [&] { return prepared(c, 60'000); }, reason, "<accepted>"},
        {"deadline at 60.001 s", [&] { return prepared(c, 60'001); }, reason, "prepared_deadline"},
        {"deadline before issue", [&] { return prepared(c, -1); }, reason, "prepared_deadline"},
        {"reason of 160", [&] { return prepared(c); }, QString(160, QLatin1Char('r')), "<accepted>"},
        {"reason of 161", [&] { return prepared(c); }, QString(161, QLatin1Char('r')), "reason"},
        {"reason with a trailing blank", [&] { return prepared(c); }, QStringLiteral("approve "), "reason"},
        {"empty reason", [&] { return prepared(c); }, QString(), "reason"},
        {"other epoch", [&] { return prepared(c, 60'000, [](PreparedActionIntent& p) { p.keyEpoch = 8; }); }, reason, "commitment_mismatch"},
        {"other commitment",
         [&] { return prepared(c, 60'000, [](PreparedActionIntent& p) { p.commitment[0] = char(p.commitment[0] ^ 1); }); }, reason,
         "commitment_mismatch"},
        {"revision 0", [&] { return prepared(c, 60'000, [](PreparedActionIntent& p) { p.authorizationRevision = 0; }); }, reason,
         "FormatError:integer outside protocol range"},
        {"upper-case intent id",
         [&] { return prepared(c, 60'000, [](PreparedActionIntent& p) { p.intentId = p.intentId.toUpper(); }); }, reason,
         "FormatError:expected canonical UUID"},
        {"short nonce", [&] { return prepared(c, 60'000, [](PreparedActionIntent& p) { p.serverNonce.chop(1); }); }, reason,
         "prepared_shape"},
        {"time with microseconds",
         [&] { return prepared(c, 60'000, [](PreparedActionIntent& p) { p.issuedAt = p.issuedAt.plusMicros(1); }); }, reason,
         "prepared_shape"},
        {"one bit of the digest",
         [&] {
             // The bit is flipped after prepared() has computed the digest, so all fields are
             // valid and only the digest disagrees with them. Going through edit would not work,
             // as the digest is overwritten afterwards.
             PreparedActionIntent p = prepared(c);
             p.intentDigest[5] = char(p.intentDigest[5] ^ 0x10);
             return p;
         },
         reason, "server_intent_digest_mismatch"},
    };
    for (const Case& k : cases) {
        // All rows share one signer, and the accepted ones raise these counters, so they are read
        // afresh for each row.
        const int prompts = s.gateway->presencePrompts;
        const int signatures = s.gateway->deviceSignatures;
        // The intent is built inside the checked call, so a FormatError raised while its digest is
        // computed counts as the row's outcome too.
        EXPECT_EQ(rejectionOf([&] { s.intents.signPrepared(c, k.intent(), k.reason); }), QLatin1String(k.code)) << k.name;
        // A refused row must leave both counters unchanged: every check in the table comes before
        // the person is asked and before the device key is used.
        if (QLatin1String(k.code) != QLatin1String("<accepted>")) {
            EXPECT_EQ(s.gateway->presencePrompts, prompts) << k.name;
            EXPECT_EQ(s.gateway->deviceSignatures, signatures) << k.name;
        }
    }
    // A purpose without its digest is refused when the intent is built.
    EXPECT_EQ(formatErrorOf([&] {
                  PreparedActionIntent(good.intentId, kClinic, kDevice, c.value(), 12, 7, QByteArray(32, 'n'), kIssued,
                                       kIssued.plusSeconds(60), RegistryActionPurpose::setAdmin, std::nullopt, QByteArray(32, 'i'));
              }),
              QStringLiteral("registry purpose/digest pair mismatch"));
}

TEST(ActionIntentCrypto, TheDeadlineIsCheckedAfterTheConfirmation)
{
    Signer s;
    const ActionIntentCommitment c = s.intents.commit(epochKey(), tuple());
    // Past the deadline before anything is signed: nothing is asked of the person.
    s.clock.set(kIssued.plusSeconds(60));
    // The clock stands exactly at the deadline, 60 s after issue, and that already counts as
    // expired.
    EXPECT_EQ(rejectionOf([&] { s.intents.signPrepared(c, prepared(c), QStringLiteral("approveDevice")); }),
              QStringLiteral("expired"));
    // Not even the key bundle was fetched, so this check comes before any use of the gateway.
    EXPECT_EQ(s.gateway->bundles, 0);
    EXPECT_EQ(s.gateway->presencePrompts, 0);
    // The person confirms after the deadline: no evidence.
    s.clock.set(kIssued.plusSeconds(30));
    // The first check sees 30 s and passes; the prompt then moves the clock to 61 s, past the
    // deadline of 60. Only a second look at the clock after the confirmation can refuse this.
    s.gateway->whileConfirming = [&] { s.clock.set(kIssued.plusSeconds(61)); };
    EXPECT_EQ(rejectionOf([&] { s.intents.signPrepared(c, prepared(c), QStringLiteral("approveDevice")); }),
              QStringLiteral("expired"));
    // The one prompt belongs to the second attempt, since the first ended before asking.
    EXPECT_EQ(s.gateway->presencePrompts, 1);
}

TEST(ActionIntentCrypto, EvidenceShapes)
{
    // Both presence signatures can be built, although the second pairs rs256 with 64 bytes. The
    // length that fits the algorithm is checked only when the evidence is put together.
    const UserPresenceSignature es(UserPresenceAlgorithm::es256, QString(64, QLatin1Char('b')), QByteArray(64, 's'));
    const UserPresenceSignature rsShort(UserPresenceAlgorithm::rs256, QString(64, QLatin1Char('b')), QByteArray(64, 's'));
    // The valid shape: a key id of 64 lower-case hex digits, a 32-byte digest and a 64-byte device
    // signature. The next checks each change one part of it.
    EXPECT_EQ(formatErrorOf([&] { ActionIntentEvidence(QString(64, QLatin1Char('a')), QByteArray(32, 'd'), QByteArray(64, 'x'), es); }),
              QStringLiteral("<no FormatError>"));
    // Upper-case letters are refused in the key id, so an id has one spelling and can be compared
    // as text.
    EXPECT_EQ(formatErrorOf([&] { ActionIntentEvidence(QString(64, QLatin1Char('A')), QByteArray(32, 'd'), QByteArray(64, 'x'), es); }),
              QStringLiteral("invalid action evidence"));
    EXPECT_EQ(formatErrorOf([&] { ActionIntentEvidence(QString(64, QLatin1Char('a')), QByteArray(32, 'd'), QByteArray(63, 'x'), es); }),
              QStringLiteral("invalid action evidence"));
    // The device part is valid here, so the separate message points to the presence signature.
    EXPECT_EQ(formatErrorOf([&] { ActionIntentEvidence(QString(64, QLatin1Char('a')), QByteArray(32, 'd'), QByteArray(64, 'x'), rsShort); }),
              QStringLiteral("invalid presence evidence"));
    EXPECT_EQ(formatErrorOf([] { ActionIntentCommitment(QByteArray(31, 'c'), 1); }), QStringLiteral("action commitment must be 32 bytes"));
    // As in the tuple, epoch 0 is out of range.
    EXPECT_EQ(formatErrorOf([] { ActionIntentCommitment(QByteArray(32, 'c'), 0); }), QStringLiteral("integer outside protocol range"));
    // text() wraps the code in the type's name; callers that branch on the reason use code(),
    // which gives it bare.
    EXPECT_EQ(ActionIntentRejected(QStringLiteral("reason")).text(), QStringLiteral("ActionIntentRejected(reason)"));
}
