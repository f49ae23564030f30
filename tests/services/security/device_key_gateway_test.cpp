// The device key gateways: the checks the platform gateway applies to every answer of
// the program's channel and its error mappings, the software key holder's stored
// scalars, the resilient gateway's custody routing and the start-up gate's verdicts.
#include "device_keys_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"
#include "services/security/device_channel_missing.h"
#include "services/security/device_crypto_protocol_exception.h"
#include "services/security/device_crypto_startup_gate.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_custody_report.h"
#include "services/security/device_platform_error.h"
#include "services/security/device_user_presence_refused.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/platform_device_key_gateway.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/security/resilient_device_key_gateway.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace devicekeytest;
using namespace std::chrono_literals;

// The text an unspecific protocol breach yields through thrownWhat. It names no cause, so each
// case below changes one thing at a time and reports its own name on failure.
const char* const kProtocol = "DeviceCryptoProtocolException";

// The gateway under test talks to a scripted channel that returns whatever a test sets and records
// the calls and their arguments. The key scalars of the fake device are 1 for signing, 2 for
// agreement and 3 for presence, which is how tests produce answers the gateway accepts.
class PlatformGatewayTest : public ::testing::Test {
protected:
    PlatformGatewayTest()
        : channel(std::make_shared<ScriptedChannel>()),
          gateway(crypto(), channel, PointyCastleDeviceSignatureVerifier::instance())
    {
        // Checking a signature needs the device's public keys, which the gateway obtains through
        // this call. Tests that script only a signature answer rely on it.
        channel->answer(QStringLiteral("ensureKeyBundle"), device.bundle());
    }

    FakeDevice device;
    // The channel is declared before the gateway because members are initialised in declaration
    // order and the gateway's constructor receives it.
    std::shared_ptr<ScriptedChannel> channel;
    PlatformDeviceKeyGateway gateway;
};

TEST_F(PlatformGatewayTest, CapabilityAnswersMustHaveTheExactShapeAndAgree)
{
    // The first two arguments are supported and hardware-backed. A missing reason is still sent as
    // an entry with a null value; leaving the entry out is a breach of its own.
    const MethodValue good = FakeDevice::capabilities(true, true, "RS256", MethodValue());
    struct Case {
        const char* name;
        MethodValue answer;
        std::string expected;  // "" accepted
    };
    // A reason is optional beside hardware keys and required in the other combinations. An
    // accepted algorithm does not excuse the rest: the map must hold exactly the expected keys,
    // with exactly the expected value types.
    const Case cases[] = {
        {"hardware keys", good, ""},
        {"reason beside hardware keys", FakeDevice::capabilities(true, true, "RS256", MethodValue::text("why")), ""},
        {"unsupported with a reason", FakeDevice::capabilities(false, false, "ES256", MethodValue::text("no TPM")), ""},
        {"extra key", withEntry(good, "extra", MethodValue::boolean(true)), kProtocol},
        {"missing key", withEntry(good, "failure_reason", std::nullopt), kProtocol},
        {"unsupported without a reason", FakeDevice::capabilities(false, false, "RS256", MethodValue()), kProtocol},
        {"software keys without a reason", FakeDevice::capabilities(true, false, "ES256", MethodValue()), kProtocol},
        {"257-character reason",
         FakeDevice::capabilities(false, false, "RS256", MethodValue::text(QString(257, u'r'))), kProtocol},
        {"empty reason", FakeDevice::capabilities(false, false, "RS256", MethodValue::text(QString())), kProtocol},
        {"lower-case algorithm", FakeDevice::capabilities(true, true, "rs256", MethodValue()), kProtocol},
        {"supported as an integer", withEntry(good, "supported", MethodValue::int32(1)), kProtocol},
        {"not a map", MethodValue::boolean(true), kProtocol},
    };
    for (const Case& c : cases) {
        // The verdict changes from case to case on one gateway, so capabilities must be asked for
        // anew on each call. A cached first answer would make the later cases pass as accepted.
        channel->answer(QStringLiteral("capabilities"), c.answer);
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.capabilities(); }), c.expected) << c.name;
    }
    channel->answer(QStringLiteral("capabilities"),
                    FakeDevice::capabilities(false, false, "ES256", MethodValue::text("Windows Hello is off")));
    // An unsupported device is a valid answer and not an error: the reason is handed on word for
    // word for the caller to show.
    const DeviceCryptoCapabilities caps = gateway.capabilities();
    EXPECT_FALSE(caps.supported);
    EXPECT_EQ(caps.userPresenceAlgorithm, UserPresenceAlgorithm::es256);
    EXPECT_EQ(caps.failureReason, QStringLiteral("Windows Hello is off"));
}

