// The serialised secure storage, the device proof secret and the installation identity.
#include "device_keys_test_support.h"

#include "runtime/state_error.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/security/device_installation_identity_unavailable.h"
#include "services/security/device_proof_unavailable.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/secure_device_installation_identity.h"
#include "services/security/secure_device_proof_store.h"
#include "support/thrown_message.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace devicekeytest;

// A store that records the order of its operations and can fail one kind of call.
class RecordingStorage final : public SecureStorage {
public:
    // Logged before the call is passed on, so the log shows the order in which calls reach the
    // store.
    std::optional<SecureBuffer> read(const QString& key) override
    {
        log.append(QStringLiteral("read ") + key);
        return inner.read(key);
    }
    // The entry is logged before the failure switch is checked, so a refused write still appears
    // in the log while the inner store keeps its old value.
    void write(const QString& key, QByteArrayView value) override
    {
        log.append(QStringLiteral("write ") + key);
        if (failWrites)
            throw StateError(QStringLiteral("secure_storage_write_failed"));
        inner.write(key, value);
    }
    // Removal, lookup and the bulk read are passed straight through and leave no log entry.
    void remove(const QString& key) override { inner.remove(key); }
    bool contains(const QString& key) override { return inner.contains(key); }
    std::map<QString, SecureBuffer> readAll() override { return inner.readAll(); }

    InMemorySecureStorage inner;
    QStringList log;
    // Affects writes only; reads keep working while it is set.
    bool failWrites = false;
};

TEST(SerializedSecureStorage, CallsRunInCallOrderAndAFailureStaysWithItsCaller)
{
    auto store = std::make_shared<RecordingStorage>();
    // Two wrappers share one store, and the calls below alternate between them, so the expected
    // order has to hold across wrappers and not just within one.
    SerializedSecureStorage first(store);
    SerializedSecureStorage second(store);
    EXPECT_FALSE(first.read(QStringLiteral("tessaro.k")));
    // The accented letter takes the value beyond ASCII, so the conversion from text to the store's
    // bytes and back is exercised as well.
    second.write(QStringLiteral("tessaro.k"), QStringLiteral("v\u00e9"));
    EXPECT_EQ(first.read(QStringLiteral("tessaro.k")), QStringLiteral("v\u00e9"));
    store->failWrites = true;
    // The store's own exception has to reach the caller that made the write, with its type and
    // message intact.
    EXPECT_EQ(thrownMessage<StateError>([&] { second.write(QStringLiteral("tessaro.k"), QStringLiteral("w")); }),
              QStringLiteral("secure_storage_write_failed"));
    // The failed write must neither block the other wrapper nor change the value stored earlier.
    EXPECT_EQ(first.read(QStringLiteral("tessaro.k")), QStringLiteral("v\u00e9"));
    // Five calls, five entries: the second write is the one that was refused.
    EXPECT_EQ(store->log, (QStringList{"read tessaro.k", "write tessaro.k", "read tessaro.k", "write tessaro.k",
                                       "read tessaro.k"}));
    EXPECT_EQ(first.readAll().at(QStringLiteral("tessaro.k")), QStringLiteral("v\u00e9"));
}

// Operations from many threads never overlap at the store, the settings store's among them.
TEST(SerializedSecureStorage, OperationsOfManyThreadsNeverOverlap)
{
    class OverlapProbe final : public SecureStorage {
    public:
        std::optional<SecureBuffer> read(const QString&) override { enter(); return std::nullopt; }
        void write(const QString&, QByteArrayView) override { enter(); }
        void remove(const QString&) override { enter(); }
        // Not counted as an operation: it does not call enter, so the probe would not notice an
        // overlap here.
        bool contains(const QString&) override { return false; }
        std::map<QString, SecureBuffer> readAll() override { enter(); return {}; }
        // Detects two threads inside the store at once. The exchange sets the flag and returns its
        // previous value: if one thread is still inside when another arrives, the second gets true
        // and marks the overlap.
        void enter()
        {
            if (inside.exchange(true))
                overlapped = true;
            // Giving up the processor while the flag is set widens the window in which a second
            // thread could enter.
            std::this_thread::yield();
            inside = false;
        }
        std::atomic<bool> inside{false};
        // Never reset, so a single overlap in any round is still visible after the threads have
        // finished.
        std::atomic<bool> overlapped{false};
    };
    auto probe = std::make_shared<OverlapProbe>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([probe] {
            // Each thread builds its own wrapper around the shared probe, so exclusion has to work
            // between separate wrapper objects.
            SerializedSecureStorage s(probe);
            for (int i = 0; i < 200; ++i) {
                s.write(QStringLiteral("tessaro.x"), QStringLiteral("y"));
                (void)s.read(QStringLiteral("tessaro.x"));
            }
        });
    // Four more threads reach the same probe through the settings store while the first four are
    // running.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([probe] {
            SecureSettingStorage settings{SerializedSecureStorage(probe)};
            for (int i = 0; i < 200; ++i) {
                EXPECT_TRUE(settings.writeValue(QStringLiteral("clinic_code"), "C1"));
                (void)settings.readSecret(QStringLiteral("clinic_code"));
                // An empty value must be accepted as well, and whatever store call it leads to is
                // subject to the same exclusion.
                EXPECT_TRUE(settings.writeValue(QStringLiteral("clinic_code"), {}));
            }
        });
    // Every thread must be joined before the result is read, and a std::thread destroyed while
    // still joinable would end the program.
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(probe->overlapped);
}

