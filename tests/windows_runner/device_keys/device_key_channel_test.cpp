// The device-key channel against a software TPM started by the test on loopback: the
// wire contract of every method (argument bounds, result maps, error codes), the
// signatures and secrets checked with OpenSSL, key generations, and user presence with
// scripted PIN answers that the TPM checks.
#include "device_keys_rig.h"
#include "openssl_check.h"

#include "crypto_error.h"
#include "installation_identity_store.h"
#include "key_generation_store.h"
#include "tpm_client.h"

#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_spki.h"

#include "support/swtpm_test.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

using namespace devicekeys;

// The PIN that the tests enrol with, in the form the scripted prompt takes. Entering it again
// later is therefore the right answer, and any other digits are a wrong PIN.
const QString kPin = QStringLiteral("pin:2468");

// Each test gets a fresh rig connected to the TPM that SwtpmTest provides. Tests call enroll()
// first when they need keys, and queue each PIN answer before the call that will ask for it.
class DeviceKeyChannelTest : public SwtpmTest {
protected:
    void SetUp() override
    {
        SwtpmTest::SetUp();
        // A skip inside the base class's SetUp returns from that function alone. Without this
        // check the code would go on and use a simulator that did not start.
        if (IsSkipped())
            return;
        rig = std::make_unique<DeviceKeysRig>(TpmTarget::simulator(s_simulator->port()));
    }

    // The bundle after the first use, with the PIN chosen then.
    MethodReply enroll()
    {
        // Has to be queued before the call, since the prompt takes its answer while the method is
        // running.
        rig->prompt->append(kPin);
        return rig->call(QStringLiteral("ensureKeyBundle"));
    }

    std::unique_ptr<DeviceKeysRig> rig;
};

// Checks kind, code and message of a refusal. The default is the general message; a test passes
// its own text where the channel gives a more exact one. A reply without a message is compared as
// empty text. The ASSERT leaves this helper but not the calling test.
void expectError(const MethodReply& reply, const char* code, const char* message = "Device crypto operation failed")
{
    ASSERT_TRUE(reply.isError()) << "kind " << int(reply.kind);
    EXPECT_EQ(reply.errorCode, QLatin1String(code));
    EXPECT_EQ(reply.errorMessage.value_or(QString()), QLatin1String(message));
}

TEST_F(DeviceKeyChannelTest, CapabilitiesReportTheTpmAsHardware)
{
    const MethodReply reply = rig->call(QStringLiteral("capabilities"));
    ASSERT_TRUE(reply.isSuccess());
    // The exact count makes an additional entry fail the test, not just a missing one.
    ASSERT_EQ(reply.value.mapEntries().size(), 4);
    EXPECT_EQ(*reply.value.find(u"supported"), MethodValue::boolean(true));
    EXPECT_EQ(*reply.value.find(u"hardware_backed"), MethodValue::boolean(true));
    EXPECT_EQ(mapText(reply, "user_presence_algorithm"), QStringLiteral("RS256"));
    // The entry is present with a null value; it is not left out of the map.
    EXPECT_TRUE(reply.value.find(u"failure_reason")->isNull());
    // The throwaway key of the check is gone again.
    EXPECT_TRUE(QDir(rig->environment->keyFolder).entryList(QDir::Files).isEmpty());

    // An empty map is not the same as no arguments: a method that takes none refuses the map.
    expectError(rig->call(QStringLiteral("capabilities"), MethodValue::map({})), "invalid_arguments");
    // Method names are matched with their case, so this is an unknown method and not a variant of
    // the call above.
    EXPECT_TRUE(rig->call(QStringLiteral("Capabilities")).isNotImplemented());
    EXPECT_TRUE(rig->call(QStringLiteral("noSuchMethod")).isNotImplemented());
}