TEST_F(PlatformGatewayTest, KeyBundleAnswersAreRecomputedAndRefusedOnAnyBreach)
{
    const MethodValue good = device.bundle();
    // Differs from the right id in letter case alone, so it is refused only if ids are compared
    // exactly.
    QString upperId = keyIdForSpki(device.signing, crypto()).toUpper();
    struct Case {
        const char* name;
        MethodValue answer;
    };
    // The first case replaces the agreement key together with its id, so the id matches and only
    // the reuse of the signing key is left to object to. The generation has to lie between 1 and
    // 2^53 - 1, and both neighbours of that range are tried. The named algorithm must also fit the
    // type of the presence key.
    const Case refused[] = {
        {"agreement key equal to the signing key",
         withEntry(withEntry(good, "key_agreement_spki_der", MethodValue::bytes(device.signing)), "key_agreement_key_id",
                   MethodValue::text(keyIdForSpki(device.signing, crypto())))},
        {"upper-case key id", withEntry(good, "signing_key_id", MethodValue::text(upperId))},
        {"key id of another key",
         withEntry(good, "signing_key_id", MethodValue::text(keyIdForSpki(device.agreement, crypto())))},
        {"generation 0", withEntry(good, "key_generation", MethodValue::int64(0))},
        {"generation above 2^53 - 1", withEntry(good, "key_generation", MethodValue::int64(9'007'199'254'740'992LL))},
        {"RS256 over a P-256 presence key", withEntry(good, "user_presence_algorithm", MethodValue::text("RS256"))},
        {"empty SPKI", withEntry(good, "signing_spki_der", MethodValue::bytes(QByteArray()))},
        {"4097-byte SPKI", withEntry(good, "signing_spki_der", MethodValue::bytes(QByteArray(4097, '\x30')))},
        {"SPKI as text", withEntry(good, "signing_spki_der", MethodValue::text("spki"))},
        {"missing generation", withEntry(good, "key_generation", std::nullopt)},
    };
    for (const Case& c : refused) {
        channel->answer(QStringLiteral("ensureKeyBundle"), c.answer);
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.ensureKeyBundle(); }), kProtocol) << c.name;
    }
    // Failures left nothing cached: the next call asks again and keeps the good bundle.
    channel->answer(QStringLiteral("ensureKeyBundle"), good);
    const DevicePublicKeyBundle first = gateway.ensureKeyBundle();
    // The count is read after the first good answer, because the refused attempts above reached
    // the channel as well.
    const int calls = channel->count("ensureKeyBundle");
    const DevicePublicKeyBundle second = gateway.ensureKeyBundle();
    EXPECT_EQ(channel->count("ensureKeyBundle"), calls);
    EXPECT_EQ(first, second);
    // Copied Qt byte arrays normally share one buffer. Different addresses with equal content show
    // that each caller gets its own bytes and not a view of the cached ones.
    EXPECT_NE(first.signingSpki().constData(), second.signingSpki().constData());
    EXPECT_EQ(first.userPresenceAlgorithm(), UserPresenceAlgorithm::es256);
    EXPECT_EQ(first.keyGeneration(), 1);
}

TEST_F(PlatformGatewayTest, DeviceSignaturesMustBeLowSByTheDevicesOwnKey)
{
    const QByteArray message("framed message");
    // Scalar 1 is the fake device's signing key, so this is the signature the real key holder
    // would return. The first 32 bytes are r and the last 32 are s.
    const QByteArray lowS = P256Ecdsa::signDeterministic(scalar(1), message);
    // The same signature with s replaced by N - s still verifies, but is not canonical.
    const QByteArray order = QByteArray::fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    // Negating s leaves r untouched, so the first half is copied as it is.
    QByteArray highS = lowS.left(32);
    {
        unsigned borrow = 0;
        QByteArray s(32, '\0');
        // Subtracts s from the group order byte by byte, starting at the last byte because both
        // numbers are big-endian. If s ended in 0x60, the first step would give 0x51 - 0x60 = -15,
        // which is stored as 0xF1 with a borrow of 1 for the next byte. The quint8 casts matter
        // where char is signed: a byte of 0xFF would otherwise count as -1.
        for (int i = 31; i >= 0; --i) {
            const int d = int(quint8(order[i])) - int(quint8(lowS[32 + i])) - int(borrow);
            s[i] = char(d & 0xFF);
            borrow = d < 0 ? 1 : 0;
        }
        highS += s;
    }
    const struct {
        const char* name;
        QByteArray signature;
        std::string expected;
    } cases[] = {
        {"low-S by the signing key", lowS, ""},
        {"high-S by the signing key", highS, kProtocol},
        {"by another key", P256Ecdsa::signDeterministic(scalar(9), message), kProtocol},
        {"63 bytes", lowS.left(63), kProtocol},
    };
    for (const auto& c : cases) {
        channel->answer(QStringLiteral("signDeviceMessage"), MethodValue::bytes(c.signature));
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.signDeviceMessage(message); }), c.expected) << c.name;
    }
    // The channel receives the framed message itself and not a digest of it, with no other
    // argument beside it.
    EXPECT_EQ(channel->lastArguments[QStringLiteral("signDeviceMessage")],
              map({{"framed_message", MethodValue::bytes(message)}}));
}