TEST(SecureDeviceProofStore, CreatesOneSecretAndAnswersCopiesFromMemory)
{
    auto store = std::make_shared<InMemorySecureStorage>();
    SecureDeviceProofStore proof(SerializedSecureStorage(store), crypto());
    SecureBuffer first = proof.getOrCreateSecret();
    EXPECT_EQ(first.size(), 32u);
    const std::optional<SecureBuffer> stored = store->read(SecureDeviceProofStore::kStorageKey);
    ASSERT_TRUE(stored);
    // The secret is stored as text: 32 bytes are 256 bits, which take 43 base64url characters of 6
    // bits each without padding.
    EXPECT_EQ(stored->size(), 43u);
    // Counted after the test's own read, so any further store access by the second request would
    // show.
    const int calls = store->callCount();
    first.data()[0] ^= 0xFF;  // the caller's copy only
    const SecureBuffer second = proof.getOrCreateSecret();
    EXPECT_EQ(store->callCount(), calls);
    // The second answer must not carry the flipped byte, which proves that the first buffer did
    // not share memory with the secret kept inside.
    EXPECT_FALSE(second.constantTimeEquals(first.view()));
    // Another instance reads the same secret.
    SecureDeviceProofStore other(SerializedSecureStorage(store), crypto());
    // This instance has nothing in memory yet, so a match shows that the stored text decodes to
    // the same secret.
    EXPECT_TRUE(other.getOrCreateSecret().constantTimeEquals(second.view()));
}

TEST(SecureDeviceProofStore, CorruptOrLostSecretsAreUnavailableOnEveryCall)
{
    const QString good = ProtocolV2Framing::base64UrlNoPadding(QByteArray(32, '\x07'));
    // The valid text has 43 characters. The variants add a character, add padding, or encode 31
    // bytes, which gives only 42 characters.
    for (const QString& text : {good + QLatin1Char('A'), good + QLatin1Char('='),
                                ProtocolV2Framing::base64UrlNoPadding(QByteArray(31, '\x07'))}) {
        auto store = std::make_shared<InMemorySecureStorage>();
        store->write(SecureDeviceProofStore::kStorageKey, text.toUtf8());
        SecureDeviceProofStore proof(SerializedSecureStorage(store), crypto());
        // The second call guards against a failure on the first one being followed by a newly made
        // secret.
        for (int call = 0; call < 2; ++call)
            EXPECT_THROW(proof.getOrCreateSecret(), DeviceProofUnavailable) << text.toStdString();
        // The unreadable text must stay in place: overwriting it would silently replace the
        // device's secret.
        EXPECT_EQ(store->read(SecureDeviceProofStore::kStorageKey)->toByteArray(), text.toUtf8());
    }
    // A store that drops writes never yields a secret nobody kept.
    auto lossy = std::make_shared<InMemorySecureStorage>();
    lossy->setDropWrites(true);
    SecureDeviceProofStore proof(SerializedSecureStorage(lossy), crypto());
    EXPECT_THROW(proof.getOrCreateSecret(), DeviceProofUnavailable);
    lossy->setDropWrites(false);
    EXPECT_EQ(proof.getOrCreateSecret().size(), 32u);  // the failed load was forgotten
}