TEST_F(DeviceKeyChannelTest, EnsureKeyBundleCreatesTpmKeysOnceAndAnswersTheBundle)
{
    const MethodReply reply = enroll();
    ASSERT_TRUE(reply.isSuccess()) << reply.errorCode.toStdString() << " " << reply.errorMessage.value_or("").toStdString();
    ASSERT_EQ(reply.value.mapEntries().size(), 8);
    const QByteArray signing = mapBytes(reply, "signing_spki_der");
    const QByteArray agreement = mapBytes(reply, "key_agreement_spki_der");
    const QByteArray presence = mapBytes(reply, "user_presence_spki_der");
    // The DER form of a P-256 public key with an uncompressed point: 26 bytes of header, one byte
    // 0x04, then 32 bytes each for X and Y, 26 + 1 + 64 = 91.
    EXPECT_EQ(signing.size(), 91);
    EXPECT_EQ(agreement.size(), 91);
    EXPECT_NO_THROW(ProtocolV2Spki::parseP256(signing));
    EXPECT_NO_THROW(ProtocolV2Spki::parseP256(agreement));
    EXPECT_NO_THROW(ProtocolV2Spki::parseRsa2048(presence));
    // Signing and key agreement must not share one key, although both are on the same curve.
    EXPECT_NE(signing, agreement);
    // A key id is the SHA-256 of the complete public key encoding written in hex, so the other
    // side can work it out from the key itself.
    const auto keyId = [](const QByteArray& spki) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(spki)); };
    EXPECT_EQ(mapText(reply, "signing_key_id"), keyId(signing));
    EXPECT_EQ(mapText(reply, "key_agreement_key_id"), keyId(agreement));
    EXPECT_EQ(mapText(reply, "user_presence_key_id"), keyId(presence));
    EXPECT_EQ(mapText(reply, "user_presence_algorithm"), QStringLiteral("RS256"));
    EXPECT_EQ(*reply.value.find(u"key_generation"), MethodValue::int64(1));

    // The first use asked for a PIN to be chosen; later uses only open the keys.
    ASSERT_EQ(rig->prompt->asked().size(), 1u);
    EXPECT_EQ(rig->prompt->asked()[0].purpose, PresencePrompt::Purpose::choosePin);
    // No answer is queued for this call. It has to succeed without a prompt and give back the same
    // bundle, generation included, which shows that existing keys are opened and not made anew.
    const MethodReply again = rig->call(QStringLiteral("ensureKeyBundle"));
    ASSERT_TRUE(again.isSuccess());
    EXPECT_EQ(again.value, reply.value);
    EXPECT_EQ(rig->prompt->asked().size(), 1u);
    // Three key files, owner-only.
    const QFileInfoList files = QDir(rig->environment->keyFolder).entryInfoList(QDir::Files);
    // One file each for the signing, the key agreement and the user presence key.
    EXPECT_EQ(files.size(), 3);
    // The mask keeps the read bits for the group and for others; zero means that neither is set.
    for (const QFileInfo& file : files)
        EXPECT_EQ(file.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    expectError(rig->call(QStringLiteral("ensureKeyBundle"), MethodValue::map({})), "invalid_arguments");
}

TEST_F(DeviceKeyChannelTest, CancelledPinChoiceLeavesNoBundle)
{
    rig->prompt->append(QStringLiteral("cancel"));
    // This refusal carries a message that names the cause, so it is given here in place of the
    // helper's default.
    expectError(rig->call(QStringLiteral("ensureKeyBundle")), "device_crypto_unavailable",
                "Windows Hello credential cannot be created (user_canceled)");
}

TEST_F(DeviceKeyChannelTest, DeviceMessageSignaturesVerifyAndAreLowS)
{
    ASSERT_TRUE(enroll().isSuccess());
    // A second call after enrolment returns the same bundle without asking for a PIN, so it serves
    // to read the public key.
    const QByteArray signing = mapBytes(rig->call(QStringLiteral("ensureKeyBundle")), "signing_spki_der");
    // Enough signatures that about half of them had a high s before normalisation.
    for (int i = 0; i < 24; ++i) {
        const QByteArray message = "framed message " + QByteArray::number(i);
        const MethodReply reply = rig->call(QStringLiteral("signDeviceMessage"), args({{"framed_message", bytes(message)}}));
        ASSERT_TRUE(reply.isSuccess());
        const QByteArray signature = reply.value.byteArray();
        // The signature is the bare pair r and s of 32 bytes each, not a DER structure.
        ASSERT_EQ(signature.size(), 64);
        EXPECT_TRUE(opensslcheck::verifyEcdsa(signing, message, signature));
        // For any valid ECDSA signature (r, s) the pair (r, n - s) is valid too, n being the order
        // of the curve. Taking the lower of the two leaves a single accepted form.
        EXPECT_TRUE(opensslcheck::isLowS(signature));
        // The changed message shows that the check can fail, so the success above means something.
        EXPECT_FALSE(opensslcheck::verifyEcdsa(signing, message + "x", signature));
    }
    // 1,048,576 bytes is the largest message accepted; the table below has the same message one
    // byte longer, which is refused.
    const QByteArray largest(1048576, 'm');
    const MethodReply big = rig->call(QStringLiteral("signDeviceMessage"), args({{"framed_message", bytes(largest)}}));
    ASSERT_TRUE(big.isSuccess());
    EXPECT_TRUE(opensslcheck::verifyEcdsa(signing, largest, big.value.byteArray()));

    struct Case {
        const char* name;
        MethodValue arguments;
    };
    // Each case departs from an accepted call in one respect. The map must hold framed_message and
    // nothing else: another entry is refused even if its value is null, and so is the same key
    // given twice.
    const Case refused[] = {
        {"empty message", args({{"framed_message", bytes(QByteArray())}})},
        {"one byte too many", args({{"framed_message", bytes(QByteArray(1048577, 'm'))}})},
        {"second key", args({{"framed_message", bytes("m")}, {"extra", bytes("x")}})},
        {"text instead of bytes", args({{"framed_message", text("m")}})},
        {"no map", bytes("m")},
        {"null value beside", args({{"framed_message", bytes("m")}, {"n", MethodValue()}})},
        {"duplicated key", args({{"framed_message", bytes("m")}, {"framed_message", bytes("m")}})},
        {"key not a text", MethodValue::map({{MethodValue::int32(1), bytes("m")}})},
        {"a real", args({{"framed_message", MethodValue::real(1.0)}})},
        {"a list", args({{"framed_message", MethodValue::list({bytes("m")})}})},
        {"a typed array", args({{"framed_message", MethodValue::int32List({1, 2})}})},
    };
    for (const Case& c : refused) {
        // Adds the case's name to a failure, which would otherwise point at the lines inside
        // expectError.
        SCOPED_TRACE(c.name);
        expectError(rig->call(QStringLiteral("signDeviceMessage"), c.arguments), "invalid_arguments");
    }
}

