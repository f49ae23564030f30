// The store side of capability receipts and the start-up hooks of the database service: only
// this device's own, correctly signed receipt for the bound tenant is written, with its sync
// event and without the bootstrap's dirty marker; the authorised standing republishes; the
// dental authority resolver reaches every lifecycle built after it and its clear rebuilds one
// without it.

#include "local_db_test_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/clinical_resources/clinical_resource_capability_signer.h"
#include "services/dental/dental_module_authority_resolver.h"
#include "services/local_db/local_db_capability_receipts.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_runtime_hooks.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "support/thrown_message.h"

#include <QCryptographicHash>

using namespace local_db_service_test;

namespace {

// SetUp binds the service to this tenant and to kDevice, and signedReceipt uses both as its
// defaults, so a plain signedReceipt(keys) is always a receipt of this very device.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// Well formed like kTenant, so a key built from it passes the key check and is refused only for
// whose key it is.
const QString kOtherTenant = QStringLiteral("7c1e9a2b-4d3f-4a6e-8b5c-1d2e3f4a5b6c");
const QString kDevice = QStringLiteral("ABCD1234");

// A device key pair held in memory. The private scalar is 32 copies of the seed byte and signing
// is deterministic, so the same seed and message give the same signature in every run.
class SoftwareDeviceKeys final : public ClinicalResourceCapabilityDeviceKeys {
public:
    explicit SoftwareDeviceKeys(char seed) : _scalar(32, seed) {}
    ClinicalResourceCapabilityKeyBundle ensureDevicePublicKeyBundle() override
    {
        const QByteArray spki = P256PublicKey::forScalar(_scalar).spki();
        // The digest beside the key is the lowercase hex SHA-256 of the same SPKI bytes, computed
        // on each call, so the two cannot disagree.
        return {spki, QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex()), 1};
    }
    QByteArray signDeviceMessage(const QByteArray& message) override { return P256Ecdsa::signDeterministic(_scalar, message); }

private:
    QByteArray _scalar;
};

// Adds nothing to its base: the lifecycle test only asks whether the very same object comes back
// out.
class Resolver final : public DentalModuleAuthorityResolver {};

class CapabilityReceiptsTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        // The trust store is shared by the whole process. A key that signing registered in an
        // earlier test would still be trusted here, so it is cleared before and after each test.
        ClinicalResourceCapabilityLocalTrust::shared().clear();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
        // Both settings can be saved only once the service is open. They are what a receipt and
        // its key are held against, so a test that signs for other values gets a refusal.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("device_id"), kDevice);
    }
    void TearDown() override
    {
        ClinicalResourceCapabilityLocalTrust::shared().clear();
        LocalDbFixture::TearDown();
    }
    static QString keyFor(const QString& tenant, const QString& device)
    {
        // The order of the arguments turns round here: tenant first in the tests, device first in
        // the codec. Both are strings, so the compiler would not notice a swap.
        return ClinicalResourceCapabilityCodec::settingKeyFor(device, tenant);
    }
    // A receipt of this device for the tenant, signed by keys (registered as trusted by signing).
    QString signedReceipt(SoftwareDeviceKeys& keys, const QString& tenant = kTenant, const QString& device = kDevice)
    {
        ClinicalResourceCapabilityReceipt r;
        r.tenantNamespace = tenant;
        r.deviceId = device;
        r.keyEpoch = 1;
        r.resourceReaderVersion = 1;
        r.moduleReaderVersions = {{QStringLiteral("dental.core"), 1}};
        r.appVersion = QStringLiteral("0.1.0");
        r.schemaVersion = 39;
        r.publishedAt = clock->now();
        // Fills the signature field until signing. What is encoded is the receipt that sign()
        // returns, not r itself.
        r.signature = ClinicalResourceCapabilitySigner::placeholderSignature();
        DeviceClinicalResourceCapabilitySigner signer(keys, ClinicalResourceCapabilityLocalTrust::shared());
        return ClinicalResourceCapabilityCodec::encode(signer.sign(r));
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {})
    {
        return service->database()->queryValue(sql, args).toInteger();
    }
    qint64 outboxRowsFor(const QString& key)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'setting' AND entity_id = ?1"),
                     {key});
    }
    qint64 dirtyRowsFor(const QString& key)
    {
        // Counts markers under kTenant only, the tenant that SetUp binds.
        return count(QStringLiteral("SELECT COUNT(*) FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                    "entity_type = 'setting' AND entity_id = ?2"),
                     {kTenant, key});
    }
    qint64 settingRows(const QString& key)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = ?1"), {key});
    }

    // The scalar is 32 bytes of 0x21, which is neither zero nor above the order of the P-256 curve
    // (that begins with 0xFF), so it is a valid private key.
    SoftwareDeviceKeys keys{'\x21'};
};

