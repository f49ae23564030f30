/*
 * Tests how the local database service stores, reads and removes settings, where the key decides
 * whether a value lives in secure storage, in a device-local row or in a shared row that is also
 * committed to the sync outbox. The fixture opens the service on the clinic schema, plants rows
 * with direct SQL and collects the update events for shared settings. Tests act through the
 * service, then look at the table, the outbox, the secure store and the old preferences
 * separately, so a value that lands in the wrong place is noticed. Event deliveries are queued, so
 * the event loop has to run before they are counted.
 */
#include "support/local_db_test_features.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "local_db_test_fixture.h"
#include "services/sync/sync_payload_dependencies.h"

#include "models/doctor_profile.h"
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_settings_store.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/secure_setting_persistence_exception.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/local_db/tenant_binding_record_store.h"

using namespace local_db_service_test;

namespace {

// Runs f and returns the message of the application error it throws. The marker text for a normal
// return equals none of the expected messages, so a call that wrongly succeeds fails the
// comparison. Exceptions of other types pass through and fail the test.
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

// Adds the clinic's sync tables to the common fixture, along with helpers that bypass the service
// when planting or inspecting state.
class SettingsStoreTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        // The clinic schema with its sync tables: shared settings go through the commit path.
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        // The rows below go through service->database(), so the service must be open before they
        // are planted.
        openService();
        dbFeatures.forgetAdmissionAuthority = [this] { ++rosterForgets; };
        // Planted with SQL rather than saveSetting, so that each test starts with no outbox entry
        // and no count in rosterForgets.
        putRow(QStringLiteral("local_data_tenant_namespace"), kNamespace);
        putRow(QStringLiteral("device_id"), QStringLiteral("ABCD1234"));
        updates = std::make_shared<QStringList>();
        // The handler captures a copy of the shared pointer instead of this, so the list stays
        // alive for as long as the handler does.
        auto list = updates;
        sharedSubscription = bus.on(QStringLiteral("shared_setting_updated"), [list](const JsonObject& payload) {
            list->append(payload.value(QStringLiteral("key")).toString());
        });
    }
    // Reads the table directly, so no migration or fallback can colour the answer. nullopt means
    // there is no row, which differs from a row with empty text.
    std::optional<QString> row(const QString& key)
    {
        const auto rows = service->database()->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {key});
        return rows.isEmpty() ? std::nullopt : std::optional<QString>(rows.first().at(0).toText());
    }
    // Writes past the service: no key check, commit or event takes place. REPLACE lets a test
    // overwrite a row planted in SetUp, and the bare VALUES list relies on the table having just
    // the key and value columns, in that order.
    void putRow(const QString& key, const QString& value)
    {
        service->database()->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings VALUES (?1, ?2)"), {key, value});
    }
    // The local commits of shared settings, from the outbox: "upsert key=value" or "delete key".
    QStringList commits()
    {
        QStringList out;
        for (const auto& r : service->database()->query(
                 QStringLiteral("SELECT action, entity_id, json_extract(payload, '$.value') FROM drive_outbox ORDER BY rowid")))
            out.append(r.at(0).toText() == u"upsert" ? QStringLiteral("upsert ") + r.at(1).toText() + u'=' + r.at(2).toText()
                                                     : QStringLiteral("delete ") + r.at(1).toText());
        // The whole outbox is read each time and the part already seen is cut off the front. This
        // holds only while no row leaves the outbox during a test.
        return out.mid(commitsSeen);
    }
    // Moves the starting point and deletes nothing. With one new commit, commitsSeen goes from 0
    // to 1 and the next commits() starts at the second row.
    void clearCommits() { commitsSeen += commits().size(); }
    // Returns the keys announced since the list was last cleared. Several rounds of event
    // processing let queued deliveries, and whatever they queue in turn, arrive first.
    QStringList sharedUpdates()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return *updates;
    }

    int rosterForgets = 0;
    qsizetype commitsSeen = 0;
    std::shared_ptr<QStringList> updates;
    AppEventSubscription sharedSubscription;
};

}  // namespace

