/*
 * Checks how LocalDbService derives a device's identity, tenant namespaces and media storage keys
 * from stored settings and the tenant binding record, and what it erases when the device is
 * forgotten or Drive is reset. Each test starts with an open service; bind() writes the binding
 * record and saveSetting() the settings, and the getters are then compared with exact values.
 * Refusals are compared by message through errorOf(). The last two tests replace hooks in
 * dbFeatures, so no registry or Drive account is contacted, and check settings, tables and
 * preferences afterwards.
 */
#include "support/local_db_test_features.h"
#include "local_db_test_fixture.h"

#include "services/local_db/tenant_binding_record_store.h"

#include <QRegularExpression>

using namespace local_db_service_test;

namespace {

// Turns a call's outcome into text, so that one comparison proves both that it threw and with
// which message. Only the caught type and its subclasses become text; any other exception leaves
// the helper and fails the test. A call that succeeds yields the "<no error>" text, which matches
// no expected message.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const HalvyraError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

const QString kNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// The second accepted namespace form beside the UUID: 64 lower-case hex digits. Its toUpper() form
// serves below as an alias that the strict reading refuses.
const QString kHex64 = QString(64, u'a');

class DeviceIdentityTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        openService();
    }
    // Fields the caller leaves out go into the record as none, so a later bind() drops aliases or
    // keys set by an earlier one. The default code carries outer spaces and a slash on purpose:
    // the media key test shows what becomes of both.
    void bind(std::optional<QString> ns, std::optional<QString> aliases = std::nullopt,
              std::optional<QString> keys = std::nullopt, std::optional<QString> code = QStringLiteral(" Clinic/42 "))
    {
        TenantBindingRecord record;
        record.clinicCode = code;
        record.tenantNamespace = ns;
        record.tenantAliases = aliases;
        record.mediaStorageKeys = keys;
        service->tenantBindingRecords().write(record);
    }
};

}  // namespace

TEST_F(DeviceIdentityTest, DeviceIdIsMintedOnceAndKept)
{
    const QString id = service->getDeviceId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}$")).match(id).hasMatch()) << id.toStdString();
    EXPECT_EQ(service->getDeviceId(), id);
    // A stored id of blanks counts as no id: the next read must mint a new one of eight characters
    // instead of returning the blanks.
    service->saveSetting(QStringLiteral("device_id"), QStringLiteral("  "));
    const QString replaced = service->getDeviceId();
    EXPECT_NE(replaced, QStringLiteral("  "));
    EXPECT_EQ(replaced.size(), 8);
}

TEST_F(DeviceIdentityTest, IdentityListsTheRegistryIdFirst)
{
    service->saveSetting(QStringLiteral("device_id"), QStringLiteral("LOCAL001"));
    EXPECT_EQ(service->currentDeviceIdentity().ids(), QStringList{QStringLiteral("LOCAL001")});
    // The padded value must come back trimmed, and the registry id goes ahead of the local one,
    // which also makes it the primary id.
    service->saveSetting(QStringLiteral("registry_device_id"), QStringLiteral(" reg-9 "));
    EXPECT_EQ(service->registryDeviceId(), QStringLiteral("reg-9"));
    const auto both = service->currentDeviceIdentity();
    EXPECT_EQ(both.ids(), (QStringList{QStringLiteral("reg-9"), QStringLiteral("LOCAL001")}));
    EXPECT_EQ(both.primary(), QStringLiteral("reg-9"));
    // When both settings hold the same id the list must have one entry, not the same id twice.
    service->saveSetting(QStringLiteral("registry_device_id"), QStringLiteral("LOCAL001"));
    EXPECT_EQ(service->currentDeviceIdentity().ids(), QStringList{QStringLiteral("LOCAL001")});
}