TEST_F(PlatformGatewayTest, PresenceRequestsAreValidatedBeforeTheChannelAndRefusalsMapped)
{
    const QByteArray input("presence input");
    // Signed with scalar 3, the presence key, over the same input the test passes in, so the
    // answer is consistent in algorithm, key id and signature.
    const MethodValue answer = map({{"algorithm", MethodValue::text("ES256")},
                                    {"key_id", MethodValue::text(keyIdForSpki(device.presence, crypto()))},
                                    {"signature", MethodValue::bytes(P256Ecdsa::signDeterministic(scalar(3), input))}});
    channel->answer(QStringLiteral("signWithUserPresence"), answer);
    // Each row breaks one rule: a leading space, an empty reason, 257 characters, a timeout of
    // zero and one of 121 seconds. These are caller mistakes, so they raise ArgumentError and not
    // a protocol error.
    const struct {
        QString reason;
        std::chrono::microseconds timeout;
    } invalid[] = {{QStringLiteral(" Approve"), 5s}, {QString(), 5s},           {QString(257, u'a'), 5s},
                   {QStringLiteral("Approve"), 0s},  {QStringLiteral("Approve"), 121s}};
    for (const auto& c : invalid)
        EXPECT_EQ(thrownMessage<ArgumentError>([&] { gateway.signWithUserPresence(input, c.reason, c.timeout); }),
                  QStringLiteral("Invalid user-presence request."));
    // A bad request must not get as far as prompting the user.
    EXPECT_EQ(channel->count("signWithUserPresence"), 0);

    const UserPresenceSignature signature = gateway.signWithUserPresence(input, QStringLiteral("Approve"), 1500ms);
    EXPECT_EQ(signature.algorithm(), UserPresenceAlgorithm::es256);
    // The timeout is held in microseconds and sent in milliseconds, so 1500ms travels as 1,500,000
    // and arrives as 1500. The entry is looked up by name, and the assertion guards the
    // dereference that follows.
    const MethodValue* sent = channel->lastArguments[QStringLiteral("signWithUserPresence")].find(u"timeout_milliseconds");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->toInteger(), 1500);

    // The signature is still the presence key's; only the key id names the signing key. The
    // gateway has to compare the id with its own bundle to notice.
    channel->answer(QStringLiteral("signWithUserPresence"),
                    withEntry(answer, "key_id", MethodValue::text(keyIdForSpki(device.signing, crypto()))));
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.signWithUserPresence(input, QStringLiteral("Approve"), 5s); }),
              kProtocol);

    // The four user_presence codes become a refusal with its own kind, and the accompanying text,
    // such as "late", is dropped. Other codes become DeviceCryptoUnavailable, whose reason is the
    // details if given, then the message, then the bare code: the three signing_failed rows walk
    // through that order. A method the channel does not implement gets a fixed sentence.
    const struct {
        MethodReply reply;
        std::string expected;
    } errors[] = {
        {MethodReply::error(QStringLiteral("user_presence_cancelled")), "DeviceUserPresenceRefused(cancelled)"},
        {MethodReply::error(QStringLiteral("user_presence_timeout"), QStringLiteral("late")),
         "DeviceUserPresenceRefused(timedOut)"},
        {MethodReply::error(QStringLiteral("user_presence_locked_out")), "DeviceUserPresenceRefused(lockedOut)"},
        {MethodReply::error(QStringLiteral("user_presence_failed")), "DeviceUserPresenceRefused(failed)"},
        {MethodReply::error(QStringLiteral("signing_failed"), QStringLiteral("TPM refused")),
         "DeviceCryptoUnavailable(TPM refused)"},
        {MethodReply::error(QStringLiteral("signing_failed"), QStringLiteral("TPM refused"),
                            MethodValue::text(QStringLiteral("details first"))),
         "DeviceCryptoUnavailable(details first)"},
        {MethodReply::error(QStringLiteral("signing_failed")), "DeviceCryptoUnavailable(signing_failed)"},
        {MethodReply::notImplemented(), "DeviceCryptoUnavailable(The device security plugin is missing from this build.)"},
    };
    for (const auto& c : errors) {
        channel->fail(QStringLiteral("signWithUserPresence"), c.reply);
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.signWithUserPresence(input, QStringLiteral("Approve"), 5s); }),
                  c.expected);
    }
}