// One key per backend. The secret goes to secure storage under a prefixed name and leaves no row,
// the registry id becomes a row without a commit, and the template becomes a row with both a
// commit and an event.
TEST_F(SettingsStoreTest, KeysChooseTheirBackend)
{
    auto& s = *service;
    s.saveSetting(QStringLiteral("device_secret"), QStringLiteral("s3cret"));
    s.saveSetting(QStringLiteral("registry_device_id"), QStringLiteral("reg-1"));
    s.saveSetting(QStringLiteral("template_welcome"), QStringLiteral("Namaste"));
    EXPECT_EQ(secure->text(QStringLiteral("tessaro.device_secret")), QStringLiteral("s3cret"));
    EXPECT_EQ(row(QStringLiteral("device_secret")), std::nullopt);
    EXPECT_EQ(row(QStringLiteral("registry_device_id")), QStringLiteral("reg-1"));
    EXPECT_EQ(row(QStringLiteral("template_welcome")), QStringLiteral("Namaste"));
    EXPECT_EQ(commits(), QStringList{QStringLiteral("upsert template_welcome=Namaste")});
    EXPECT_EQ(s.getSetting(QStringLiteral("device_secret")), QStringLiteral("s3cret"));
    EXPECT_EQ(s.getSetting(QStringLiteral("registry_device_id")), QStringLiteral("reg-1"));
    EXPECT_EQ(s.getSetting(QStringLiteral("missing")), std::nullopt);
    // Neither the secure key nor the device-local one may appear here, since this event concerns
    // shared settings alone.
    EXPECT_EQ(sharedUpdates(), QStringList{QStringLiteral("template_welcome")});
    EXPECT_EQ(rosterForgets, 1);  // registry_device_id defines the device's registry standing
}

// Pins down the classification by key name. A key for which both predicates are false, such as
// device_id, is device-local: it gets a row but is not synchronised.
TEST_F(SettingsStoreTest, KeyPredicates)
{
    struct Case {
        const char* key;
        bool secure;
        bool shared;
    };
    // The capability keys show the finer rules. After v2_ the name needs one colon with text
    // before it, so "a:b:c" and ":dev" are refused, while "legacy_1" passes without a colon.
    // Prefixes are case-sensitive, which excludes "Template_x".
    const Case cases[] = {
        {"clinic_code", true, false},
        {"google_drive_sync_page_token", true, false},
        {"device_id", false, false},
        {"local_data_tenant_namespace", false, false},
        {"doctor_profile", false, true},
        {"ratings_cleared_at", false, true},
        {"dismiss_banner", false, true},
        {"send_queue_7", false, true},
        {"clinical_resource_capability_v2_tenant-1:DEV.9", false, true},
        {"clinical_resource_capability_v2_a:b:c", false, false},
        {"clinical_resource_capability_v2_:dev", false, false},
        {"clinical_resource_capability_legacy_1", false, true},
        {"clinical_resource_capability__x", false, false},
        {"Template_x", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalDbService::isSecureSettingKey(QString::fromLatin1(c.key)), c.secure) << c.key;
        EXPECT_EQ(LocalDbService::isSharedSettingSyncKey(QString::fromLatin1(c.key)), c.shared) << c.key;
    }
    // The part after the prefix may hold 128 characters at most; 129 is the first length refused.
    const QString longId(129, u'a');
    EXPECT_FALSE(LocalDbService::isSharedSettingSyncKey(QStringLiteral("clinical_resource_capability_") + longId));
    EXPECT_TRUE(LocalDbService::isSharedSettingSyncKey(QStringLiteral("clinical_resource_capability_") + longId.left(128)));
}

// Reading has a side effect here: the first getSetting of a secure key collects the old copies
// from the preferences and the table, writes the value to secure storage and removes both copies.
TEST_F(SettingsStoreTest, LegacyCopiesOfASecureKeyMoveIntoSecureStorage)
{
    prefs->setString(QStringLiteral("setting_device_secret"), QStringLiteral("X"));
    putRow(QStringLiteral("device_secret"), QStringLiteral("X"));
    EXPECT_EQ(service->getSetting(QStringLiteral("device_secret")), QStringLiteral("X"));
    EXPECT_EQ(secure->text(QStringLiteral("tessaro.device_secret")), QStringLiteral("X"));
    EXPECT_FALSE(prefs->contains(QStringLiteral("setting_device_secret")));
    EXPECT_EQ(row(QStringLiteral("device_secret")), std::nullopt);
}