TEST_F(DeviceIdentityTest, TenantNamespacesComeFromTheBindingThenTheSettings)
{
    EXPECT_EQ(errorOf([&] { service->getDriveTenantNamespaces(); }),
              QStringLiteral("Drive sync requires a canonical local tenant namespace."));
    // Nothing is bound yet, so these settings supply the namespace. They stay stored for the rest
    // of the test, yet the first case below expects kNamespace alone: once a binding exists, the
    // settings value is not mixed in.
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kHex64);
    service->saveSetting(QStringLiteral("local_data_tenant_aliases_v1"), QStringLiteral("[]"));
    EXPECT_EQ(service->getDriveTenantNamespaces(), QStringList{kHex64});

    struct Case {
        QString aliases;
        std::optional<QStringList> expected;  // none: malformed
    };
    // The second case lists kHex64 and then kNamespace itself, and expects kNamespace first and
    // once: the bound namespace leads and its repeat among the aliases is dropped. Upper-case hex,
    // a padded entry, a non-array, a non-string element and broken JSON each make the whole list
    // malformed.
    const Case cases[] = {
        {QString(), QStringList{kNamespace}},
        {QStringLiteral("[\"") + kHex64 + QStringLiteral("\",\"") + kNamespace + QStringLiteral("\"]"),
         QStringList{kNamespace, kHex64}},
        {QStringLiteral("[\"") + kHex64.toUpper() + QStringLiteral("\"]"), std::nullopt},
        {QStringLiteral("[\" ") + kHex64 + QStringLiteral("\"]"), std::nullopt},
        {QStringLiteral("{}"), std::nullopt},
        {QStringLiteral("[1]"), std::nullopt},
        {QStringLiteral("not json"), std::nullopt},
    };
    for (const auto& c : cases) {
        // A null string stands for a record without aliases, which is different from a record
        // holding an unreadable alias text.
        bind(kNamespace, c.aliases.isNull() ? std::nullopt : std::optional<QString>(c.aliases));
        if (c.expected)
            EXPECT_EQ(service->getDriveTenantNamespaces(), *c.expected) << c.aliases.toStdString();
        else
            EXPECT_EQ(errorOf([&] { service->getDriveTenantNamespaces(); }),
                      QStringLiteral("Drive sync tenant aliases are malformed."))
                << c.aliases.toStdString();
    }
    // The lenient decoder takes what it can.
    EXPECT_EQ(LocalDbService::decodeTenantAliases(QStringLiteral("[\" ") + kHex64.toUpper() + QStringLiteral(" \", 3, \"\"]")),
              QStringList{kHex64.toUpper()});
    // Unreadable text and a missing value both decode to an empty list here, while the strict path
    // above throws for unreadable text.
    EXPECT_EQ(LocalDbService::decodeTenantAliases(QStringLiteral("oops")), QStringList());
    EXPECT_EQ(LocalDbService::decodeTenantAliases(std::nullopt), QStringList());
}

TEST_F(DeviceIdentityTest, MediaStorageKeysComeOnlyFromTheBinding)
{
    EXPECT_EQ(errorOf([&] { service->getClinicalMediaStorageKeys(); }),
              QStringLiteral("Clinical media storage authority is unavailable."));
    // Without a key list the key is made from the clinic code: " Clinic/42 " is trimmed and its
    // slash replaced, giving "Clinic_42".
    bind(kNamespace);
    EXPECT_EQ(service->getClinicalMediaStorageKeys(), QStringList{QStringLiteral("Clinic_42")});
    bind(kNamespace, std::nullopt, QStringLiteral("[\"KEY_A\",\"KEY_B\"]"));
    EXPECT_EQ(service->getClinicalMediaStorageKeys(), (QStringList{QStringLiteral("KEY_A"), QStringLiteral("KEY_B")}));
    // Two keys that differ only in letter case make the list malformed; neither of them is kept.
    bind(kNamespace, std::nullopt, QStringLiteral("[\"KEY_A\",\"key_a\"]"));
    EXPECT_EQ(errorOf([&] { service->getClinicalMediaStorageKeys(); }),
              QStringLiteral("Clinical media storage authority is malformed."));

    // No clinic code is passed, so a refused list cannot be covered up by a key made from the
    // code.
    const auto decode = [](const QString& list) { return LocalDbService::decodeClinicalMediaStorageKeys(list, std::nullopt); };
    QStringList many;
    for (int i = 0; i < 65; ++i)
        many.append(QStringLiteral("\"K%1\"").arg(i));
    // The limit is 64 keys. The 65th makes the whole list fail; it is not cut down to the first
    // 64.
    EXPECT_EQ(decode(u'[' + many.mid(0, 64).join(u',') + u']')->size(), 64);
    EXPECT_FALSE(decode(u'[' + many.join(u',') + u']').has_value());
    for (const char* bad : {"[]", "[\"\"]", "[\" K\"]", "[\"UNKNOWN_CLINIC\"]", "[\"a/b\"]", "[1]", "x"})
        EXPECT_FALSE(decode(QString::fromLatin1(bad)).has_value()) << bad;
    EXPECT_FALSE(LocalDbService::decodeClinicalMediaStorageKeys(std::nullopt, QStringLiteral("  ")).has_value());
}