TEST_F(PlatformGatewayTest, AgreementsParseKeysFirstAndPassChannelErrorsUnchanged)
{
    const QByteArray rsa = QByteArray::fromHex("30820122300d06092a864886f70d01010105000382010f00");
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.deriveStaticSharedSecret(rsa); }), kProtocol);
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.deriveEphemeralSharedSecret(rsa); }), kProtocol);
    // Not even the key bundle was requested: the peer key is parsed before anything reaches the
    // channel.
    EXPECT_TRUE(channel->calls.isEmpty());

    const QByteArray peer = spkiOf(7);
    // The test computes the agreement itself with scalar 2, the fake device's agreement key, and
    // the peer's public key.
    const SecureBuffer expected = P256KeyAgreement::sharedSecret(scalar(2), ProtocolV2Spki::parseP256(peer));
    channel->answer(QStringLiteral("deriveStaticSharedSecret"), MethodValue::bytes(expected.toByteArray()));
    EXPECT_TRUE(gateway.deriveStaticSharedSecret(peer).constantTimeEquals(expected.view()));
    // The gateway has no private key to recompute a secret with, but a P-256 secret is 32 bytes
    // long, so a 31-byte answer is refused.
    channel->answer(QStringLiteral("deriveStaticSharedSecret"), MethodValue::bytes(QByteArray(31, 's')));
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.deriveStaticSharedSecret(peer); }), kProtocol);

    channel->answer(QStringLiteral("deriveEphemeralSharedSecret"),
                    map({{"ephemeral_spki_der", MethodValue::bytes(spkiOf(8))},
                         {"shared_secret", MethodValue::bytes(QByteArray(32, 'x'))}}));
    EXPECT_EQ(gateway.deriveEphemeralSharedSecret(peer).ephemeralSpki, spkiOf(8));
    // The key has the 91 bytes of a real P-256 SPKI but not its content, so a check of length
    // alone would let it through.
    channel->answer(QStringLiteral("deriveEphemeralSharedSecret"),
                    map({{"ephemeral_spki_der", MethodValue::bytes(QByteArray(91, '\x30'))},
                         {"shared_secret", MethodValue::bytes(QByteArray(32, 'x'))}}));
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway.deriveEphemeralSharedSecret(peer); }), kProtocol);

    // These two and the capabilities are not mapped: the program's error reaches the caller.
    channel->fail(QStringLiteral("deriveStaticSharedSecret"),
                  MethodReply::error(QStringLiteral("agreement_failed"), QStringLiteral("no key")));
    // Written out with try and catch because code and message are checked separately, which proves
    // that the error arrives unmapped.
    try {
        gateway.deriveStaticSharedSecret(peer);
        ADD_FAILURE() << "accepted";
    } catch (const DevicePlatformError& e) {
        EXPECT_EQ(e.errorCode(), QStringLiteral("agreement_failed"));
        EXPECT_EQ(e.errorMessage(), QStringLiteral("no key"));
    }
    // With no answers left the channel counts as missing. User-presence signing turns an
    // unimplemented method into DeviceCryptoUnavailable, whereas these calls let the channel's
    // exception through.
    channel->answers.clear();
    EXPECT_THROW(gateway.capabilities(), DeviceChannelMissing);
    EXPECT_THROW(gateway.deriveEphemeralSharedSecret(peer), DeviceChannelMissing);
}