// With X in the preferences and Y in the table there is no telling which is right, so the read
// throws and leaves both copies in place instead of picking one and losing the other.
TEST_F(SettingsStoreTest, DisagreeingLegacyCopiesChangeNothing)
{
    prefs->setString(QStringLiteral("setting_device_secret"), QStringLiteral("X"));
    putRow(QStringLiteral("device_secret"), QStringLiteral("Y"));
    EXPECT_EQ(errorOf([&] { service->getSetting(QStringLiteral("device_secret")); }),
              SecureSettingPersistenceException().message());
    EXPECT_EQ(secure->text(QStringLiteral("tessaro.device_secret")), std::nullopt);
    EXPECT_EQ(prefs->getString(QStringLiteral("setting_device_secret")), QStringLiteral("X"));
    EXPECT_EQ(row(QStringLiteral("device_secret")), QStringLiteral("Y"));
}

// A failed read must not look like a missing secret, because a caller that sees "absent" might
// create a new one over the old. The store therefore throws, and keeps refusing after the first
// failure.
TEST_F(SettingsStoreTest, SecureStorageFailureIsStickyAndReadsNeverAnswerAbsent)
{
    service->saveSetting(QStringLiteral("device_secret"), QStringLiteral("s3cret"));
    secure->failReads = true;
    EXPECT_EQ(errorOf([&] { service->getSetting(QStringLiteral("device_secret")); }),
              QStringLiteral("secure_storage_read_failed"));
    // Storage would answer again from here on, so the refusals that follow come from the state the
    // service remembers.
    secure->failReads = false;
    // Counted after the failing read, so any further access, by the second read or by the save,
    // would change the number.
    const int calls = secure->inner.callCount();
    EXPECT_EQ(errorOf([&] { service->getSetting(QStringLiteral("device_secret")); }),
              QStringLiteral("secure_storage_unavailable"));
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("device_secret"), QStringLiteral("new")); }),
              SecureSettingPersistenceException().message());
    EXPECT_EQ(secure->inner.callCount(), calls);  // secure storage was not touched again
    EXPECT_EQ(secure->text(QStringLiteral("tessaro.device_secret")), QStringLiteral("s3cret"));
}

// The storage accepts the write without an error but keeps nothing. Reading the value back is what
// reveals this, and the mismatch marks secure storage unavailable just as a failed read does.
TEST_F(SettingsStoreTest, WriteThatDoesNotReadBackFails)
{
    secure->inner.setDropWrites(true);
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("device_secret"), QStringLiteral("v")); }),
              SecureSettingPersistenceException().message());
    EXPECT_TRUE(service->secureSettings().isUnavailable());
}

// Saving an empty value means removal. The old preferences copy has to go as well, or a later read
// could bring the former token back. This key's old copy has no "setting_" prefix, unlike that of
// device_secret.
TEST_F(SettingsStoreTest, EmptySecureValueDeletesTheEntry)
{
    service->saveSetting(QStringLiteral("google_drive_access_token"), QStringLiteral("tok"));
    prefs->setString(QStringLiteral("google_drive_access_token"), QStringLiteral("old"));
    service->saveSetting(QStringLiteral("google_drive_access_token"), QString());
    EXPECT_FALSE(secure->inner.contains(QStringLiteral("tessaro.google_drive_access_token")));
    EXPECT_FALSE(prefs->contains(QStringLiteral("google_drive_access_token")));
}

// Trimming happens before the key is used, so the row and the commit both carry the trimmed name
// and padded spellings cannot create a second setting.
TEST_F(SettingsStoreTest, KeysAreTrimmedAndBlankKeysRefused)
{
    service->saveSetting(QStringLiteral("  template_rx \t"), QStringLiteral("v"));
    EXPECT_EQ(row(QStringLiteral("template_rx")), QStringLiteral("v"));
    EXPECT_EQ(commits(), QStringList{QStringLiteral("upsert template_rx=v")});
    try {
        // U+3000 is the ideographic space. The trim follows Unicode, so this key ends up empty and
        // is refused.
        service->saveSetting(QStringLiteral(" \u3000"), QStringLiteral("v"));
        FAIL();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.name(), QStringLiteral("key"));
        EXPECT_EQ(e.message(), QStringLiteral("A nonempty canonical ID is required."));
    }
}

