/*
 * Checks how a registry credential is put together from two stored parts, the device binding and
 * the proof secret, and with which message it is refused when a part is absent, foreign, malformed
 * or unreadable. Each case builds its own installation, whose stores all sit on one in-memory
 * store, so text written raw under the binding's key is what the credential read then finds. A
 * bind has to come before a successful read, because the device id comes from the binding. The
 * last test works on the binding alone, through bind, release and storage failures.
 */
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/secure_device_installation_identity.h"
#include "services/security/secure_device_proof_store.h"
#include "services/security/serialized_secure_storage.h"
#include "support/in_memory_secure_storage.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
const QString kDevice = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString kOtherDevice = QStringLiteral("44444444-4444-4444-8444-444444444444");
// Taken from the store's own constant, so the raw reads and writes in these tests reach the entry
// the binding store uses.
const QString kBindingKey = QLatin1String(SecureRegistryDeviceBindingStore::StorageKey);

// One installation's secure store and the stores the credential is made of.
struct Installation {
    // Members are initialised in declaration order, and each one here is used by those below it,
    // so the order has to stay.
    const PointyCastleProtocolV2Crypto crypto;
    std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<SerializedSecureStorage> storage = std::make_shared<SerializedSecureStorage>(store);
    // The identity and the proof each get a wrapper of their own, while the bindings use the
    // shared one. All of them end at the same underlying store, so they see the same data.
    std::shared_ptr<SecureDeviceInstallationIdentity> identity =
        std::make_shared<SecureDeviceInstallationIdentity>(SerializedSecureStorage(store), crypto);
    std::shared_ptr<SecureDeviceProofStore> proof = std::make_shared<SecureDeviceProofStore>(SerializedSecureStorage(store), crypto);
    std::shared_ptr<SecureRegistryDeviceBindingStore> bindings = std::make_shared<SecureRegistryDeviceBindingStore>(storage);
    SecureRegistryCredentialStore credentials{identity, bindings, proof};

    // Creates the identity on first use, so calling this also writes to the store. Later calls
    // give the same id.
    QString installationId() { return identity->getOrCreate().installationId; }
    QString credentialFailure() { return thrownMessage<RegistryCredentialUnavailable>([&] { credentials.read(); }); }
    // Takes the call as a function because bind and release both report failure with this
    // exception type.
    QString bindingFailure(const std::function<void()>& call) { return thrownMessage<RegistryDeviceBindingUnavailable>(call); }
};
}  // namespace

TEST(SecureRegistryCredentialStore, TheBoundDeviceAndTheProofSecretMakeTheCredential)
{
    Installation i;
    EXPECT_EQ(i.credentialFailure(), QStringLiteral("RegistryCredentialUnavailable"));  // never enrolled: no reason
    i.bindings->bind({i.installationId(), kDevice});
    const RegistryDeviceCredential credential = i.credentials.read();
    EXPECT_EQ(credential.deviceId, kDevice);
    EXPECT_TRUE(SecureRegistryCredentialStore::isDeviceSecret(credential.deviceSecret.view()));
    // The secret is the proof secret's text: the same on every read, and in the proof's own key.
    EXPECT_EQ(credential.deviceSecretText(), i.credentials.read().deviceSecretText());
    EXPECT_EQ(i.storage->read(SecureDeviceProofStore::kStorageKey), credential.deviceSecretText());
    // Compared as exact text, so a change in key order or spacing fails here as well as a wrong
    // value.
    EXPECT_EQ(i.storage->read(kBindingKey),
              QStringLiteral(R"({"installation_id":")") + i.installationId() + QStringLiteral(R"(","device_id":")") + kDevice
                  + QStringLiteral(R"("})"));
}

TEST(SecureRegistryCredentialStore, ForeignMalformedAndUnreadableCredentialsAreRefused)
{
    {
        // A binding copied from another installation's store.
        Installation i;
        // Called for its effect only: this installation has an identity of its own before the
        // foreign binding is planted.
        i.installationId();
        // Both ids are well formed, so the text parses and only the installation id is wrong. That
        // gives the mismatch message and not the malformed one.
        i.storage->write(kBindingKey, QStringLiteral(R"({"installation_id":"55555555-5555-4555-8555-555555555555","device_id":")")
                                          + kDevice + QStringLiteral(R"("})"));
        EXPECT_EQ(i.credentialFailure(), QStringLiteral("installation_identity_mismatch"));
    }
    // Three ways to be malformed: valid JSON whose values are not proper ids, text that is not
    // JSON, and a good device id without its installation id.
    for (const char* stored : {R"({"installation_id":"x","device_id":"y"})", "not json", R"({"device_id":"33333333-3333-4333-8333-333333333333"})"}) {
        Installation i;
        i.storage->write(kBindingKey, QString::fromLatin1(stored));
        EXPECT_EQ(i.credentialFailure(), QStringLiteral("malformed")) << stored;
        EXPECT_EQ(i.storage->read(kBindingKey), QString::fromLatin1(stored));  // left as it is
    }
    {
        Installation i;
        i.bindings->bind({i.installationId(), kDevice});
        // Set on the underlying store, so it reaches every wrapper. The binding is intact, and the
        // message has to tell an unreadable store from a device that never enrolled, which gives
        // no reason.
        i.store->setUnavailable(true);
        EXPECT_EQ(i.credentialFailure(), QStringLiteral("storage"));
    }
}

TEST(SecureRegistryDeviceBindingStore, BindsOnceReleasesAndConfirms)
{
    Installation i;
    const RegistryDeviceBinding binding{i.installationId(), kDevice};
    i.bindings->bind(binding);
    i.bindings->bind(binding);  // the same registration again: nothing changes
    // Same installation but another device. The refusal must also leave the first binding in
    // place, which the read after it confirms.
    EXPECT_EQ(i.bindingFailure([&] { i.bindings->bind({binding.installationId, kOtherDevice}); }),
              QStringLiteral("device_replaced"));
    EXPECT_EQ(i.bindings->read(), binding);

    i.bindings->release();
    EXPECT_FALSE(i.bindings->read().has_value());
    i.bindings->bind({binding.installationId, kOtherDevice});  // released: a new registration may bind
    EXPECT_EQ(i.bindings->read()->deviceId, kOtherDevice);

    // A store that drops writes: the bind is not confirmed; a store that fails: the release is not either.
    i.bindings->release();
    i.store->setDropWrites(true);
    EXPECT_EQ(i.bindingFailure([&] { i.bindings->bind(binding); }), QStringLiteral("storage"));
    i.store->setDropWrites(false);
    // With writes working again there is still no binding, so the failed bind left nothing behind.
    EXPECT_FALSE(i.bindings->read().has_value());
    // Bound again so that the failing release below has something to remove.
    i.bindings->bind(binding);
    i.store->setUnavailable(true);
    EXPECT_EQ(i.bindingFailure([&] { i.bindings->release(); }), QStringLiteral("storage"));
    i.store->setUnavailable(false);
    // The failed release took nothing away: the whole binding is readable once the store is back.
    EXPECT_EQ(i.bindings->read(), binding);
}