TEST(SoftwareDeviceKeyGateway, KeysAreStoredScalarsCreatedOnceAndSignDeterministically)
{
    SoftwareDevice a;
    const DevicePublicKeyBundle bundle = a.gateway->ensureKeyBundle();
    for (const QString& k : {SoftwareDeviceKeyGateway::kSigningKey, SoftwareDeviceKeyGateway::kAgreementKey,
                             SoftwareDeviceKeyGateway::kPresenceKey}) {
        const std::optional<SecureBuffer> stored = a.storage->read(k);
        ASSERT_TRUE(stored);
        // A 32-byte scalar has 256 bits, and base64url carries 6 bits in a character, so without
        // padding it takes 43 characters.
        EXPECT_EQ(stored->size(), 43u);
    }
    EXPECT_EQ(a.storage->read(SoftwareDeviceKeyGateway::kGenerationKey)->toByteArray(), "1");
    // A second call must find the stored keys and not create new ones, which would change the
    // device's identity.
    EXPECT_EQ(a.gateway->ensureKeyBundle(), bundle);
    EXPECT_EQ(bundle.signingSpki().size(), 91);
    EXPECT_EQ(bundle.userPresenceAlgorithm(), UserPresenceAlgorithm::es256);
    EXPECT_EQ(bundle.signingKeyId(), keyIdForSpki(bundle.signingSpki(), crypto()));

    const QByteArray message("a message");
    const QByteArray signature = a.gateway->signDeviceMessage(message);
    // Deterministic signing derives the nonce from key and message, so repeating the call yields
    // identical bytes.
    EXPECT_EQ(a.gateway->signDeviceMessage(message), signature);
    EXPECT_TRUE(ProtocolV2Spki::isCanonicalRawP256Signature(signature));
    EXPECT_TRUE(PointyCastleDeviceSignatureVerifier::instance().verifyDeviceMessage(message, signature,
                                                                                     bundle.signingSpki()));
    const UserPresenceSignature presence = a.gateway->signWithUserPresence(message, QStringLiteral("unused"), 1s);
    EXPECT_EQ(presence.keyId(), bundle.userPresenceKeyId());
    // An empty message is refused by both signing methods before a signature is made.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { a.gateway->signDeviceMessage(QByteArray()); }), kProtocol);
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { a.gateway->signWithUserPresence(QByteArray(), QStringLiteral("r"), 1s); }),
              kProtocol);

    // An ephemeral agreement with B's agreement key gives the secret B derives statically.
    SoftwareDevice b;
    // Asking B for its bundle first also creates B's keys, which the static derivation below then
    // uses.
    const EphemeralAgreement agreement = a.gateway->deriveEphemeralSharedSecret(b.gateway->ensureKeyBundle().agreementSpki());
    EXPECT_TRUE(b.gateway->deriveStaticSharedSecret(agreement.ephemeralSpki).constantTimeEquals(agreement.sharedSecret.view()));
    EXPECT_FALSE(a.gateway->capabilities().hardwareBacked);
}

// Two first uses at once create one key set, never two (the later write would replace
// the key the earlier caller already used).
TEST(SoftwareDeviceKeyGateway, ConcurrentFirstUsesCreateOneKeySet)
{
    // A race does not show on each run, so it is repeated with a new, empty device in every round;
    // on a device that already had keys both calls would merely read them.
    for (int round = 0; round < 20; ++round) {
        SoftwareDevice d;
        // This second gateway wraps the same storage in a serializer of its own. Creation must
        // therefore be exclusive across gateways over one store, not just within a single object.
        SoftwareDeviceKeyGateway other(crypto(), SerializedSecureStorage(d.storage));
        // The async policy forces real threads. Without it the library may defer both calls until
        // get(), where they would run one after the other.
        auto first = std::async(std::launch::async, [&] { return d.gateway->ensureKeyBundle(); });
        auto second = std::async(std::launch::async, [&] { return other.ensureKeyBundle(); });
        EXPECT_EQ(first.get(), second.get());
    }
}

TEST(SoftwareDeviceKeyGateway, StoredScalarsAndGenerationsAreChecked)
{
    const QByteArray order = QByteArray::fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    // A scalar must be 32 bytes long and lie between 1 and the group order minus 1. These values
    // miss by one byte, by being zero and by being equal to the order.
    for (const QByteArray& bad : {QByteArray(31, '\x01'), QByteArray(32, '\0'), order}) {
        SoftwareDevice d;
        d.storage->write(SoftwareDeviceKeyGateway::kSigningKey, ProtocolV2Framing::base64UrlNoPadding(bad).toUtf8());
        // A damaged key is reported as an error and is not treated as absent.
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { d.gateway->ensureKeyBundle(); }), kProtocol) << bad.toHex().constData();
    }
    // Unlike a bad scalar, an unusable generation is repaired: "0" and "not a number" both count
    // as 1 and are written back as "1", while a valid "7" is kept.
    const struct {
        const char* stored;
        qint64 generation;
        const char* afterwards;
    } generations[] = {{"0", 1, "1"}, {"not a number", 1, "1"}, {"7", 7, "7"}};
    for (const auto& c : generations) {
        SoftwareDevice d;
        d.storage->write(SoftwareDeviceKeyGateway::kGenerationKey, c.stored);
        EXPECT_EQ(d.gateway->ensureKeyBundle().keyGeneration(), c.generation) << c.stored;
        EXPECT_EQ(d.storage->read(SoftwareDeviceKeyGateway::kGenerationKey)->toByteArray(), c.afterwards);
    }
    // A padded stored scalar is read too.
    SoftwareDevice padded;
    // With padding, the 32 bytes take 44 characters, the last of them an equals sign. Getting the
    // public key of scalar 5 back shows that the stored key was used and not replaced.
    const QByteArray s = scalar(5);
    padded.storage->write(SoftwareDeviceKeyGateway::kSigningKey,
                          ByteCodecs::base64UrlEncode(s, ByteCodecs::Padding::Padded).toUtf8());
    EXPECT_EQ(padded.gateway->ensureKeyBundle().signingSpki(), spkiOf(5));
}