TEST_F(DeviceKeyChannelTest, SigningBeforeTheBundleIsRefused)
{
    // No keys yet: the signing key is never created by a signature.
    expectError(rig->call(QStringLiteral("signDeviceMessage"), args({{"framed_message", bytes("m")}})),
                "invalid_arguments");
    EXPECT_TRUE(QDir(rig->environment->keyFolder).entryList(QDir::Files).isEmpty());
}

TEST_F(DeviceKeyChannelTest, SignatureSessionsSignAllChunksWithinTheirLimits)
{
    ASSERT_TRUE(enroll().isSuccess());
    const QByteArray signing = mapBytes(rig->call(QStringLiteral("ensureKeyBundle")), "signing_spki_der");
    // Exactly the largest chunk that is accepted; the table further down sends 65,537 bytes.
    const QByteArray first(65536, 'a');
    const QByteArray second("tail of the document");
    // The length is declared before any data: 65,536 + 20 = 65,556 bytes. The first chunk leaves
    // 20 of them and the second leaves 0, which is the state that finishing requires.
    const MethodReply begun = rig->call(QStringLiteral("beginDeviceSignature"),
                                        args({{"expected_length", MethodValue::int64(first.size() + second.size())}}));
    ASSERT_TRUE(begun.isSuccess());
    const QString id = begun.value.toText();
    EXPECT_TRUE(InstallationIdentityStore::isCanonicalUuidV4(id));
    for (const QByteArray& chunk : {first, second}) {
        const MethodReply updated = rig->call(QStringLiteral("updateDeviceSignature"),
                                              args({{"session_id", MethodValue::text(id)}, {"chunk", bytes(chunk)}}));
        ASSERT_TRUE(updated.isSuccess());
        EXPECT_EQ(updated.value, MethodValue::boolean(true));
    }
    const MethodReply finished = rig->call(QStringLiteral("finishDeviceSignature"), args({{"session_id", MethodValue::text(id)}}));
    ASSERT_TRUE(finished.isSuccess());
    // The signature covers the joined chunks as one message, so where the document was cut makes
    // no difference to the verifier.
    EXPECT_TRUE(opensslcheck::verifyEcdsa(signing, first + second, finished.value.byteArray()));
    EXPECT_TRUE(opensslcheck::isLowS(finished.value.byteArray()));
    // A finished session is gone.
    expectError(rig->call(QStringLiteral("finishDeviceSignature"), args({{"session_id", MethodValue::text(id)}})),
                "invalid_arguments");

    // Four at most; a cancel frees a place.
    QStringList ids;
    // Opens four sessions with a budget of 3 bytes each. Every one is used up differently below:
    // ids[0] is cancelled, ids[1] overrun, ids[2] finished too early, and ids[3] stays open for
    // the table of refused calls.
    for (int i = 0; i < 4; ++i)
        ids << rig->call(QStringLiteral("beginDeviceSignature"), args({{"expected_length", MethodValue::int32(3)}})).value.toText();
    expectError(rig->call(QStringLiteral("beginDeviceSignature"), args({{"expected_length", MethodValue::int32(3)}})),
                "invalid_arguments");
    ASSERT_TRUE(rig->call(QStringLiteral("cancelDeviceSignature"), args({{"session_id", MethodValue::text(ids[0])}})).isSuccess());
    // Succeeds with the same arguments that were refused just before, so the cancel is what made
    // room.
    const MethodReply fifth = rig->call(QStringLiteral("beginDeviceSignature"), args({{"expected_length", MethodValue::int32(3)}}));
    ASSERT_TRUE(fifth.isSuccess());

    // A chunk over the remaining budget ends its session.
    const MethodReply over = rig->call(QStringLiteral("updateDeviceSignature"),
                                       args({{"session_id", MethodValue::text(ids[1])}, {"chunk", bytes("abcd")}}));
    // Four bytes against a budget of 3. The failed finish on the next line shows that the session
    // was dropped and not merely the chunk.
    expectError(over, "invalid_arguments");
    expectError(rig->call(QStringLiteral("finishDeviceSignature"), args({{"session_id", MethodValue::text(ids[1])}})),
                "invalid_arguments");
    // Finishing early fails and ends the session too.
    ASSERT_TRUE(rig->call(QStringLiteral("updateDeviceSignature"),
                          args({{"session_id", MethodValue::text(ids[2])}, {"chunk", bytes("ab")}}))
                    .isSuccess());
    // Two of the 3 declared bytes have arrived, so there is no complete message to sign.
    expectError(rig->call(QStringLiteral("finishDeviceSignature"), args({{"session_id", MethodValue::text(ids[2])}})),
                "invalid_arguments");
    // A cancel would succeed on an open session; its refusal shows that the failed finish closed
    // this one.
    expectError(rig->call(QStringLiteral("cancelDeviceSignature"), args({{"session_id", MethodValue::text(ids[2])}})),
                "invalid_arguments");

    struct Case {
        const char* method;
        MethodValue arguments;
    };
    // ids[3] is still open, so this spelling and the next are refused for their form: a session id
    // counts only in its canonical lower-case version 4 text.
    const QString upper = ids[3].toUpper();
    QString version1 = ids[3];
    // In the text of a UUID, position 14 is the version digit: 8 digits, a hyphen, 4 digits and
    // another hyphen come before it.
    version1[14] = u'1';
    // The calls on ids[3] fail on their arguments while the session is open. The id in the last
    // case is well formed but belongs to no session, so the form alone is not enough.
    const Case refused[] = {
        {"beginDeviceSignature", args({{"expected_length", MethodValue::int32(0)}})},
        {"beginDeviceSignature", args({{"expected_length", MethodValue::int64(537919489)}})},
        {"beginDeviceSignature", args({{"expected_length", MethodValue::real(3.0)}})},
        {"beginDeviceSignature", args({{"expected_length", MethodValue::int32(3)}, {"x", MethodValue::int32(1)}})},
        {"beginDeviceSignature", args({{"length", MethodValue::int32(3)}})},
        {"updateDeviceSignature", args({{"session_id", MethodValue::text(ids[3])}, {"chunk", bytes(QByteArray(65537, 'a'))}})},
        {"updateDeviceSignature", args({{"session_id", MethodValue::text(ids[3])}, {"chunk", bytes(QByteArray())}})},
        {"updateDeviceSignature", args({{"session_id", MethodValue::text(ids[3])}})},
        {"finishDeviceSignature", args({{"session_id", MethodValue::text(upper)}})},
        {"finishDeviceSignature", args({{"session_id", MethodValue::text(version1)}})},
        {"finishDeviceSignature", args({{"session_id", bytes(ids[3].toUtf8())}})},
        {"cancelDeviceSignature", args({{"session_id", MethodValue::text(QStringLiteral("3f2b5a4e-9c1d-4e8f-a6b7-1c2d3e4f5a6b"))}})},
    };
    // None of these refusals may end ids[3]: the cancel after the loop still finds it open. This
    // differs from a chunk that overruns the budget, which costs the session.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.method);
        expectError(rig->call(QString::fromLatin1(c.method), c.arguments), "invalid_arguments");
    }
    // The largest budget is accepted.
    EXPECT_TRUE(rig->call(QStringLiteral("cancelDeviceSignature"), args({{"session_id", MethodValue::text(ids[3])}})).isSuccess());
    // 537,919,488 bytes is 513 MiB, and one byte more was refused in the table. The call also
    // needs a free place, which the sessions ended above have left.
    EXPECT_TRUE(rig->call(QStringLiteral("beginDeviceSignature"), args({{"expected_length", MethodValue::int64(537919488)}})).isSuccess());
}