TEST(SecureDeviceInstallationIdentity, CreatesAVersion4IdentityOnceAndRefusesMalformedRecords)
{
    auto store = std::make_shared<InMemorySecureStorage>();
    SecureDeviceInstallationIdentity identity(SerializedSecureStorage(store), crypto());
    const DeviceInstallationIdentityRecord record = identity.getOrCreate();
    // Lowercase hex in groups of 8, 4, 4, 4 and 12, with the version and variant digits fixed.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(record.installationId)
                    .hasMatch());
    EXPECT_TRUE(record.windowsPresenceCredentialName.startsWith(u"tessaro.v2.presence."));
    // The prefix has 20 characters, and the 43 after it are the length of 32 bytes in unpadded
    // base64url.
    EXPECT_EQ(record.windowsPresenceCredentialName.size(), 20 + 43);
    // The stored record is compared byte for byte, so member order and the absence of spaces are
    // part of the format.
    EXPECT_EQ(store->read(SecureDeviceInstallationIdentity::kStorageKey)->toByteArray(),
              QStringLiteral("{\"installation_id\":\"%1\",\"windows_presence_credential_name\":\"%2\"}")
                  .arg(record.installationId, record.windowsPresenceCredentialName)
                  .toUtf8());
    // A new instance over the same store must return the recorded identity instead of drawing
    // another.
    SecureDeviceInstallationIdentity again(SerializedSecureStorage(store), crypto());
    EXPECT_EQ(again.getOrCreate().installationId, record.installationId);

    // Many draws: the version digit is 4 and the variant digit 8, 9, a or b.
    for (int i = 0; i < 32; ++i) {
        // Each round needs an empty store, otherwise it would read back the first identity instead
        // of drawing a new one.
        auto s = std::make_shared<InMemorySecureStorage>();
        const QString id = SecureDeviceInstallationIdentity(SerializedSecureStorage(s), crypto()).getOrCreate().installationId;
        // With hyphens counted, the third group starts at index 14 (8 + 1 + 4 + 1) and the fourth
        // at 19. Random digits would satisfy both checks once in 64 draws, so a single draw would
        // prove little.
        EXPECT_EQ(id[14], u'4');
        EXPECT_TRUE(QStringLiteral("89ab").contains(id[19])) << id.toStdString();
    }

    const QString name = QStringLiteral("tessaro.v2.presence.") + ProtocolV2Framing::base64UrlNoPadding(QByteArray(32, 'n'));
    const QString id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The extra text goes in just before the closing brace, so a further member can be added to an
    // otherwise valid record.
    const auto text = [](const QString& i, const QString& n, const QString& extra = QString()) {
        return QStringLiteral("{\"installation_id\":\"%1\",\"windows_presence_credential_name\":\"%2\"%3}").arg(i, n, extra);
    };
    // The unchanged record is accepted first, which ties each altered record's refusal below to
    // its one alteration.
    EXPECT_EQ(SecureDeviceInstallationIdentity::decode(text(id, name)).installationId, id);
    // In order: a third member, an uppercase id, a name one character short, version digit 1 in
    // place of 4, and text that is not JSON.
    const QString refused[] = {
        text(id, name, QStringLiteral(",\"third\":\"x\"")),
        text(id.toUpper(), name),
        text(id, name.left(name.size() - 1)),
        text(QStringLiteral("0f8fad5b-d9cb-169f-a165-70867728950e"), name),
        QStringLiteral("not json"),
    };
    for (const QString& r : refused) {
        auto s = std::make_shared<InMemorySecureStorage>();
        s->write(SecureDeviceInstallationIdentity::kStorageKey, r.toUtf8());
        SecureDeviceInstallationIdentity broken(SerializedSecureStorage(s), crypto());
        // A malformed record must raise an error and not be treated as absent, since creating a
        // new record would change the installation's identity.
        EXPECT_THROW(broken.getOrCreate(), DeviceInstallationIdentityUnavailable) << r.toStdString();
    }
    // A store that cannot be reached is reported with the same exception as a malformed record, so
    // callers have one type to handle.
    auto unavailable = std::make_shared<InMemorySecureStorage>();
    unavailable->setUnavailable(true);
    EXPECT_THROW(SecureDeviceInstallationIdentity(SerializedSecureStorage(unavailable), crypto()).getOrCreate(),
                 DeviceInstallationIdentityUnavailable);
}

}  // namespace