// Puts a custody-routing gateway in front of a platform gateway with a scripted channel and a
// working software gateway. The custody record lives in a store separate from the one holding the
// software keys, so a test can change the record without touching a key. The software device and
// the store are declared before the gateway because its constructor uses both.
class ResilientGatewayTest : public ::testing::Test {
protected:
    ResilientGatewayTest()
        : channel(std::make_shared<ScriptedChannel>()),
          platform(std::make_shared<PlatformDeviceKeyGateway>(crypto(), channel,
                                                              PointyCastleDeviceSignatureVerifier::instance())),
          gateway(std::make_shared<ResilientDeviceKeyGateway>(platform, software.gateway, SerializedSecureStorage(store)))
    {
    }
    // Reads the store directly, so looking at the record cannot influence what the gateway
    // decides. An empty optional means no custody has been recorded.
    std::optional<QByteArray> record() const
    {
        const std::optional<SecureBuffer> r = store->read(ResilientDeviceKeyGateway::kOwnerKey);
        return r ? std::optional<QByteArray>(r->toByteArray()) : std::nullopt;
    }

    FakeDevice device;
    SoftwareDevice software;
    std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<ScriptedChannel> channel;
    std::shared_ptr<PlatformDeviceKeyGateway> platform;
    std::shared_ptr<ResilientDeviceKeyGateway> gateway;
};

TEST_F(ResilientGatewayTest, UndecidedCustodyChoosesThePlatformOnlyWhenItsKeysCanBeHad)
{
    channel->fail(QStringLiteral("ensureKeyBundle"), MethodReply::error(QStringLiteral("key_failed"), QStringLiteral("no TPM")));
    // Working software keys are at hand, yet the platform's failure is passed to the caller and no
    // record is written, so a later attempt is free to choose the platform.
    EXPECT_EQ(thrownWhat<HalvyraError>([&] { gateway->ensureKeyBundle(); }), "DeviceCryptoUnavailable(no TPM)");
    EXPECT_FALSE(record());
    // Platform failing or unsupported: the software capabilities are reported.
    EXPECT_FALSE(gateway->capabilities().hardwareBacked);
    channel->answer(QStringLiteral("capabilities"),
                    FakeDevice::capabilities(false, false, "RS256", MethodValue::text("no TPM")));
    const DeviceCryptoCapabilities caps = gateway->capabilities();
    EXPECT_TRUE(caps.supported);
    EXPECT_FALSE(caps.hardwareBacked);
    // The platform answered RS256; ES256 shows that the whole answer comes from the software
    // gateway and is not a mixture of the two.
    EXPECT_EQ(caps.userPresenceAlgorithm, UserPresenceAlgorithm::es256);
    // Asking for capabilities decides nothing. Custody is settled only once a key bundle has been
    // obtained.
    EXPECT_EQ(gateway->custody(), DeviceKeyCustody::undecided);

    channel->answer(QStringLiteral("ensureKeyBundle"), device.bundle());
    EXPECT_EQ(gateway->ensureKeyBundle().signingSpki(), device.signing);
    // The record is written after the platform has delivered its keys, so it never names a holder
    // that failed to produce them.
    EXPECT_EQ(record(), QByteArray("platform"));

    // With the record "platform" a failing platform reaches the caller.
    channel->fail(QStringLiteral("capabilities"), MethodReply::error(QStringLiteral("broken")));
    EXPECT_THROW(gateway->capabilities(), DevicePlatformError);
}

TEST_F(ResilientGatewayTest, SoftwareCustodyNeverReachesThePlatform)
{
    // Set before the first call, so the gateway meets an existing decision and has none to make.
    store->write(ResilientDeviceKeyGateway::kOwnerKey, "software");
    const DevicePublicKeyBundle bundle = gateway->ensureKeyBundle();
    EXPECT_EQ(bundle, software.gateway->ensureKeyBundle());
    (void)gateway->signDeviceMessage("m");
    (void)gateway->signWithUserPresence("m", QStringLiteral("Approve"), 1s);
    (void)gateway->deriveStaticSharedSecret(spkiOf(4));
    (void)gateway->deriveEphemeralSharedSecret(spkiOf(4));
    EXPECT_FALSE(gateway->capabilities().hardwareBacked);
    EXPECT_EQ(gateway->custody(), DeviceKeyCustody::software);
    // A scripted channel without answers might fail quietly inside the gateway, so the list of
    // recorded calls is checked and not just the results.
    EXPECT_TRUE(channel->calls.isEmpty());
}