TEST_F(DeviceKeyChannelTest, KeyAgreementMatchesThePeersComputation)
{
    ASSERT_TRUE(enroll().isSuccess());
    const QByteArray agreement = mapBytes(rig->call(QStringLiteral("ensureKeyBundle")), "key_agreement_spki_der");
    // The test holds the peer's private key, so OpenSSL can compute the shared secret from the
    // other side and the two results can be compared.
    const opensslcheck::Pkey peer = opensslcheck::newP256Key();
    const QByteArray peerSpki = opensslcheck::spkiOf(peer.get());
    ASSERT_EQ(peerSpki.size(), 91);

    const MethodReply fixed = rig->call(QStringLiteral("deriveStaticSharedSecret"), args({{"peer_spki_der", bytes(peerSpki)}}));
    ASSERT_TRUE(fixed.isSuccess());
    // The raw result of P-256 key agreement is the X coordinate of the shared point, hence 32
    // bytes.
    ASSERT_EQ(fixed.value.byteArray().size(), 32);
    // Both sides reach the same secret: the TPM from the device's private key and the peer's
    // public one, OpenSSL from the peer's private key and the device's public one.
    EXPECT_EQ(fixed.value.byteArray(), opensslcheck::derive(peer.get(), agreement));
    // With the device's own agreement key as the peer.
    EXPECT_TRUE(rig->call(QStringLiteral("deriveStaticSharedSecret"), args({{"peer_spki_der", bytes(agreement)}})).isSuccess());

    // Two calls with the same recipient, so that the comparisons below show a new ephemeral key,
    // and with it a new secret, for each call.
    const MethodReply one = rig->call(QStringLiteral("deriveEphemeralSharedSecret"), args({{"recipient_spki_der", bytes(peerSpki)}}));
    const MethodReply two = rig->call(QStringLiteral("deriveEphemeralSharedSecret"), args({{"recipient_spki_der", bytes(peerSpki)}}));
    ASSERT_TRUE(one.isSuccess());
    ASSERT_TRUE(two.isSuccess());
    ASSERT_EQ(one.value.mapEntries().size(), 2);
    const QByteArray ephemeral = mapBytes(one, "ephemeral_spki_der");
    EXPECT_NO_THROW(ProtocolV2Spki::parseP256(ephemeral));
    // The recipient needs nothing but its own private key and the returned ephemeral public key to
    // get the secret. The device's fixed agreement key has no part in it.
    EXPECT_EQ(mapBytes(one, "shared_secret"), opensslcheck::derive(peer.get(), ephemeral));
    EXPECT_NE(ephemeral, mapBytes(two, "ephemeral_spki_der"));
    EXPECT_NE(mapBytes(one, "shared_secret"), mapBytes(two, "shared_secret"));
    EXPECT_EQ(mapBytes(two, "shared_secret"), opensslcheck::derive(peer.get(), mapBytes(two, "ephemeral_spki_der")));

    QByteArray offCurve = peerSpki;
    // The last byte of Y. For a given X just two values of Y lie on the curve, so changing one bit
    // leaves a well-formed encoding of a point that is not on it.
    offCurve[90] = char(offCurve[90] ^ 0x01);
    QByteArray otherAlgorithm = peerSpki;
    otherAlgorithm[20] = char(otherAlgorithm[20] ^ 0x01);  // inside the curve's OID
    // Builds the same kind of key with a compressed point. The point shrinks from 65 to 33 bytes,
    // so both lengths in the header have to follow: 0x22 is 34, the unused-bits byte and the
    // point, and 0x39 is 57, what follows the first two bytes of the 59. The encoding is thus
    // consistent, and the point's form is what gets it refused.
    QByteArray compressed = peerSpki.left(26);
    compressed[1] = char(0x39);
    compressed[24] = char(0x22);
    // X is taken from offset 27, behind the 26 header bytes and the 0x04 that marks an
    // uncompressed point. The byte 0x02 replaces that mark and stands for an even Y.
    compressed += QByteArray(1, 0x02) + peerSpki.mid(27, 32);
    for (const char* method : {"deriveStaticSharedSecret", "deriveEphemeralSharedSecret"}) {
        // The two methods name the key differently. With the wrong name each case would be refused
        // for that and would prove nothing about the key.
        const char* key = QByteArrayView(method) == "deriveStaticSharedSecret" ? "peer_spki_der" : "recipient_spki_der";
        for (const QByteArray& bad : {offCurve, otherAlgorithm, compressed, QByteArray(257, 'k'), QByteArray()}) {
            SCOPED_TRACE(method);
            expectError(rig->call(QString::fromLatin1(method), args({{key, bytes(bad)}})), "invalid_arguments");
        }
    }
}