// These keys cannot be written or removed through the general setting calls, and marking the write
// as coming from sync makes no difference. Each key has its own error code for saving and for
// removing.
TEST_F(SettingsStoreTest, ProtectedKeysAreRefusedForEveryOrigin)
{
    struct Case {
        const char* key;
        const char* onSave;
        const char* onRemove;
    };
    const Case cases[] = {
        {"dental_inventory_migration_v1", "protected_inventory_migration_marker_write",
         "protected_inventory_migration_marker_delete"},
        {"dental_module_manifest_v2", "protected_dental_manifest_write", "protected_dental_manifest_delete"},
        {"dental_procedure_catalog_v1", "protected_dental_procedure_catalog_write",
         "protected_dental_procedure_catalog_delete"},
    };
    for (const auto& c : cases) {
        const QString key = QString::fromLatin1(c.key);
        SaveSettingOptions inbound;
        inbound.fromSync = true;
        EXPECT_EQ(errorOf([&] { service->saveSetting(key, QStringLiteral("v")); }), QString::fromLatin1(c.onSave));
        EXPECT_EQ(errorOf([&] { service->saveSetting(key, QStringLiteral("v"), inbound); }), QString::fromLatin1(c.onSave));
        EXPECT_EQ(errorOf([&] { service->removeSetting(key); }), QString::fromLatin1(c.onRemove));
        EXPECT_EQ(row(key), std::nullopt);
    }
    // The opt-out list is protected in one direction: it may be saved, as the next test does, but
    // not removed as a whole, which would drop all numbers at once.
    EXPECT_EQ(errorOf([&] { service->removeSetting(QStringLiteral("messaging_opt_out_v1")); }),
              QStringLiteral("Messaging opt-outs cannot be deleted; remove one number at a time."));
    // Also covers the refused calls above: a commit left behind by any of them would travel to
    // other devices although the local row never changed.
    EXPECT_TRUE(commits().isEmpty());
}

// Three shared keys whose values are checked or rewritten on the way in: one is normalised, one is
// refused because of other stored state, and one is refused because of its own content.
TEST_F(SettingsStoreTest, CodecsAndPoliciesShapeSharedWrites)
{
    // The event payload of the opt-out list is checked by the same codec.
    SyncPayloadDependencies::installOptOutCanonicalizer([](const QString& v) { return MessagingOptOutCodec::canonicalize(v); });
    // The opt-out list is stored in its one canonical text (the numbers with the country code).
    service->saveSetting(QStringLiteral("messaging_opt_out_v1"), QStringLiteral("  [\"9876543210\"] "));
    // The surrounding spaces are gone and the ten-digit number 9876543210 has gained the prefix
    // 91, so equal lists are stored as equal text.
    EXPECT_EQ(row(QStringLiteral("messaging_opt_out_v1")), QStringLiteral("[\"919876543210\"]"));
    // Once the store room was cut over to the dental inventory, a legacy stock setting is refused
    // inside the write's own transaction.
    putRow(InventoryMigrationPolicy::kMarkerKey, QStringLiteral("{}"));
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_stock_items"), QStringLiteral("[]")); }),
              QStringLiteral("inventory_legacy_write_after_cutover"));
    // The check runs inside the transaction, so the refused write must leave no row behind.
    EXPECT_EQ(row(QStringLiteral("template_stock_items")), std::nullopt);
    // A receipt that is not the capability codec's canonical text is refused.
    EXPECT_EQ(errorOf([&] {
                  service->saveSetting(QStringLiteral("clinical_resource_capability_v2_t:d"), QStringLiteral("{}"));
              }),
              QStringLiteral("Capability receipt setting is invalid."));
}

// Open screens learn of a change of the device's administrator standing, and only of that.
TEST_F(SettingsStoreTest, AdministratorStandingChangesAreAnnounced)
{
    // Counts announcements through a shared counter that the handler co-owns. Setting is_admin and
    // removing it count once each, while device_name, another device-local key, must add nothing:
    // 1, 1, 2.
    auto standing = std::make_shared<int>(0);
    AppEventSubscription watch = bus.on(LocalDbSettingsStore::kAdminStandingChangedEvent,
                                        [standing](const JsonObject&) { ++*standing; });
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    service->saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));
    service->removeSetting(QStringLiteral("is_admin"));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(*standing, 2);
    watch.cancel();
}