TEST_F(ResilientGatewayTest, CustodyIsReportedHonestlyAndReleased)
{
    // The record alone does not prove hardware: "platform" counts as hardware only if the platform
    // itself reports hardware-backed keys. The record is matched exactly, so "Platform" with a
    // capital letter is as good as none.
    const struct {
        const char* record;
        MethodValue platformCapabilities;
        DeviceKeyCustody expected;
    } cases[] = {
        {"platform", FakeDevice::capabilities(true, true, "RS256", MethodValue()), DeviceKeyCustody::hardware},
        // The program keeps its keys in software: never reported as hardware.
        {"platform", FakeDevice::capabilities(true, false, "ES256", MethodValue::text("software keys")),
         DeviceKeyCustody::software},
        {"software", MethodValue(), DeviceKeyCustody::software},
        {"Platform", MethodValue(), DeviceKeyCustody::undecided},
        {nullptr, MethodValue(), DeviceKeyCustody::undecided},
    };
    // One gateway serves all rows, so custody must follow the record and the platform's answer as
    // they are at the moment of the call.
    for (const auto& c : cases) {
        if (c.record)
            store->write(ResilientDeviceKeyGateway::kOwnerKey, c.record);
        else
            store->remove(ResilientDeviceKeyGateway::kOwnerKey);
        channel->answer(QStringLiteral("capabilities"), c.platformCapabilities);
        EXPECT_EQ(gateway->custody(), c.expected) << (c.record ? c.record : "none");
    }

    // The process-wide report: undecided until start-up registers the gateway.
    EXPECT_EQ(DeviceKeyCustodyReport::read(), DeviceKeyCustody::undecided);
    DeviceKeyCustodyReport::registerGateway(gateway);
    store->write(ResilientDeviceKeyGateway::kOwnerKey, "software");
    // Written so that the release has two entries to remove; a failure count left behind would
    // outlive the custody it belongs to.
    store->write(ResilientDeviceKeyGateway::kPlatformFailuresKey, "3");
    EXPECT_EQ(DeviceKeyCustodyReport::read(), DeviceKeyCustody::software);
    DeviceKeyCustodyReport::releaseCustodyForReenrollment();
    EXPECT_FALSE(store->contains(ResilientDeviceKeyGateway::kOwnerKey));
    EXPECT_FALSE(store->contains(ResilientDeviceKeyGateway::kPlatformFailuresKey));
    // With the store unreachable, the report falls back to undecided and the release stays silent,
    // so neither call brings its caller down.
    store->setUnavailable(true);
    EXPECT_EQ(DeviceKeyCustodyReport::read(), DeviceKeyCustody::undecided);
    EXPECT_NO_THROW(DeviceKeyCustodyReport::releaseCustodyForReenrollment());
    // The program that built the gateway withdraws it when it ends; another's withdrawal does not.
    store->setUnavailable(false);
    // The release above deleted the record, so it is written again; otherwise undecided would be
    // the answer with or without a registered gateway.
    store->write(ResilientDeviceKeyGateway::kOwnerKey, "software");
    // Withdrawal takes effect only if the pointer is that of the registered gateway, so a null
    // pointer changes nothing.
    DeviceKeyCustodyReport::unregisterGateway(nullptr);
    EXPECT_EQ(DeviceKeyCustodyReport::read(), DeviceKeyCustody::software);
    DeviceKeyCustodyReport::unregisterGateway(gateway.get());
    EXPECT_EQ(DeviceKeyCustodyReport::read(), DeviceKeyCustody::undecided);
}

// A gateway whose two answers the gate reads are chosen by the test.
class GateProbe final : public DeviceKeyGateway {
public:
    // Both functions have to be set before the probe is used, because calling an empty
    // std::function throws std::bad_function_call.
    std::function<DeviceCryptoCapabilities()> caps;
    std::function<DevicePublicKeyBundle()> bundle;