TEST_F(DeviceIdentityTest, ForgettingTheDeviceClearsEverythingEvenWhenTheRegistryFails)
{
    QStringList deletes;
    bool cachesCleared = false;
    {
        auto& h = dbFeatures;
        h.hostedBackendConfigured = [] { return true; };
        // Notes the call before throwing, so the test can prove the registry was asked once, with
        // the trimmed clinic code, although the call failed.
        h.removeHostedRegistryDevice = [&](const QString& code, const QString& device) {
            deletes.append(code + u'/' + device);
            throw StateError(QStringLiteral("network down"));
        };
        h.clearCloudSyncLocalWebCaches = [&] { cachesCleared = true; };
    }
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral(" CODE-1 "));
    service->saveSetting(QStringLiteral("device_id"), QStringLiteral("DEV00001"));
    service->saveSetting(QStringLiteral("device_secret"), QStringLiteral("secret"));
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    service->saveSetting(QStringLiteral("google_drive_refresh_token"), QStringLiteral("r"));
    service->saveSetting(QStringLiteral("registry_account_moved_notice"), QStringLiteral("1"));
    bind(kNamespace, std::nullopt, std::nullopt, QStringLiteral(" CODE-1 "));
    service->database()->execute(QStringLiteral("INSERT INTO authorized_devices VALUES ('a', 'b')"));
    prefs->setString(QStringLiteral("setting_device_secret"), QStringLiteral("old"));
    prefs->setString(QStringLiteral("authorized_devices"), QStringLiteral("[]"));
    prefs->setString(QStringLiteral("setting_google_drive_sync_cursor"), QStringLiteral("c"));

    const auto notice = service->forgetLocalDeviceIdentity();
    // The notice carries the type of the error but not its text: "network down" must not appear in
    // it.
    EXPECT_EQ(notice, QStringLiteral("This device was cleared locally, but the clinic registry could not be told "
                                     "(StateError). An administrator can remove it from the device list."));
    EXPECT_EQ(deletes, QStringList{QStringLiteral("CODE-1/DEV00001")});
    for (const char* key : {"clinic_code", "device_id", "device_secret", "is_admin", "google_drive_refresh_token",
                            "registry_account_moved_notice"})
        EXPECT_EQ(service->getSetting(QString::fromLatin1(key)), std::nullopt) << key;
    EXPECT_FALSE(service->tenantBindingRecords().read().has_value());
    EXPECT_EQ(service->database()->queryValue(QStringLiteral("SELECT count(*) FROM authorized_devices")).toInteger(), 0);
    EXPECT_TRUE(cachesCleared);
    for (const char* key : {"setting_device_secret", "authorized_devices", "setting_google_drive_sync_cursor"})
        EXPECT_FALSE(prefs->contains(QString::fromLatin1(key))) << key;

    // Without the hosted backend the registry is not asked and there is no notice.
    dbFeatures.hostedBackendConfigured = [] { return false; };
    // The first call removed the clinic code, so it is stored again here. With the hook now false,
    // the absence of a notice and of a second delete comes from the backend switch and not from a
    // missing code.
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CODE-1"));
    EXPECT_EQ(service->forgetLocalDeviceIdentity(), std::nullopt);
    EXPECT_EQ(deletes.size(), 1);
}

TEST_F(DeviceIdentityTest, ResettingTheDriveSetUpClearsItsSettings)
{
    // The starting text tells a hook that was not called from one called with an empty email,
    // which is what the reset must report.
    QString reported = QStringLiteral("<none>");
    {
        auto& h = dbFeatures;
        h.updateCurrentDeviceGoogleDriveAccount = [&](const QString& email) {
            reported = email;
            return true;
        };
    }
    service->saveSetting(QStringLiteral("google_drive_account_email"), QStringLiteral("clinic@example.in"));
    service->saveSetting(QStringLiteral("google_drive_full_seed_tenant_namespace_v1"), kNamespace);
    prefs->setString(QStringLiteral("google_drive_mismatch_warning_state_v1"), QStringLiteral("x"));
    prefs->setString(QStringLiteral("setting_google_drive_sync_cursor"), QStringLiteral("y"));
    service->saveSetting(QStringLiteral("device_id"), QStringLiteral("KEEPME01"));
    EXPECT_TRUE(service->resetHumanSetupErrorState());
    EXPECT_EQ(reported, QString());
    EXPECT_EQ(service->getSetting(QStringLiteral("google_drive_account_email")), std::nullopt);
    EXPECT_EQ(service->getSetting(QStringLiteral("google_drive_full_seed_tenant_namespace_v1")), std::nullopt);
    EXPECT_FALSE(prefs->contains(QStringLiteral("google_drive_mismatch_warning_state_v1")));
    EXPECT_FALSE(prefs->contains(QStringLiteral("setting_google_drive_sync_cursor")));
    // Resetting Drive must not touch the device's identity, so the id saved before the reset is
    // still there.
    EXPECT_EQ(service->getSetting(QStringLiteral("device_id")), QStringLiteral("KEEPME01"));
}