TEST_F(CapabilityReceiptsTest, OwnReceiptIsCommittedWithItsEventAndLeavesNoDirtyMarker)
{
    int updates = 0;
    // The handler counts into a local variable, so the subscription is cancelled before the test
    // returns.
    auto subscription = bus.on(QStringLiteral("shared_setting_updated"), [&](const JsonObject&) { ++updates; });
    const QString key = keyFor(kTenant, kDevice);
    const QString receipt = signedReceipt(keys);

    service->writeCapability(key, receipt);
    pumpBindingEvents();

    EXPECT_EQ(service->readCapability(key), receipt);
    // One outbox row with no dirty marker: the receipt goes out by its own sync event and is not
    // also left for the bootstrap to pick up.
    EXPECT_EQ(outboxRowsFor(key), 1);
    EXPECT_EQ(dirtyRowsFor(key), 0);
    EXPECT_EQ(updates, 1);

    // Every other shared-setting write keeps the marker its trigger records (once the sync-state
    // set-up is over: a set-up still running takes the markers of writes made meanwhile).
    service->waitForSyncStateBootstrap();
    service->saveSetting(QStringLiteral("template_reminder"), QStringLiteral("See you soon"));
    // This also proves that dirtyRowsFor can find a marker, so the 0 for the receipt is not just a
    // query that matches nothing.
    EXPECT_EQ(dirtyRowsFor(QStringLiteral("template_reminder")), 1);
    subscription.cancel();
}

