// Device keys on a machine without a TPM: software keys sealed in secure storage,
// capabilities that say so, no presence (a PIN without a hardware lockout would guard
// nothing), and a secure storage failure that is never taken for missing keys.
#include "device_keys_rig.h"
#include "openssl_check.h"

#include "crypto_error.h"
#include "device_key_operations.h"
#include "device_key_store.h"
#include "installation_identity_store.h"

#include <QDir>
#include <gtest/gtest.h>

namespace {

using namespace devicekeys;

// The two layers answer differently on purpose: the key store supports software keys, while the
// channel reports no support because presence signing is unavailable.
TEST(SoftwareCustody, CapabilitiesReportSoftwareKeysAndNoPresence)
{
    DeviceKeysRig rig(TpmTarget::none());
    const DeviceCapabilityReport keys = DeviceKeyStore(rig.environment).capabilities();
    EXPECT_TRUE(keys.supported);
    EXPECT_FALSE(keys.hardwareBacked);
    EXPECT_EQ(keys.failureReason, QStringLiteral("CNG uses a verified non-exportable software key provider"));
    EXPECT_TRUE(rig.storage->readAll().empty());  // the check's throwaway key is gone

    const MethodReply reply = rig.call(QStringLiteral("capabilities"));
    ASSERT_TRUE(reply.isSuccess());
    EXPECT_EQ(*reply.value.find(u"supported"), MethodValue::boolean(false));
    EXPECT_EQ(*reply.value.find(u"hardware_backed"), MethodValue::boolean(false));
    EXPECT_EQ(mapText(reply, "failure_reason"), QStringLiteral("Windows Hello signing is unavailable on this device"));

    // With secure storage down, a software key has nowhere to be kept, so the store itself now
    // reports no support.
    rig.storage->setUnavailable(true);
    const DeviceCapabilityReport none = DeviceKeyStore(rig.environment).capabilities();
    EXPECT_FALSE(none.supported);
    EXPECT_EQ(none.failureReason, QStringLiteral("No supported Windows CNG provider is available"));
}

TEST(SoftwareCustody, KeysAreSealedInSecureStorageAndWork)
{
    DeviceKeysRig rig(TpmTarget::none());
    // The bundle needs the presence key, which needs a TPM.
    const MethodReply bundle = rig.call(QStringLiteral("ensureKeyBundle"));
    // The call fails at the presence key, after the signing and agreement keys were made; the two
    // entries counted below are those keys, left in place.
    ASSERT_TRUE(bundle.isError());
    EXPECT_EQ(bundle.errorCode, QStringLiteral("device_crypto_unavailable"));
    EXPECT_EQ(bundle.errorMessage.value_or(QString()), QStringLiteral("Windows Hello is not supported"));

    // Reads the namespace from the settings file that the channel uses. Key names are derived from
    // it, so finding signingName among the entries shows that both sides work with the same
    // identity.
    const QString ns = InstallationIdentityStore(rig.environment->settingsFile).installationNamespace();
    const auto entries = rig.storage->readAll();
    ASSERT_EQ(entries.size(), 2u);
    const QString signingName = DeviceKeyStore::keyName(ns, DeviceKeyStore::Role::signing);
    ASSERT_TRUE(entries.count(signingName));
    EXPECT_TRUE(entries.at(signingName).view().startsWith("ECDSA_P256:"));
    // Without a TPM the sealed keys live in secure storage, and the key folder must hold no files.
    EXPECT_TRUE(QDir(rig.environment->keyFolder).entryList(QDir::Files).isEmpty());

    // The channel refused the bundle, so the public keys are fetched from the store directly. They
    // belong to the same stored keys that the channel signs and derives with below.
    const DeviceKeyBundle keys = DeviceKeyStore(rig.environment).ensureKeyBundle(ns);
    const MethodReply signature = rig.call(QStringLiteral("signDeviceMessage"), args({{"framed_message", bytes("hello")}}));
    ASSERT_TRUE(signature.isSuccess());
    EXPECT_TRUE(opensslcheck::verifyEcdsa(keys.signingSpkiDer, "hello", signature.value.byteArray()));
    EXPECT_TRUE(opensslcheck::isLowS(signature.value.byteArray()));
    const opensslcheck::Pkey peer = opensslcheck::newP256Key();
    const MethodReply secret = rig.call(QStringLiteral("deriveStaticSharedSecret"),
                                        args({{"peer_spki_der", bytes(opensslcheck::spkiOf(peer.get()))}}));
    ASSERT_TRUE(secret.isSuccess());
    // Both sides of an ECDH exchange reach the same secret: the device from its private and the
    // peer's public key, the peer from the reverse.
    EXPECT_EQ(secret.value.byteArray(), opensslcheck::derive(peer.get(), keys.keyAgreementSpkiDer));
    const MethodReply ephemeral = rig.call(QStringLiteral("deriveEphemeralSharedSecret"),
                                           args({{"recipient_spki_der", bytes(opensslcheck::spkiOf(peer.get()))}}));
    ASSERT_TRUE(ephemeral.isSuccess());
    // The ephemeral private key is not in the reply's checked fields; the peer needs just the
    // returned public half to reach the same secret.
    EXPECT_EQ(mapBytes(ephemeral, "shared_secret"), opensslcheck::derive(peer.get(), mapBytes(ephemeral, "ephemeral_spki_der")));

    // Destroying the bundle without a TPM: the presence key never existed.
    const MethodReply destroyed = rig.call(QStringLiteral("destroyKeyBundleAfterConfirmedRevocation"));
    ASSERT_TRUE(destroyed.isSuccess());
    EXPECT_TRUE(rig.storage->readAll().empty());
    // Destroying the keys moved the counter from 1 to 2, so the new bundle cannot be mistaken for
    // the destroyed one.
    EXPECT_EQ(DeviceKeyStore(rig.environment).ensureKeyBundle(ns).keyGeneration, 2u);
}

TEST(SoftwareCustody, FailingSecureStorageIsAnErrorNotMissingKeys)
{
    DeviceKeysRig rig(TpmTarget::none());
    const QString ns = InstallationIdentityStore(rig.environment->settingsFile).installationNamespace();
    // The keys must exist before storage fails; otherwise an error could not be told from keys
    // that were never made.
    const DeviceKeyBundle before = DeviceKeyStore(rig.environment).ensureKeyBundle(ns);
    rig.storage->setUnavailable(true);
    try {
        DeviceKeyStore(rig.environment).ensureKeyBundle(ns);
        FAIL() << "the bundle was answered without its keys";
    } catch (const CryptoError& e) {
        // This message differs from "persisted CNG key was not found", which stands for a key that
        // is really absent. Confusing the two would lead to new keys being made over existing
        // ones.
        EXPECT_STREQ(e.what(), "NCryptOpenKey failed");
    }
    // Destruction must report the failure too, since success here would claim that keys still in
    // storage were gone.
    EXPECT_THROW(DeviceKeyStore(rig.environment).destroyKeys(ns), CryptoError);
    rig.storage->setUnavailable(false);
    const DeviceKeyBundle after = DeviceKeyStore(rig.environment).ensureKeyBundle(ns);
    // The same signing key and generation 1 show that neither failed attempt replaced a key or
    // advanced the counter.
    EXPECT_EQ(after.signingSpkiDer, before.signingSpkiDer);
    EXPECT_EQ(after.keyGeneration, 1u);
}

TEST(SoftwareCustody, StoredKeyOfTheWrongRoleIsRefused)
{
    DeviceKeysRig rig(TpmTarget::none());
    const QString ns = InstallationIdentityStore(rig.environment->settingsFile).installationNamespace();
    DeviceKeyStore(rig.environment).ensureKeyBundle(ns);
    // The agreement key's sealed value moved under the signing name.
    const auto entries = rig.storage->readAll();
    // The value is intact and can be opened, but it holds an agreement key. The role therefore has
    // to be checked on the key itself, not inferred from the name it is stored under.
    rig.storage->write(DeviceKeyStore::keyName(ns, DeviceKeyStore::Role::signing),
                       entries.at(DeviceKeyStore::keyName(ns, DeviceKeyStore::Role::agreement)).view());
    try {
        DeviceKeyStore(rig.environment).ensureKeyBundle(ns);
        FAIL();
    } catch (const CryptoError& e) {
        EXPECT_STREQ(e.what(), "CNG public key does not match its P-256 role");
    }
    EXPECT_THROW(DeviceKeyStore(rig.environment).ensureKeyBundle(ns.toUpper()), CryptoError);
}

// If (r, s) is a valid signature, so is (r, n - s). Normalising keeps the smaller s, so that each
// signature has one accepted form.
TEST(LowSNormalisation, KeepsHalfOrderAndFoldsAboveIt)
{
    const QByteArray r = QByteArray(31, '\0') + '\x01';
    // The order n is odd, so half is (n - 1) / 2. Then n - (half + 1) = half, which is why
    // halfPlusOne folds exactly onto half, and n - (n - 1) = 1 gives the last case.
    const QByteArray half = QByteArray::fromHex("7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8");
    const QByteArray halfPlusOne = QByteArray::fromHex("7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A9");
    const QByteArray order = QByteArray::fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    const QByteArray nMinusOne = QByteArray::fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550");
    EXPECT_EQ(DeviceKeyOperations::normalizeLowS(r + half), r + half);
    EXPECT_EQ(DeviceKeyOperations::normalizeLowS(r + halfPlusOne), r + half);
    EXPECT_EQ(DeviceKeyOperations::normalizeLowS(r + nMinusOne), r + QByteArray(31, '\0') + '\x01');
    struct Case {
        QByteArray signature;
        const char* message;
    };
    // Both scalars must lie between 1 and n - 1. The cases are r = 0, r = n, s = 0, s = n, and a
    // signature of 63 bytes, which fails on its length.
    const Case refused[] = {
        {QByteArray(32, '\0') + half, "ECDSA scalar is outside the P-256 range"},
        {order + half, "ECDSA scalar is outside the P-256 range"},
        {r + QByteArray(32, '\0'), "ECDSA scalar is outside the P-256 range"},
        {r + order, "ECDSA scalar is outside the P-256 range"},
        {r + half.left(31), "ECDSA signature is not raw P-256"},
    };
    for (const Case& c : refused) {
        try {
            DeviceKeyOperations::normalizeLowS(c.signature);
            ADD_FAILURE() << c.message;
        } catch (const CryptoError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// No key bundle is created in this test. The size errors appear all the same, so input is checked
// before a key is looked up.
TEST(DeviceKeyOperations, BoundsOfMessagesAndDigests)
{
    DeviceKeysRig rig(TpmTarget::none());
    DeviceKeyOperations operations(rig.environment);
    const QString ns = InstallationIdentityStore(rig.environment->settingsFile).installationNamespace();
    const auto message = [&](const auto& f) {
        try {
            f();
        } catch (const CryptoError& e) {
            return std::string(e.what());
        }
        return std::string("signed");
    };
    EXPECT_EQ(message([&] { operations.signDeviceMessage(ns, QByteArray()); }), "device signing input has an invalid size");
    // 1048577 is 1024 × 1024 + 1, one byte over 1 MiB.
    EXPECT_EQ(message([&] { operations.signDeviceMessage(ns, QByteArray(1048577, 'x')); }),
              "device signing input has an invalid size");
    EXPECT_EQ(message([&] { operations.signDigest(ns, QByteArray(31, 'd')); }), "device signing digest is not SHA-256");
    EXPECT_EQ(message([&] { operations.signDigest(ns, QByteArray(33, 'd')); }), "device signing digest is not SHA-256");
    // A digest of 32 bytes passes the size check and gets as far as the missing key, which also
    // shows that signing does not create one.
    EXPECT_EQ(message([&] { operations.signDigest(ns, QByteArray(32, 'd')); }), "persisted CNG key was not found");
}

}  // namespace
