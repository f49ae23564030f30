// When and what this device publishes as its capability receipt: over a real clinic store, the
// receipt carries the registry's key epoch and revision as stored, the version with its build
// number, and attempts run one after another so that the second of two finds the first's.

#include "../services/local_db/local_db_test_fixture.h"

#include "app/clinical_resource_capability_publication.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/clinical_resources/clinical_resource_capability_signer.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"

#include <QCryptographicHash>

using namespace local_db_service_test;

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kDevice = QStringLiteral("ABCD1234");

// Signs with a real P-256 key held in memory, so receipts carry genuine signatures. Tests read the
// signature count to tell whether an attempt got as far as signing, and set the refusal flag to
// make signing throw.
class SoftwareDeviceKeys final : public ClinicalResourceCapabilityDeviceKeys {
public:
    ClinicalResourceCapabilityKeyBundle ensureDevicePublicKeyBundle() override
    {
        const QByteArray spki = P256PublicKey::forScalar(_scalar).spki();
        return {spki, QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex()), 1};
    }
    QByteArray signDeviceMessage(const QByteArray& message) override
    {
        // Counted before the refusal check, so a refused request counts as well.
        ++signatures;
        if (refuse)
            throw StateError(QStringLiteral("device_key_refused"));
        return P256Ecdsa::signDeterministic(_scalar, message);
    }
    // Atomic because an attempt hands back its result through get() and may sign on a thread other
    // than the test's.
    std::atomic<int> signatures{0};
    std::atomic<bool> refuse{false};

private:
    // A fixed scalar gives the same public key, and so the same SHA-256 key id, in each test.
    QByteArray _scalar = QByteArray(32, '\x35');
};

class CapabilityPublicationTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        // The local trust is one object for the whole process; clearing it here and in TearDown
        // keeps what one test left there from reaching the next.
        ClinicalResourceCapabilityLocalTrust::shared().clear();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
    }
    void TearDown() override
    {
        // The publication holds a raw pointer to the service, so it has to go before the base
        // fixture tears down.
        publication.reset();
        ClinicalResourceCapabilityLocalTrust::shared().clear();
        LocalDbFixture::TearDown();
    }
    // Kept out of SetUp so that a test can attempt to publish while the device has no tenant yet.
    void bind()
    {
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("device_id"), kDevice);
    }
    // Each call replaces the previous publication, which leaves references from an earlier call
    // dangling.
    ClinicalResourceCapabilityPublication& make(const QString& build = QStringLiteral("27"))
    {
        ClinicalResourceCapabilityPublication::Dependencies deps;
        deps.database = service.get();
        deps.deviceKeys = keys;
        deps.applicationVersion = QStringLiteral("1.4.0");
        deps.buildNumber = build;
        deps.clock = clock;
        publication = std::make_unique<ClinicalResourceCapabilityPublication>(std::move(deps));
        return *publication;
    }
    // Empty both when no receipt is stored and when the stored text does not decode for this
    // device and tenant.
    std::optional<ClinicalResourceCapabilityReceipt> stored()
    {
        const auto text = service->readCapability(ClinicalResourceCapabilityCodec::settingKeyFor(kDevice, kTenant));
        return text ? ClinicalResourceCapabilityCodec::tryDecode(*text, kDevice, kTenant) : std::nullopt;
    }
    // Counts the queued outbox rows for receipts, so a receipt written twice shows as 2 even
    // though it has one settings key.
    qint64 receiptEvents()
    {
        return service->database()
            ->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'setting' AND "
                                        "entity_id LIKE 'clinical_resource_capability_v2_%'"))
            .toInteger();
    }

    std::shared_ptr<SoftwareDeviceKeys> keys = std::make_shared<SoftwareDeviceKeys>();
    std::unique_ptr<ClinicalResourceCapabilityPublication> publication;
};