// Saving the profile needs is_admin to be "true" and no administrator change in progress. The
// three refusals cover a missing value, "false", and "true" during a change.
TEST_F(SettingsStoreTest, DoctorProfileNeedsAStableAdministrator)
{
    DoctorProfile profile = DoctorProfile().with(DoctorProfile::Field::doctorName, QStringLiteral("Dr. Meera Rao"));
    EXPECT_EQ(errorOf([&] { service->saveDoctorProfile(profile); }), QStringLiteral("doctor_profile_admin_required"));
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("false"));
    EXPECT_EQ(errorOf([&] { service->saveDoctorProfile(profile); }), QStringLiteral("doctor_profile_admin_required"));
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    // Must be paired with endAdministratorChange; until then the profile save is refused even
    // though the stored value still says "true".
    service->beginAdministratorChange();
    EXPECT_EQ(errorOf([&] { service->saveDoctorProfile(profile); }), QStringLiteral("doctor_profile_admin_required"));
    service->endAdministratorChange();
    EXPECT_EQ(row(QStringLiteral("doctor_profile")), std::nullopt);
    // Besides showing that the refusals committed nothing, this shows that the is_admin saves are
    // device-local, so the single commit counted below belongs to the profile.
    EXPECT_TRUE(commits().isEmpty());

    service->saveDoctorProfile(profile);
    EXPECT_EQ(service->getDoctorProfile().value(DoctorProfile::Field::doctorName), QStringLiteral("Dr. Meera Rao"));
    EXPECT_EQ(commits().size(), 1);

    // An inbound profile is applied without the check and without an update event.
    service->saveSetting(QStringLiteral("is_admin"), QStringLiteral("false"));
    SaveSettingOptions inbound;
    inbound.fromSync = true;
    // Delivers the event still pending from the local save, so that clearing the list leaves
    // nothing of it to be mistaken for an event of the inbound write.
    sharedUpdates();
    updates->clear();
    service->saveSetting(QStringLiteral("doctor_profile"), QStringLiteral("{\"doctorName\":\"Dr. Anil\"}"), inbound);
    EXPECT_EQ(service->getDoctorProfile().value(DoctorProfile::Field::doctorName), QStringLiteral("Dr. Anil"));
    // Still the one commit from the local save: an inbound value is not put in the outbox again,
    // which would send it back to where it came from.
    EXPECT_EQ(commits().size(), 1);
    EXPECT_TRUE(sharedUpdates().isEmpty());

    // Unreadable stored text gives a profile with empty fields instead of an exception, so a
    // damaged row does not block the reader.
    putRow(QStringLiteral("doctor_profile"), QStringLiteral("not json"));
    EXPECT_EQ(service->getDoctorProfile().value(DoctorProfile::Field::doctorName), QString());
}

// Covers the three ways a caller can tie a write to a condition: a guard function, a captured read
// binding, and a guard for shared writes that is asked again before the write is kept.
TEST_F(SettingsStoreTest, GuardsThatTurnFalseRollTheWriteBack)
{
    SaveSettingOptions guarded;
    bool allow = false;
    guarded.bindingGuard = [&] { return allow; };
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("A"), guarded); }),
              QStringLiteral("setting_database_rebound"));
    EXPECT_EQ(row(QStringLiteral("clinic_group_id")), std::nullopt);

    // A read binding made stale (the sync lifecycle rebuilt): no write lands, whatever the key's kind.
    const std::optional<LocalDbReadBinding> read = service->captureReadBinding();
    ASSERT_TRUE(read);
    SaveSettingOptions bound;
    bound.binding = read;
    // First shows that the binding lets a write through while it is current, so the later refusal
    // can be put down to the binding having gone stale.
    service->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("B"), bound);
    EXPECT_EQ(row(QStringLiteral("clinic_group_id")), std::optional<QString>(QStringLiteral("B")));
    // Either branch changes the sync lifecycle: an existing one is dropped, a missing one is
    // built. The assertion after it makes sure that the binding really is stale before the
    // refusals are tested.
    if (service->syncLifecycle().current())
        service->syncLifecycle().drop();
    else
        service->waitForSyncStateBootstrap();
    ASSERT_FALSE(service->isReadBindingCurrent(*read));
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("C"), bound); }),
              QStringLiteral("setting_database_rebound"));
    // The value from the accepted write is still there, so the refused "C" was not stored even in
    // part.
    EXPECT_EQ(row(QStringLiteral("clinic_group_id")), std::optional<QString>(QStringLiteral("B")));
    // The same stale binding must also stop an inbound write to a shared key, which takes a
    // different route from a device-local row.
    SaveSettingOptions boundInbound = bound;
    boundInbound.fromSync = true;
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("doctor_profile"), QStringLiteral("{}"), boundInbound); }),
              QStringLiteral("setting_database_rebound"));

    SaveSettingOptions revoked;
    int asked = 0;
    // Answers true on the first call (1 == 1) and false on the second (2 == 1), like a permission
    // withdrawn halfway. The save can fail here only if the guard is asked more than once.
    revoked.writeGuard = [&](Database&) { return ++asked == 1; };
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_x"), QStringLiteral("v"), revoked); }),
              QStringLiteral("shared_setting_write_authorization_revoked"));
    EXPECT_EQ(row(QStringLiteral("template_x")), std::nullopt);
    // The row and its commit belong to one transaction, so when the second answer is no, both must
    // be gone.
    EXPECT_TRUE(commits().isEmpty());
}