    DeviceCryptoCapabilities capabilities() override { return caps(); }
    DevicePublicKeyBundle ensureKeyBundle() override { return bundle(); }
    // This and the methods below exist to complete the interface and return empty values, since
    // the gate has no use for signatures or secrets.
    QByteArray signDeviceMessage(QByteArrayView) override { return {}; }
    UserPresenceSignature signWithUserPresence(QByteArrayView, const QString&, std::chrono::microseconds) override
    {
        return UserPresenceSignature(UserPresenceAlgorithm::es256, QString(), QByteArray());
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override { return {}; }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { return {}; }
};

// The key ids are placeholders that do not match the keys, and RS256 may be paired with P-256 keys
// here. The platform gateway would refuse such a bundle; the gate looks at algorithm and
// generation, which are the two things a test chooses.
DevicePublicKeyBundle bundleOf(UserPresenceAlgorithm algorithm, qint64 generation)
{
    return DevicePublicKeyBundle(spkiOf(1), spkiOf(2), spkiOf(3), QStringLiteral("s"), QStringLiteral("a"),
                                 QStringLiteral("p"), algorithm, generation);
}

TEST(DeviceCryptoStartupGate, RefusesEverythingButHardwareKeysOfTheRequiredScheme)
{
    // Returns a function that holds its own copy of the algorithm, so it stays valid after the
    // outer call has ended.
    const auto hardware = [](UserPresenceAlgorithm a) {
        return [a] { return DeviceCryptoCapabilities{true, true, a, std::nullopt}; };
    };
    const auto rs256Bundle = [] { return bundleOf(UserPresenceAlgorithm::rs256, 1); };
    // The required scheme must match the capabilities and the bundle alike. A reason the device
    // supplies is shown unchanged, and a general sentence takes its place when there is none or
    // when the error is of an unexpected type.
    const struct {
        const char* name;
        std::function<DeviceCryptoCapabilities()> caps;
        std::function<DevicePublicKeyBundle()> bundle;
        UserPresenceAlgorithm required;
        const char* verdict;  // nullptr: passes
    } cases[] = {
        {"hardware RS256", hardware(UserPresenceAlgorithm::rs256), rs256Bundle, UserPresenceAlgorithm::rs256, nullptr},
        {"ES256 required", hardware(UserPresenceAlgorithm::rs256), rs256Bundle, UserPresenceAlgorithm::es256,
         "The device sign-in key is not of the required type."},
        {"bundle of another scheme", hardware(UserPresenceAlgorithm::rs256),
         [] { return bundleOf(UserPresenceAlgorithm::es256, 1); }, UserPresenceAlgorithm::rs256,
         "The device sign-in key is not of the required type."},
        {"generation 0", hardware(UserPresenceAlgorithm::rs256), [] { return bundleOf(UserPresenceAlgorithm::rs256, 0); },
         UserPresenceAlgorithm::rs256, "The device sign-in key is not of the required type."},
        {"unsupported with a reason",
         [] {
             return DeviceCryptoCapabilities{false, false, UserPresenceAlgorithm::rs256,
                                             QStringLiteral("Windows Hello signing is unavailable on this device")};
         },
         rs256Bundle, UserPresenceAlgorithm::rs256, "Windows Hello signing is unavailable on this device"},
        {"software keys", [] { return DeviceCryptoCapabilities{true, false, UserPresenceAlgorithm::es256, std::nullopt}; },
         rs256Bundle, UserPresenceAlgorithm::rs256, "This device has no hardware-backed security profile."},
        {"capabilities fail", [] () -> DeviceCryptoCapabilities { throw StateError(QStringLiteral("broken")); },
         rs256Bundle, UserPresenceAlgorithm::rs256, "The device security capability check could not be completed."},
        {"capabilities unavailable",
         [] () -> DeviceCryptoCapabilities { throw DeviceCryptoUnavailable(QStringLiteral("channel closed")); },
         rs256Bundle, UserPresenceAlgorithm::rs256, "channel closed"},
        {"bundle refused by the platform", hardware(UserPresenceAlgorithm::rs256),
         [] () -> DevicePublicKeyBundle {
             // The platform's message is appended to the verdict after a colon, while its code
             // stays out. A protocol exception has no such message, so the next case ends with the
             // plain sentence.
             throw DevicePlatformError(QStringLiteral("key_failed"), QStringLiteral("PIN not set"), std::nullopt);
         },
         UserPresenceAlgorithm::rs256, "The device sign-in key could not be created or unlocked: PIN not set"},
        {"bundle broken", hardware(UserPresenceAlgorithm::rs256),
         [] () -> DevicePublicKeyBundle { throw DeviceCryptoProtocolException(); }, UserPresenceAlgorithm::rs256,
         "The device sign-in key could not be created or unlocked."},
    };
    for (const auto& c : cases) {
        GateProbe probe;
        probe.caps = c.caps;
        probe.bundle = c.bundle;
        // Only DeviceCryptoUnavailable is caught. If the gate let a StateError or a platform error
        // through, it would escape and fail the test, so the cases also check that failures are
        // converted.
        try {
            const DeviceCryptoCapabilities caps = DeviceCryptoStartupGate::instance().requireSupported(probe, c.required);
            // Reached when the gate lets the device pass, so a case that expects a refusal fails
            // here.
            EXPECT_EQ(c.verdict, nullptr) << c.name;
            EXPECT_TRUE(caps.hardwareBacked) << c.name;
        } catch (const DeviceCryptoUnavailable& e) {
            // The text "<passes>" matches none of the gate's reasons, so a refusal where a pass
            // was expected fails with the actual reason in the output.
            EXPECT_EQ(e.reason().toStdString(), c.verdict ? c.verdict : "<passes>") << c.name;
        }
    }
}

}  // namespace