TEST_F(DeviceKeyChannelTest, PresenceSignatureIsStrictRs256WithThePinTheTpmChecks)
{
    ASSERT_TRUE(enroll().isSuccess());
    const MethodReply bundle = rig->call(QStringLiteral("ensureKeyBundle"));
    const QByteArray presenceSpki = mapBytes(bundle, "user_presence_spki_der");
    // Queued after the bundle has been read, for the one prompt that the signature brings.
    rig->prompt->append(kPin);
    const QByteArray input("approve device 7");
    const MethodReply reply = rig->call(QStringLiteral("signWithUserPresence"),
                                        args({{"signature_input", bytes(input)},
                                              {"reason", text("Confirm privileged clinic action")},
                                              {"timeout_milliseconds", MethodValue::int32(120000)}}));
    ASSERT_TRUE(reply.isSuccess()) << reply.errorCode.toStdString();
    ASSERT_EQ(reply.value.mapEntries().size(), 3);
    EXPECT_EQ(mapText(reply, "algorithm"), QStringLiteral("RS256"));
    // Ties the signature to the enrolled presence key, so the receiver knows which public key to
    // check it with.
    EXPECT_EQ(mapText(reply, "key_id"), mapText(bundle, "user_presence_key_id"));
    const QByteArray signature = mapBytes(reply, "signature");
    // An RS256 signature is as long as the modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(signature.size(), 256);
    EXPECT_TRUE(opensslcheck::verifyRs256(presenceSpki, input, signature));
    EXPECT_FALSE(opensslcheck::verifyRs256(presenceSpki, input + "!", signature));
    // The first prompt came from enrolment and the second from this signature, which asks to
    // confirm the existing PIN and not to choose one.
    ASSERT_EQ(rig->prompt->asked().size(), 2u);
    EXPECT_EQ(rig->prompt->asked()[1].purpose, PresencePrompt::Purpose::confirmPin);
}