// Removing a shared key deletes its row and commits a delete for the other devices; removing a
// device-local key deletes the row and commits nothing.
TEST_F(SettingsStoreTest, RemovalFollowsTheBackendOfTheKey)
{
    service->saveSetting(QStringLiteral("template_a"), QStringLiteral("1"));
    service->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("g"));
    prefs->setString(QStringLiteral("setting_clinic_group_id"), QStringLiteral("legacy"));
    // Hides the upsert of template_a, so that the list checked below holds the removals alone.
    clearCommits();
    service->removeSetting(QStringLiteral("template_a"));
    service->removeSetting(QStringLiteral("clinic_group_id"));
    EXPECT_EQ(commits(), QStringList{QStringLiteral("delete template_a")});
    EXPECT_EQ(row(QStringLiteral("template_a")), std::nullopt);
    EXPECT_EQ(row(QStringLiteral("clinic_group_id")), std::nullopt);
    EXPECT_TRUE(prefs->contains(QStringLiteral("setting_clinic_group_id")));  // left in place for device-local keys
}

// Four rows are planted and two come back: device_id is not a shared key and template_empty has no
// text. The expected list is in key order, not in the order of insertion.
TEST_F(SettingsStoreTest, SharedSettingsListOnlySharedKeysWithValues)
{
    putRow(QStringLiteral("template_a"), QStringLiteral("A"));
    putRow(QStringLiteral("template_empty"), QString());
    putRow(QStringLiteral("device_id"), QStringLiteral("D"));
    putRow(QStringLiteral("ratings_cleared_at"), QStringLiteral("2024-01-01"));
    const auto shared = service->getSharedSettings();
    EXPECT_EQ(shared.keys(), (QStringList{QStringLiteral("ratings_cleared_at"), QStringLiteral("template_a")}));
}

// Gives the same keys different values in the binding record, in secure storage and in the table,
// so that each answer shows which source it came from. The record is asked first.
TEST_F(SettingsStoreTest, TenantBindingRecordAnswersItsKeysFirst)
{
    putRow(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("row-value"));
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("SECURE-CODE"));
    TenantBindingRecord record;
    record.clinicCode = QStringLiteral("BOUND-CODE");
    record.tenantNamespace = kNamespace;
    service->tenantBindingRecords().write(record);
    EXPECT_EQ(service->getSetting(QStringLiteral("clinic_code")), QStringLiteral("BOUND-CODE"));
    EXPECT_EQ(service->getSetting(QStringLiteral("local_data_tenant_namespace")), kNamespace);
    // The peek, which does not move old copies, must prefer the record too; otherwise it would
    // return "row-value" and disagree with getSetting.
    EXPECT_EQ(service->peekSettingWithoutMigration(QStringLiteral("local_data_tenant_namespace")), kNamespace);
    // A key the record holds no value for falls through to its backend.
    putRow(QStringLiteral("local_data_tenant_aliases_v1"), QStringLiteral("[]"));
    EXPECT_EQ(service->getSetting(QStringLiteral("local_data_tenant_aliases_v1")), QStringLiteral("[]"));

    // Emptying the clinic code deletes the record, then the secure entry.
    service->saveSetting(QStringLiteral("clinic_code"), QString());
    EXPECT_FALSE(service->tenantBindingRecords().read().has_value());
    EXPECT_FALSE(secure->inner.contains(QStringLiteral("tessaro.local_tenant_binding_v1")));
    // Had the secure entry outlived the record, this read would fall back to "SECURE-CODE" and the
    // emptied clinic code would seem to return.
    EXPECT_EQ(service->getSetting(QStringLiteral("clinic_code")), std::nullopt);
    // With the record gone, the namespace comes from its table row again, which emptying the
    // clinic code did not touch.
    EXPECT_EQ(service->getSetting(QStringLiteral("local_data_tenant_namespace")), QStringLiteral("row-value"));
}