TEST_F(CapabilityReceiptsTest, RefusalsNameTheirCauseAndWriteNothing)
{
    const QString key = keyFor(kTenant, kDevice);
    // The older key form can still be read but no longer written: the cases refuse the write, and
    // the read after the loop is accepted.
    const QString legacyKey = QStringLiteral("clinical_resource_capability_device1");
    const QString receipt = signedReceipt(keys);
    QString tampered = receipt;
    // The new version has the same length and keeps the text well formed, so only the signature
    // can give the change away.
    tampered.replace(QStringLiteral("\"0.1.0\""), QStringLiteral("\"0.1.1\""));
    // If the codec wrote the version in another form, the replacement would find nothing and the
    // "tampered" case would be writing the good receipt.
    ASSERT_NE(tampered, receipt);

    struct Case {
        const char* name;
        std::function<void()> call;
        QString expected;
    };
    // Turns the outcome of a call into one text: "name: message" for an ArgumentError, "state:
    // message" for a StateError, "<accepted>" when nothing is thrown. An exception of another type
    // leaves the lambda and fails the test.
    auto argumentOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const ArgumentError& e) {
            return e.name() + QStringLiteral(": ") + e.message();
        } catch (const StateError& e) {
            return QStringLiteral("state: ") + e.message();
        }
        return QStringLiteral("<accepted>");
    };
    // The order matters: the last case clears the trusted keys, so every case that needs this
    // device's key to be trusted must come before it. The size limit is tried on both sides:
    // 16,385 bytes stop at the length check, 16,384 get past it and fail on the signature.
    const std::vector<Case> cases = {
        {"read of a key that is no capability key", [&] { service->readCapability(QStringLiteral("doctor_profile")); },
         QStringLiteral("key: Invalid capability setting key.")},
        {"write under the legacy key form", [&] { service->writeCapability(legacyKey, receipt); },
         QStringLiteral("key: Invalid capability setting key.")},
        {"receipt of 16,385 bytes", [&] { service->writeCapability(key, QString(16'385, u'a')); },
         QStringLiteral("canonicalValue: Capability receipt exceeds 16 KiB.")},
        {"receipt of exactly 16,384 bytes reaches the signature check",
         [&] { service->writeCapability(key, QString(16'384, u'a')); },
         QStringLiteral("state: Capability receipt writer signature is invalid.")},
        {"key of another device", [&] { service->writeCapability(keyFor(kTenant, QStringLiteral("OTHER999")), receipt); },
         QStringLiteral("state: Capability receipt writer is not authorized.")},
        {"key of another tenant", [&] { service->writeCapability(keyFor(kOtherTenant, kDevice), receipt); },
         QStringLiteral("state: Capability receipt writer is not authorized.")},
        {"tampered receipt", [&] { service->writeCapability(key, tampered); },
         QStringLiteral("state: Capability receipt writer signature is invalid.")},
        {"no trusted key for this device",
         [&] {
             ClinicalResourceCapabilityLocalTrust::shared().clear();
             service->writeCapability(key, receipt);
         },
         QStringLiteral("state: Capability receipt writer is not authorized.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(argumentOf(c.call), c.expected) << c.name;
    EXPECT_EQ(argumentOf([&] { service->readCapability(legacyKey); }), QStringLiteral("<accepted>"));
    // The size, tampering and trust cases were all aimed at this key, so one refused write that
    // still stored something would show here.
    EXPECT_EQ(settingRows(key), 0);
    EXPECT_EQ(outboxRowsFor(key), 0);
}

TEST_F(CapabilityReceiptsTest, OversizedReceiptIsRefusedBeforeTheBindingIsRead)
{
    closeService();
    // A service that was made but not opened has no settings to read a tenant or device from. The
    // error can therefore name canonicalValue only if the length is checked first.
    auto& unopened = makeService();
    try {
        unopened.writeCapability(keyFor(kTenant, kDevice), QString(16'385, u'a'));
        FAIL() << "accepted";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("canonicalValue"));
    }
}

TEST_F(CapabilityReceiptsTest, AuthorisedStandingRepublishesAndIgnoresAFailedPublication)
{
    int published = 0;
    bool fail = false;
    service->configureClinicalResourceCapabilityPublisher([&] {
        // Counted before the throw, so a failed publication counts as an attempt too.
        ++published;
        if (fail)
            throw StateError(QStringLiteral("signing_refused"));
    });
    service->setAuthorized(false);
    EXPECT_EQ(published, 0);
    service->setAuthorized(true);
    EXPECT_EQ(published, 1);
    fail = true;
    // The standing was already true, yet saving it again publishes again: the count goes from 1 to
    // 2 although the publisher throws.
    EXPECT_NO_THROW(service->setAuthorized(true));
    EXPECT_EQ(published, 2);
    // The failed publication did not undo the standing.
    EXPECT_EQ(service->getSetting(QStringLiteral("is_authorized")), QStringLiteral("true"));
}

TEST_F(CapabilityReceiptsTest, ResolverReachesTheNextLifecycleAndItsClearBuildsOneWithout)
{
    QStringList calls;
    // The two callbacks only log their names, so the order of the calls can be compared later on.
    service->configureDentalModuleAuthorityRuntimeRebuilder([&] { calls.append(QStringLiteral("rebuild")); },
                                                            [&] { calls.append(QStringLiteral("clear")); });
    ASSERT_TRUE(service->configureSyncBootstrapIfBound());
    const auto first = service->syncLifecycle().current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->authorityResolver(), nullptr);

    auto resolver = std::make_shared<Resolver>();
    // Setting the resolver is enough to replace the current lifecycle: the test makes no configure
    // call before it finds the new one.
    service->configureDentalModuleAuthorityResolver(resolver);
    const auto withResolver = service->syncLifecycle().current();
    ASSERT_TRUE(withResolver);
    EXPECT_NE(withResolver, first);
    EXPECT_EQ(withResolver->authorityResolver(), resolver);
    // An unforced configuration with the same identity keeps it.
    ASSERT_TRUE(service->configureSyncBootstrapIfBound());
    EXPECT_EQ(service->syncLifecycle().current(), withResolver);

    // Captured while the resolver is in place, to show that clearing the resolver also ends
    // bindings handed out before.
    const auto binding = service->captureReadBinding();
    ASSERT_TRUE(binding);
    const auto preparation = service->dentalModuleAuthorityPreparationGeneration();
    service->clearDentalModuleAuthorityResolver();
    const auto cleared = service->syncLifecycle().current();
    ASSERT_TRUE(cleared);
    EXPECT_NE(cleared, withResolver);
    EXPECT_EQ(cleared->authorityResolver(), nullptr);
    EXPECT_FALSE(service->isReadBindingCurrent(*binding));
    EXPECT_GT(service->dentalModuleAuthorityPreparationGeneration(), preparation);
    // Clearing runs the clear callback alone. The list also shows that setting the resolver
    // earlier called neither callback.
    EXPECT_EQ(calls, QStringList{QStringLiteral("clear")});

    // The apply engine's authority change: cleared, then rebuilt; a failed rebuild is swallowed.
    calls.clear();
    service->runtimeHooks().dentalAuthorityChanged();
    // The parentheses around the list keep its comma from splitting the macro's arguments.
    EXPECT_EQ(calls, (QStringList{QStringLiteral("clear"), QStringLiteral("rebuild")}));
    service->configureDentalModuleAuthorityRuntimeRebuilder([] { throw StateError(QStringLiteral("rebuild_failed")); },
                                                            [] {});
    EXPECT_NO_THROW(service->runtimeHooks().dentalAuthorityChanged());
}

}  // namespace