TEST_F(DeviceKeyChannelTest, PresenceOutcomesMapToTheirCodes)
{
    ASSERT_TRUE(enroll().isSuccess());
    // Builds a request that differs from the others just in its reason and time limit, so each
    // outcome below comes from the scripted answer or from one of those two.
    const auto request = [&](const char* reason, int timeout) {
        return rig->call(QStringLiteral("signWithUserPresence"),
                         args({{"signature_input", bytes("input")}, {"reason", text(reason)},
                               {"timeout_milliseconds", MethodValue::int32(timeout)}}));
    };
    rig->prompt->append(QStringLiteral("cancel"));
    expectError(request("Confirm exporting patient records", 120000), "user_presence_cancelled");
    // No PIN comes from this answer, so the limit of 300 milliseconds is what ends the request. A
    // short limit keeps the test quick.
    rig->prompt->append(QStringLiteral("wait"));
    expectError(request("Confirm exporting patient records", 300), "user_presence_timeout");
    // A tab passes the argument check (which looks for spaces) and is refused after.
    expectError(request("\tConfirm", 120000), "user_presence_failed");

    struct Case {
        const char* name;
        MethodValue arguments;
    };
    // Each case breaks one rule of an otherwise valid request. 120,001 milliseconds is one more
    // than the limit that the requests above pass with.
    const Case refused[] = {
        {"input of 4,097 bytes", args({{"signature_input", bytes(QByteArray(4097, 'i'))}, {"reason", text("ok")}, {"timeout_milliseconds", MethodValue::int32(10)}})},
        {"empty input", args({{"signature_input", bytes(QByteArray())}, {"reason", text("ok")}, {"timeout_milliseconds", MethodValue::int32(10)}})},
        {"reason of 257 bytes", args({{"signature_input", bytes("i")}, {"reason", MethodValue::textUtf8(QByteArray(257, 'r'))}, {"timeout_milliseconds", MethodValue::int32(10)}})},
        {"leading space", args({{"signature_input", bytes("i")}, {"reason", text(" ok")}, {"timeout_milliseconds", MethodValue::int32(10)}})},
        {"trailing space", args({{"signature_input", bytes("i")}, {"reason", text("ok ")}, {"timeout_milliseconds", MethodValue::int32(10)}})},
        {"timeout 0", args({{"signature_input", bytes("i")}, {"reason", text("ok")}, {"timeout_milliseconds", MethodValue::int32(0)}})},
        {"timeout 120,001", args({{"signature_input", bytes("i")}, {"reason", text("ok")}, {"timeout_milliseconds", MethodValue::int32(120001)}})},
        {"timeout as a real", args({{"signature_input", bytes("i")}, {"reason", text("ok")}, {"timeout_milliseconds", MethodValue::real(10.0)}})},
        {"a key missing", args({{"signature_input", bytes("i")}, {"reason", text("ok")}})},
        {"a key more", args({{"signature_input", bytes("i")}, {"reason", text("ok")}, {"timeout_milliseconds", MethodValue::int32(10)}, {"x", bytes("x")}})},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        expectError(rig->call(QStringLiteral("signWithUserPresence"), c.arguments), "invalid_arguments");
    }
    // None of the refused requests reached the prompt.
    EXPECT_EQ(rig->prompt->asked().size(), 3u);
}