// Several keys read at once answer each as the key alone would, whatever backend it lives in,
// in the order asked (a key twice, a missing key, a secure key, a key of the tenant binding
// record, a plain row); with the database closed the rows are absent and the rest still read.
TEST_F(SettingsStoreTest, SeveralKeysReadTogetherAnswerAsEachAlone)
{
    service->saveSetting(QStringLiteral("device_secret"), QStringLiteral("s3cret"));
    service->saveSetting(QStringLiteral("device_name"), QStringLiteral("Front desk"));
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("SECURE-CODE"));
    TenantBindingRecord record;
    record.clinicCode = QStringLiteral("BOUND-CODE");
    record.tenantNamespace = kNamespace;
    service->tenantBindingRecords().write(record);
    // device_name stands at both ends on purpose: the result has one answer per position, so a
    // repeated key must not be merged or shift the answers after it.
    const QStringList keys{QStringLiteral("device_name"),   QStringLiteral("missing"),
                           QStringLiteral("device_secret"), QStringLiteral("clinic_code"),
                           QStringLiteral("device_id"),     QStringLiteral("local_data_tenant_namespace"),
                           QStringLiteral("device_name")};
    const QList<std::optional<QString>> expected{
        QStringLiteral("Front desk"), std::nullopt, QStringLiteral("s3cret"), QStringLiteral("BOUND-CODE"),
        QStringLiteral("ABCD1234"),   kNamespace,   QStringLiteral("Front desk")};
    const QList<std::optional<QString>> together = service->getSettings(keys);
    ASSERT_EQ(together.size(), keys.size());
    for (qsizetype i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(together.at(i), expected.at(i)) << keys.at(i).toStdString();
        // Compares with single reads as well as with fixed values, so the two ways of reading
        // cannot drift apart unnoticed.
        EXPECT_EQ(together.at(i), service->getSetting(keys.at(i))) << keys.at(i).toStdString();
    }
    EXPECT_TRUE(service->getSettings({}).isEmpty());

    // Unbinds the database while the service stays in use. Positions 0 and 4 were plain rows and
    // become absent, while position 2 comes from secure storage and position 3 from the binding
    // record, and both still answer.
    service->bindDatabase(nullptr);
    const QList<std::optional<QString>> closed = service->getSettings(keys);
    ASSERT_EQ(closed.size(), keys.size());
    EXPECT_EQ(closed.at(0), std::nullopt);
    EXPECT_EQ(closed.at(2), QStringLiteral("s3cret"));
    EXPECT_EQ(closed.at(3), QStringLiteral("BOUND-CODE"));
    EXPECT_EQ(closed.at(4), std::nullopt);
}

// Without a database, reads answer "absent" while writes and removals throw, so a caller cannot
// take a lost write for a stored one. Device-local and shared keys are both tried, since they are
// written by different routes.
TEST_F(SettingsStoreTest, ClosedDatabaseReadsNothingAndRefusesWrites)
{
    service->bindDatabase(nullptr);
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("device_id"), QStringLiteral("ABCD1234")); }),
              QStringLiteral("Local database is unavailable."));
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_a"), QStringLiteral("v")); }),
              QStringLiteral("Local database is unavailable."));
    EXPECT_EQ(service->getSetting(QStringLiteral("device_id")), std::nullopt);
    EXPECT_TRUE(service->getSharedSettings().isEmpty());
    EXPECT_EQ(errorOf([&] { service->removeSetting(QStringLiteral("template_a")); }),
              QStringLiteral("Local database is unavailable."));
    // Secure settings do not need the database.
    EXPECT_NO_THROW(service->saveSetting(QStringLiteral("device_secret"), QStringLiteral("s")));
    // The old preferences copy, kept under the "setting_" prefix, can still be read without a
    // database, and the peek returns it for the plain key name.
    prefs->setString(QStringLiteral("setting_legacy_key"), QStringLiteral("old"));
    EXPECT_EQ(service->peekSettingWithoutMigration(QStringLiteral("legacy_key")), QStringLiteral("old"));
}