TEST(CapabilityPublicationRules, VersionTextAndRegistryIntegers)
{
    using P = ClinicalResourceCapabilityPublication;
    EXPECT_EQ(P::applicationVersionText(QStringLiteral("1.4.0"), QStringLiteral("27")), QStringLiteral("1.4.0+27"));
    // The build number is trimmed before it is joined with a plus; a blank one drops the plus too.
    EXPECT_EQ(P::applicationVersionText(QStringLiteral("1.4.0"), QStringLiteral(" 27 ")), QStringLiteral("1.4.0+27"));
    EXPECT_EQ(P::applicationVersionText(QStringLiteral("1.4.0"), QStringLiteral("   ")), QStringLiteral("1.4.0"));
    struct Case {
        std::optional<QString> text;
        std::int64_t fallback;
        std::int64_t expected;
    };
    // Surrounding spaces are accepted, while absent, empty or non-integer text gives the fallback.
    // "1.5" yields 0 and not 1: it is refused whole, not cut down to its integer part.
    for (const Case& c : {Case{QStringLiteral(" 3 "), 1, 3}, Case{QStringLiteral("three"), 1, 1}, Case{std::nullopt, 1, 1},
                          Case{QStringLiteral(""), 0, 0}, Case{QStringLiteral("12"), 0, 12}, Case{QStringLiteral("1.5"), 0, 0}})
        EXPECT_EQ(P::integerSetting(c.text, c.fallback), c.expected) << c.text.value_or(QStringLiteral("<absent>")).toStdString();
}

TEST_F(CapabilityPublicationTest, PublishesWhatTheRegistryStoredAndOnlyOnceWhileCurrent)
{
    bind();
    service->saveSetting(QStringLiteral("registry_key_epoch"), QStringLiteral(" 3 "));
    service->saveSetting(QStringLiteral("registry_authorization_revision"), QStringLiteral("7"));
    auto& p = make();

    // Two attempts back to back: the second waits for the first and finds its receipt current.
    auto first = p.publishClinicalResourceCapability();
    auto second = p.publishClinicalResourceCapability();
    first.get();
    second.get();

    const auto receipt = stored();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->keyEpoch, 3);
    EXPECT_EQ(receipt->authorizationRevision, 7);
    EXPECT_EQ(receipt->appVersion, QStringLiteral("1.4.0+27"));
    EXPECT_EQ(receipt->moduleReaderVersions.size(), 16);
    EXPECT_EQ(receipt->moduleReaderVersions.value(QStringLiteral("dental.finance")), 2);
    // One signature for two attempts shows that the second stopped before signing, not merely
    // before writing.
    EXPECT_EQ(keys->signatures.load(), 1);
    EXPECT_EQ(receiptEvents(), 1);

    // A changed key epoch states something new: signed and written again.
    service->saveSetting(QStringLiteral("registry_key_epoch"), QStringLiteral("three"));
    // The epoch text "three" is no integer, so it reads as the fallback 1. That differs from the 3
    // in the stored receipt, which is therefore no longer current.
    p.publishClinicalResourceCapability().get();
    EXPECT_EQ(stored()->keyEpoch, 1);
    EXPECT_EQ(receiptEvents(), 2);
}

TEST_F(CapabilityPublicationTest, AFailedAttemptReachesItsCallerAndNeverBlocksTheNext)
{
    auto& p = make(QStringLiteral(" "));
    // Without a bound tenant the binding cannot be loaded.
    EXPECT_THROW(p.publishClinicalResourceCapability().get(), StateError);
    // From here on the same publication object is used again, so a failure it remembered would
    // show in the later attempts.
    bind();
    keys->refuse = true;
    EXPECT_THROW(p.publishClinicalResourceCapability().get(), StateError);
    // The refused signature left nothing behind, not even an unsigned receipt.
    EXPECT_FALSE(stored());
    keys->refuse = false;
    p.publishClinicalResourceCapability().get();
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->appVersion, QStringLiteral("1.4.0"));
}

TEST_F(CapabilityPublicationTest, TheAuthorisedStandingPublishesThroughTheInstalledHook)
{
    bind();
    auto& p = make();
    // Waiting with get() inside the hook lets the test look for the receipt as soon as
    // setAuthorized returns.
    service->configureClinicalResourceCapabilityPublisher([&p] { p.publishClinicalResourceCapability().get(); });
    service->setAuthorized(false);
    EXPECT_FALSE(stored());
    service->setAuthorized(true);
    EXPECT_TRUE(stored());
    // The hook refers to the publication, which TearDown destroys while the service still exists,
    // so it is emptied first.
    service->configureClinicalResourceCapabilityPublisher({});
}

}  // namespace