TEST_F(DeviceKeyChannelTest, DestroyThenEnsureGivesTheNextGenerationWithNewKeys)
{
    const MethodReply first = enroll();
    ASSERT_TRUE(first.isSuccess());
    // Opened before the keys are destroyed, so that the cancel further down can show that
    // destruction ended it.
    const QString session = rig->call(QStringLiteral("beginDeviceSignature"), args({{"expected_length", MethodValue::int32(2)}})).value.toText();
    // Read now, because the name is compared with the one in the settings file after the next
    // enrolment.
    const QString nameBefore = InstallationIdentityStore(rig->environment->settingsFile).presenceCredentialName();

    const MethodReply destroyed = rig->call(QStringLiteral("destroyKeyBundleAfterConfirmedRevocation"));
    ASSERT_TRUE(destroyed.isSuccess());
    EXPECT_EQ(destroyed.value, MethodValue::boolean(true));
    EXPECT_TRUE(QDir(rig->environment->keyFolder).entryList(QDir::Files).isEmpty());
    // Earlier sessions are gone; signing has no key until the next bundle.
    expectError(rig->call(QStringLiteral("cancelDeviceSignature"), args({{"session_id", MethodValue::text(session)}})),
                "invalid_arguments");
    // The same answer as before the first enrolment: signing does not bring the keys back by
    // itself.
    expectError(rig->call(QStringLiteral("signDeviceMessage"), args({{"framed_message", bytes("m")}})), "invalid_arguments");

    const MethodReply second = enroll();  // a new presence key: a new PIN is chosen
    ASSERT_TRUE(second.isSuccess());
    // The generation goes from 1 to 2, which lets the other side tell a replaced bundle from the
    // earlier one even before it compares keys.
    EXPECT_EQ(*second.value.find(u"key_generation"), MethodValue::int64(2));
    EXPECT_NE(mapBytes(second, "signing_spki_der"), mapBytes(first, "signing_spki_der"));
    EXPECT_NE(mapBytes(second, "key_agreement_spki_der"), mapBytes(first, "key_agreement_spki_der"));
    EXPECT_NE(mapBytes(second, "user_presence_spki_der"), mapBytes(first, "user_presence_spki_der"));
    // A new store reads the settings file again. The presence credential has to get a new name
    // along with its new key.
    EXPECT_NE(InstallationIdentityStore(rig->environment->settingsFile).presenceCredentialName(), nameBefore);

    expectError(rig->call(QStringLiteral("destroyKeyBundleAfterConfirmedRevocation"), MethodValue::map({})),
                "invalid_arguments");
}

// Tests that enter wrong PINs use a TPM of their own: its lockout counter is shared by
// every key of the TPM and recovers only slowly.
class OwnTpmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        simulator = SwtpmSimulator::start(&why);
        if (!simulator)
            GTEST_SKIP() << "no software TPM: " << why.toStdString();
        rig = std::make_unique<DeviceKeysRig>(TpmTarget::simulator(simulator->port()));
        rig->prompt->append(kPin);
        ASSERT_TRUE(rig->call(QStringLiteral("ensureKeyBundle")).isSuccess());
    }
    // One signature request with fixed arguments. Tests queue the PIN answers first and then look
    // at the reply, the recorded prompts and the TPM's counter.
    MethodReply presence()
    {
        return rig->call(QStringLiteral("signWithUserPresence"),
                         args({{"signature_input", bytes("input")}, {"reason", text("Confirm")},
                               {"timeout_milliseconds", MethodValue::int32(60000)}}));
    }
    // Declared ahead of rig because members are destroyed in reverse order: the rig goes first,
    // while its TPM is still running.
    std::unique_ptr<SwtpmSimulator> simulator;
    std::unique_ptr<DeviceKeysRig> rig;
};

TEST_F(OwnTpmTest, WrongPinIsRefusedAndCountedByTheTpm)
{
    // A separate client on the same TPM reads the counter from the chip, so the test does not rely
    // on what the channel reports about failed tries.
    const TpmClient tpm(TpmTarget::simulator(simulator->port()));
    const quint32 before = tpm.lockoutCounter();
    // Two answers for one request: the wrong PIN is refused and the prompt comes again for the
    // right one.
    rig->prompt->append(QStringLiteral("pin:1111"));
    rig->prompt->append(kPin);
    const MethodReply reply = presence();
    ASSERT_TRUE(reply.isSuccess()) << reply.errorCode.toStdString();
    // Asked again after the TPM refused the first PIN, and the TPM counted that failure.
    const auto asked = rig->prompt->asked();
    // Index 0 is the enrolment, 1 the first try and 2 the repeat. Just the repeat may say that a
    // PIN was refused.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_FALSE(asked[1].previousPinRefused);
    EXPECT_TRUE(asked[2].previousPinRefused);
    EXPECT_EQ(tpm.lockoutCounter(), before + 1);

    // A wrong PIN then a cancel: refused, nothing signed.
    rig->prompt->append(QStringLiteral("pin:0000"));
    rig->prompt->append(QStringLiteral("cancel"));
    expectError(presence(), "user_presence_cancelled");
    // One failure from each request. The successful signature in between did not set the counter
    // back, so wrong PINs add up across requests.
    EXPECT_EQ(tpm.lockoutCounter(), before + 2);
}

// The chip's PIN here is four digits. A PIN of another form (a six-digit staff sign-in PIN)
// cannot be it: it is not given to the TPM, costs none of its tries, and the prompt says so.
TEST_F(OwnTpmTest, APinOfAnotherFormIsNotTriedAndThePromptSaysWhatItConfirms)
{
    const TpmClient tpm(TpmTarget::simulator(simulator->port()));
    const quint32 before = tpm.lockoutCounter();
    // Six digits where the enrolled PIN has four. The right PIN follows, so the request succeeds
    // in the end and the counter shows whether the first answer cost a try.
    rig->prompt->append(QStringLiteral("pin:135790"));
    rig->prompt->append(kPin);
    const MethodReply reply = presence();
    ASSERT_TRUE(reply.isSuccess()) << reply.errorCode.toStdString();
    EXPECT_EQ(tpm.lockoutCounter(), before);
    const auto asked = rig->prompt->asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].details.action, QStringLiteral("Confirm"));
    EXPECT_FALSE(asked[1].details.notChipPin);
    ASSERT_TRUE(asked[1].details.triesLeft);
    // The tries shown are the TPM's limit less the failures it has already counted, taken from the
    // chip and not from a count kept for this request.
    EXPECT_EQ(*asked[1].details.triesLeft, int(tpm.maxAuthFail() - before));
    EXPECT_TRUE(asked[2].details.notChipPin);
    // The two notices are kept apart: the PIN had the wrong form, but the TPM did not refuse it
    // because it was never given to it.
    EXPECT_FALSE(asked[2].previousPinRefused);

    // A PIN of the chip's form that is wrong is tried and counted, and the next prompt says one
    // try fewer is left.
    rig->prompt->append(QStringLiteral("pin:1111"));
    rig->prompt->append(kPin);
    ASSERT_TRUE(presence().isSuccess());
    // The list runs on from the first request: one prompt for enrolment, two before and two now.
    // Index 3 is the first prompt of this request and index 4 its repeat.
    const auto again = rig->prompt->asked();
    ASSERT_EQ(again.size(), 5u);
    EXPECT_TRUE(again[4].previousPinRefused);
    EXPECT_FALSE(again[4].details.notChipPin);
    EXPECT_EQ(*again[4].details.triesLeft, *again[3].details.triesLeft - 1);
    EXPECT_EQ(tpm.lockoutCounter(), before + 1);
}

TEST_F(OwnTpmTest, TpmLockoutEndsInLockedOut)
{
    const TpmClient tpm(TpmTarget::simulator(simulator->port()));
    // Queues wrong PINs for a single request, which keeps asking until the TPM locks. The
    // locked-out code must come back before the answers run out.
    for (int i = 0; i < 8; ++i)
        rig->prompt->append(QStringLiteral("pin:9999"));
    expectError(presence(), "user_presence_locked_out");
    EXPECT_TRUE(tpm.inLockout());
    // In lockout not even the right PIN is asked for.
    const size_t asked = rig->prompt->asked().size();
    rig->prompt->append(kPin);
    expectError(presence(), "user_presence_locked_out");
    EXPECT_EQ(rig->prompt->asked().size(), asked);
}

TEST_F(OwnTpmTest, TpmOutOfReachIsAnErrorNotAMissingKey)
{
    const MethodReply enrolled = rig->call(QStringLiteral("ensureKeyBundle"));
    ASSERT_TRUE(enrolled.isSuccess());
    const QStringList keyFiles = QDir(rig->environment->keyFolder).entryList(QDir::Files);
    // The key files stay on disk while the TPM that can use them is gone, which the channel has to
    // tell apart from never having enrolled.
    simulator->stop();

    // Not replaced by fresh software keys: the enrolled keys stay as they are.
    expectError(rig->call(QStringLiteral("ensureKeyBundle")), "device_crypto_unavailable", "NCryptOpenKey failed");
    // The storage is where software keys would show up, so its being empty proves that no
    // replacement was made.
    EXPECT_EQ(rig->storage->readAll().size(), 0u);
    // Signing answers with the code it also gives when there is no key, so a caller cannot tell
    // the two apart from this reply. The ensureKeyBundle reply above does show the difference.
    expectError(rig->call(QStringLiteral("signDeviceMessage"), args({{"framed_message", bytes("m")}})), "invalid_arguments");
    expectError(rig->call(QStringLiteral("destroyKeyBundleAfterConfirmedRevocation")), "device_crypto_failed");
    const QString ns = InstallationIdentityStore(rig->environment->settingsFile).installationNamespace();
    // A destruction that failed must not move the generation on: the device keys are still there
    // and still belong to generation 1.
    EXPECT_EQ(KeyGenerationStore(rig->environment->settingsFile).currentGeneration(ns), 1u);
    // The presence key went (it needs no TPM to be deleted) but the device keys stayed.
    EXPECT_EQ(QDir(rig->environment->keyFolder).entryList(QDir::Files).size(), keyFiles.size() - 1);
    const MethodReply capabilities = rig->call(QStringLiteral("capabilities"));
    // The call itself succeeds without a TPM. It reports the lack in its flags, so callers have to
    // read them and not just the kind of the reply.
    ASSERT_TRUE(capabilities.isSuccess());
    EXPECT_EQ(*capabilities.value.find(u"hardware_backed"), MethodValue::boolean(false));
    EXPECT_EQ(*capabilities.value.find(u"supported"), MethodValue::boolean(false));
}

}  // namespace
