/*
 * Checks the SQLite tables, triggers and indexes that sync relies on, in new clinic databases and
 * in files that carry older shapes of them. The usual path is to lay down an old schema through a
 * plain connection, close it, open the same file through syncdb::openClinic so that the installers
 * run, and then query what they left. A few tests instead call one installer directly inside a
 * transaction. The refusal tests read the thrown message through a helper, so the exact wording of
 * those messages is part of what is held fixed. The last two tests cover the inventory policy,
 * first its answers drawn from database content and then the exceptions it raises.
 */
#include "services/sync/dental_c18_approval_receipt_codec.h"
#include "services/security/crypto_primitives.h"
#include "runtime/byte_codecs.h"
#include "sync_db_fixture.h"

#include "runtime/state_error.h"
#include "services/sync/inventory_legacy_write_after_cutover.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_bootstrap_schema.h"
#include "services/sync/sync_quarantine_schema.h"
#include "storage/sql_error.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace local_db_test;
using syncdb::count;

namespace {

// The v38 upgrade case spells this value out again inside its SQL, so the two have to change
// together.
const QString kTenant = QStringLiteral("clinic-tenant-7f3a");

// GoogleTest builds a new fixture for each test, so a file name has to be unique only within its
// own test. The directory is declared before the factory and is therefore destroyed after it,
// which keeps the files in place for as long as the factory lives.
class SyncSchemaTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }
    // With no tenant given, the namespace is left out of the open, and a test that needs one
    // writes the device_settings row itself.
    std::shared_ptr<Database> fresh(const QString& name, const std::optional<QString>& tenant = std::nullopt)
    {
        return syncdb::openClinic(factory, path(name), tenant);
    }
    // Opens a file without going through openClinic, so a test can put an old table shape in place
    // before the installers see it.
    std::shared_ptr<Database> plain(const QString& name) { return factory.open(path(name), plainOptions()); }

    QTemporaryDir dir;
    DatabaseFactory factory;
};

// Turns a throw into its message and a normal return into a null string. A test that looks for a
// text with contains() therefore fails when nothing was thrown. An exception with an empty message
// would read as success, and one not derived from std::exception passes straight through.
QString failure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Every sync table of a new file, so that a shape lost in a later change shows here.
TEST_F(SyncSchemaTest, NewFileHasEverySyncTableAndNoSyncSlotIsEmpty)
{
    using S = LocalDbInstallerSlot;
    const auto& registry = LocalDbInstallerRegistry::shared();
    // EXPECT rather than ASSERT lets the loop run to its end, so one run names each empty slot
    // instead of stopping at the first.
    for (auto slot : {S::syncSchemaV27, S::dropDriveOutboxPayloadImmutabilityTriggers, S::driveOutboxIdGuards,
                      S::syncTransportSchemaV28, S::mediaVersionColumns, S::syncDriveWatermark, S::cryptoOutboxSchemaV28})
        EXPECT_TRUE(registry.isFilled(slot)) << LocalDbInstallerRegistry::slotName(slot).toStdString();

    auto db = fresh("new.db");
    for (const char* table :
         {"drive_outbox", "sync_clock", "sync_entity_state", "sync_applied_events", "patient_erasure_barriers",
          "sync_quarantine", "sync_wan_replay", "media_backup_queue", "sync_health", "sync_local_sequences",
          "sync_logical_clock", "sync_replay_high_water", "sync_replay_out_of_order", "sync_event_identities",
          "dental_module_manifest_receipt_ledger", "dental_module_reader_floor", "dental_c18_approval_receipt_ledger",
          "sync_admission_authority_floor", "sync_drive_segment_checkpoints", "sync_drive_scan_outcomes",
          "sync_media_recovery_queue", "patient_erasure_media_queue", "sync_bootstrap_manifest",
          "sync_bootstrap_dirty_entities", "sync_drive_watermark"})
        EXPECT_TRUE(db->tableExists(table)) << table;
    // The comparison takes the first fifteen columns in order. A column appended after them
    // passes, while one inserted among them, renamed or moved fails.
    EXPECT_EQ(columnNames(*db, "drive_outbox").mid(0, 15),
              (QStringList{"id", "action", "entity_type", "entity_id", "payload", "created_at", "status", "version",
                           "source_device_id", "payload_hash", "bootstrap_owner_token", "attempt_count",
                           "last_attempt_at", "last_error_code", "bootstrap_tenant_namespace"}));
    EXPECT_TRUE(db->objectExists("trigger", "trg_drive_outbox_exact_fields_immutable"));
    EXPECT_TRUE(db->objectExists("trigger", "trg_sync_bootstrap_patients_update"));
    EXPECT_TRUE(db->objectExists("index", "idx_sync_quarantine_retry"));
    EXPECT_TRUE(SyncQuarantineSchema::isCurrentShape(*db));
}

// A database stamped at each older version, carrying the older shapes of the sync tables that
// the installers migrate, upgrades; then every reopen leaves sqlite_master exactly as it was.
TEST_F(SyncSchemaTest, CreateAndUpgradeThenThreeReopensKeepSqliteMasterIdentical)
{
    // The build step writes the old shape into a plainly opened file. An empty step leaves the
    // file without tables, so that case follows creation instead of upgrade.
    struct Case {
        const char* name;
        std::function<void(Database&)> build;
    };
    const std::vector<Case> cases = {
        {"created", [](Database&) {}},
        {"v24 outbox of seven columns, legacy sync tables",
         [](Database& db) {
             legacy_clinic_fixture::buildSchema(db, 24);
             legacy_clinic_fixture::fillRows(db, 24);
             // This form of the table knows neither tenant nor owner token, and its key is the
             // type and id alone. The row in it makes the upgrade carry data and not just replace
             // an empty table.
             db.execute("CREATE TABLE sync_bootstrap_dirty_entities (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
                        "PRIMARY KEY (entity_type, entity_id))");
             db.execute("INSERT INTO sync_bootstrap_dirty_entities VALUES ('bill', 'B-1')");
             db.execute("CREATE TABLE sync_bootstrap_manifest (tenant_namespace TEXT NOT NULL, ordinal INTEGER NOT NULL, "
                        "entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, action TEXT NOT NULL, payload TEXT NOT NULL, "
                        "version TEXT NOT NULL, source_device_id TEXT NOT NULL, event_id TEXT NOT NULL, "
                        "activation_fingerprint TEXT, PRIMARY KEY (tenant_namespace, ordinal))");
             // Unlike the table in ApplySideTablesOfOlderShapesAreUpgradedInPlace, this one also
             // lacks expected_content_hash, so the two tests start the same migration from
             // different shapes.
             db.execute("CREATE TABLE sync_media_recovery_queue (event_id TEXT NOT NULL, path TEXT NOT NULL, status TEXT "
                        "NOT NULL DEFAULT 'pending', attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at TEXT NOT "
                        "NULL, last_attempt_at TEXT, last_error_code TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT "
                        "NULL, PRIMARY KEY (event_id, path))");
             db.execute("INSERT INTO sync_media_recovery_queue (event_id, path, next_attempt_at, created_at, updated_at) "
                        "VALUES ('e1', 'a/b.jpg', 'x', 'x', 'x')");
             // The ledger stays empty on purpose: a row whose receipt does not decode and agree
             // with its columns would make the open fail, as the C18 tests below show.
             db.execute("CREATE TABLE dental_c18_approval_receipt_ledger (tenant_namespace TEXT NOT NULL, scope TEXT NOT "
                        "NULL, revision INTEGER NOT NULL, receipt_id TEXT NOT NULL, receipt_hash TEXT NOT NULL, "
                        "evidence_digest TEXT NOT NULL, clinical_decision TEXT NOT NULL, legal_decision TEXT NOT NULL, "
                        "issued_at_utc_ms INTEGER NOT NULL, valid_until_utc_ms INTEGER NOT NULL, canonical_receipt TEXT "
                        "NOT NULL, PRIMARY KEY (tenant_namespace, scope, revision))");
         }},
        {"v38 with a legacy floor and quarantine rows",
         [](Database& db) {
             legacy_clinic_fixture::buildSchema(db, 38);
             legacy_clinic_fixture::fillRows(db, 38);
             db.execute("INSERT INTO device_settings (key, value) VALUES ('local_data_tenant_namespace', 'clinic-tenant-7f3a')");
             // This shape has no issue time, validity end, key epoch or terminal flag, so the
             // installer has to supply values for the row that follows.
             db.execute("CREATE TABLE sync_admission_authority_floor (tenant_namespace TEXT NOT NULL, license_id TEXT NOT "
                        "NULL, authority_certificate_id TEXT NOT NULL, server_revision INTEGER NOT NULL, "
                        "server_time_utc_ms INTEGER NOT NULL, roster_digest TEXT NOT NULL, observed_at_utc_ms INTEGER "
                        "NOT NULL, PRIMARY KEY (tenant_namespace, license_id, authority_certificate_id))");
             // The digest is 64 lower-case characters because the floor's guard refuses other
             // lengths and upper case.
             db.execute(QStringLiteral("INSERT INTO sync_admission_authority_floor VALUES ('t', 'l', 'c', 3, 1000, '%1', 1000)")
                            .arg(QString(64, u'a')));
             // Only four columns exist here, so the rebuild has to derive an id and fill the rest.
             // It can do so during the open below because that open passes the tenant.
             db.execute("CREATE TABLE sync_quarantine (id INTEGER PRIMARY KEY, event_id TEXT, transport TEXT, error_code TEXT)");
             db.execute("INSERT INTO sync_quarantine (event_id, transport, error_code) VALUES ('ev1', 'lan', 'stale')");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is named after the first three characters of the case name: cre, v24 and v38. A
        // new case needs a different beginning, or it would open the file an earlier case has
        // already upgraded.
        const QString file = path(QString::fromLatin1(c.name).left(3) + QStringLiteral(".db"));
        {
            // The seed connection is closed and dropped before openClinic opens the same file, so
            // the installers do not share it with a second connection.
            auto seed = plain(file);
            c.build(*seed);
            seed->close();
        }
        auto db = syncdb::openClinic(factory, file, kTenant);
        // A wrong version makes the snapshots below meaningless, so this ends the test at once,
        // including the cases still to come.
        ASSERT_EQ(db->userVersion(), 39);
        EXPECT_TRUE(SyncQuarantineSchema::isCurrentShape(*db));
        // Taken after the first open, since that one is expected to change the schema. Each later
        // round is compared with this snapshot and not with the round before it, so small changes
        // cannot add up unseen.
        const auto first = masterSnapshot(*db);
        for (int round = 0; round < 3; ++round) {
            // The result replaces the handle that was passed in, so the next round reopens the
            // newest connection.
            db = syncdb::reopen(factory, db, kTenant);
            const auto again = masterSnapshot(*db);
            EXPECT_EQ(again, first) << "reopen " << round << "\n" << describe(again).toStdString();
        }
    }
}

TEST_F(SyncSchemaTest, OlderOutboxGainsItsColumnsAndTheGuardsHoldTheExactFields)
{
    auto db = plain("outbox.db");
    legacy_clinic_fixture::buildSchema(*db, 24);
    // Only the columns of the old outbox are named, so what the row holds in the newer ones
    // afterwards comes from the upgrade.
    db->execute("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at) VALUES "
                "('e1', 'upsert', 'bill', 'B-1', '{}', '2020-01-01T00:00:00.000Z')");
    db->close();
    db = syncdb::openClinic(factory, path("outbox.db"));
    const auto row = db->query("SELECT version, source_device_id, payload_hash, attempt_count, status FROM drive_outbox");
    ASSERT_EQ(row.size(), 1);
    // The upgrade leaves version and payload_hash unknown as NULL instead of inventing them for an
    // old row, whereas the attempt counter starts at 0 so that it can be counted up.
    EXPECT_TRUE(row[0].at(0).isNull());
    EXPECT_TRUE(row[0].at(2).isNull());
    EXPECT_EQ(row[0].at(3).toInteger(), 0);

    // Delivery state must stay writable. This update runs outside failure(), so a guard that
    // covered these columns too would throw here and fail the test.
    db->execute("UPDATE drive_outbox SET status = 'uploaded', attempt_count = 2, last_attempt_at = 'x', last_error_code = 'y'");
    const QString immutable = QStringLiteral("drive_outbox exact envelope fields are immutable");
    EXPECT_TRUE(failure([&] { db->execute("UPDATE drive_outbox SET payload = '{\"a\":1}'"); }).contains(immutable));
    // The row's hash is still NULL at this point, so even filling in a missing hash counts as a
    // change to the envelope.
    EXPECT_TRUE(failure([&] { db->execute("UPDATE drive_outbox SET payload_hash = 'abc'"); }).contains(immutable));
    // SQLite accepts NULL in a primary key that is not an INTEGER one unless the column is
    // declared NOT NULL. The text looked for is the guard's own message, not SQLite's constraint
    // error.
    EXPECT_TRUE(failure([&] {
                    db->execute("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at) "
                                "VALUES (NULL, 'upsert', 'bill', 'B-2', '{}', 'x')");
                }).contains("drive_outbox.id must not be NULL"));
}

TEST_F(SyncSchemaTest, ColumnsAreAddedOnceAndBarriersNeedTheSixDigitTime)
{
    auto db = plain("cols.db");
    db->execute("CREATE TABLE t (a TEXT)");
    // Column a exists already and b is listed twice with different types. SQLite refuses to add a
    // column name a second time, so the call succeeds only by skipping both repeats, and it leaves
    // a, b, c.
    SyncSchema::addColumnsIfMissing(*db, "t", {"a TEXT", "b INTEGER NOT NULL DEFAULT 0", "b TEXT", "c TEXT"});
    EXPECT_EQ(columnNames(*db, "t"), (QStringList{"a", "b", "c"}));

    db = fresh("barriers.db");
    const QString insert = QStringLiteral("INSERT INTO patient_erasure_barriers VALUES ('t', ?1, ?2, 'v', 's', 'e')");
    // The accepted form has exactly six fraction digits and a closing Z. This row shows that the
    // statement itself is valid, so the refusals below come from the time value.
    db->execute(insert, {"P1", "2025-01-31T09:15:00.000000Z"});
    // The first value has three fraction digits and the second lacks the Z. Both use P2, so a
    // clash with the stored P1 row cannot be what raises the error.
    for (const char* bad : {"2025-01-31T09:15:00.000Z", "2025-01-31T09:15:00.000000"})
        EXPECT_THROW(db->execute(insert, {"P2", bad}), SqlError) << bad;
    // Three digits with blanks around them index under P and the digits; p9 under P9.
    db->execute("INSERT INTO patients (patient_number, patient_name) VALUES (' 123 ', 'A'), ('p9', 'B')");
    // INDEXED BY makes SQLite reject the query when it cannot use that index, so the expression
    // here has to match the indexed one. Blanks are trimmed first: ' 123 ' becomes 123, is all
    // digits and gains a P, while p9 is upper-cased, starts with a letter and stays P9. Both rows
    // match, hence 2.
    EXPECT_EQ(count(*db, QStringLiteral("patients INDEXED BY idx_patients_bootstrap_identity WHERE (CASE WHEN "
                                        "UPPER(TRIM(patient_number)) GLOB '[0-9]*' AND UPPER(TRIM(patient_number)) NOT "
                                        "GLOB '*[^0-9]*' THEN 'P' || UPPER(TRIM(patient_number)) ELSE "
                                        "UPPER(TRIM(patient_number)) END) IN ('P123', 'P9')")),
              2);
}

// What the dirty-entity triggers record, in a table of cases: the writes, then the rows.
TEST_F(SyncSchemaTest, DirtyTriggersRecordTheTouchedEntities)
{
    using Rows = std::vector<std::tuple<QString, QString, QString, QString>>;
    // The writes run in order on a new database. The expected rows hold tenant, entity type,
    // entity id and owner token, listed by type and then id, with an empty string where the token
    // is NULL.
    struct Case {
        const char* name;
        std::vector<const char*> writes;
        Rows expected;
    };
    // The bill is inserted while owner-1 is set and updated after the setting has become owner-2.
    // Both writes fall on the same key, with ' B-7 ' trimmed to B-7, so one row remains and it
    // carries the token in force at the last write.
    const QString owner = QStringLiteral("owner-2");
    // Changing a patient number from 7 to 8 records P7 and P8, because the old identity has
    // changed as well as the new one. Among the settings, tombstone_rating_12 is recorded as a
    // rating for P12 and not as a setting, while unrelated_key and the capability key with a blank
    // in it leave no row.
    const std::vector<Case> cases = {
        {"bill insert then update takes the later token",
         {"INSERT INTO device_settings VALUES ('sync_state_bootstrap_owner_v1', 'owner-1')",
          "INSERT INTO bills (id, patientId, patientName, amount, date, createdBy) VALUES (' B-7 ', 'P1', 'A', 1, 'd', 'r')",
          "UPDATE device_settings SET value = 'owner-2' WHERE key = 'sync_state_bootstrap_owner_v1'",
          "UPDATE bills SET amount = 2"},
         {{kTenant, "bill", "B-7", owner}}},
        {"patient number change marks both; an untracked column marks nothing",
         {"INSERT INTO patients (patient_number, patient_name) VALUES ('7', 'A')",
          "DELETE FROM sync_bootstrap_dirty_entities", "UPDATE patients SET display_number = 'x'",
          "UPDATE patients SET patient_number = '8'"},
         {{kTenant, "patient", "P7", ""}, {kTenant, "patient", "P8", ""}}},
        {"settings keys",
         {"INSERT INTO device_settings VALUES ('tombstone_rating_12', '1')",
          "INSERT INTO device_settings VALUES ('unrelated_key', '1')",
          "INSERT INTO device_settings VALUES ('template_sms', 'hi')",
          "INSERT INTO device_settings VALUES ('dental_module_manifest_v2', '{}')",
          "INSERT INTO device_settings VALUES ('clinical_resource_capability_a b', 'blank in the key')"},
         {{kTenant, "rating", "P12", ""}, {kTenant, "setting", "dental_module_manifest_v2", ""},
          {kTenant, "setting", "template_sms", ""}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own file, so rows recorded by one case cannot show up in
        // the next.
        auto db = fresh(QStringLiteral("dirty%1.db").arg(++n));
        // The triggers take the tenant from this setting, so it has to be stored before the case's
        // writes. Storing it records no dirty row itself, as the expected lists show.
        db->execute("INSERT INTO device_settings VALUES ('local_data_tenant_namespace', ?1)", {kTenant});
        for (const char* sql : c.writes)
            db->execute(QString::fromLatin1(sql));
        Rows got;
        // COALESCE turns a NULL token into an empty string so that rows compare as plain tuples.
        // The ordering makes the result independent of the order in which the triggers fired, and
        // the expected lists have to follow it.
        for (const auto& r : db->query("SELECT tenant_namespace, entity_type, entity_id, COALESCE(bootstrap_owner_token, '') "
                                       "FROM sync_bootstrap_dirty_entities ORDER BY entity_type, entity_id"))
            got.emplace_back(r.at(0).toText(), r.at(1).toText(), r.at(2).toText(), r.at(3).toText());
        EXPECT_EQ(got, c.expected);
    }
    // Without a tenant namespace setting rows land under the empty namespace.
    auto db = fresh("dirty-none.db");
    db->execute("INSERT INTO device_settings VALUES ('doctor_profile', '{}')");
    // QString compares null and empty as equal, so this check accepts either form of the missing
    // namespace.
    EXPECT_EQ(db->queryValue("SELECT tenant_namespace FROM sync_bootstrap_dirty_entities").toText(), QString());
}

TEST_F(SyncSchemaTest, LegacyDirtyTableKeepsItsRowsWithTheSettingTenantAndNoToken)
{
    auto db = plain("legacy-dirty.db");
    legacy_clinic_fixture::buildSchema(*db, 38);
    db->execute("INSERT INTO device_settings VALUES ('local_data_tenant_namespace', ?1)", {kTenant});
    db->execute("CREATE TABLE sync_bootstrap_dirty_entities (entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
                "PRIMARY KEY (entity_type, entity_id))");
    db->execute("INSERT INTO sync_bootstrap_dirty_entities VALUES ('bill', 'B-1'), ('patient', 'P2')");
    db->close();
    // No tenant is passed here, so the namespace found in the migrated rows can come only from the
    // setting stored above.
    db = syncdb::openClinic(factory, path("legacy-dirty.db"));
    const auto rows = db->query("SELECT tenant_namespace, entity_type, entity_id, bootstrap_owner_token FROM "
                                "sync_bootstrap_dirty_entities ORDER BY entity_id");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].at(0).toText(), kTenant);
    // NULL marks a row with no known owner. The migration must not put a token on rows recorded
    // before tokens existed.
    EXPECT_TRUE(rows[0].at(3).isNull());
    EXPECT_TRUE(db->objectExists("trigger", "trg_sync_bootstrap_bills_insert"));
    // No table or index with the legacy name may be left behind once the rows have been moved.
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'sync_bootstrap_dirty_entities_legacy%'")
                  .toInteger(),
              0);
}

// The quarantine rebuild: ids, the mapping of missing values, collisions and the free name.
TEST_F(SyncSchemaTest, LegacyQuarantineRowsAreCarriedOverUnderDerivedIds)
{
    auto db = plain("q.db");
    // The settings table exists but is empty, so the tenant used by the rebuild comes from the
    // argument passed to it.
    db->execute("CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // The table has no key and no NOT NULL, which lets it hold the duplicates and missing values
    // that the rebuild has to settle.
    db->execute("CREATE TABLE sync_quarantine (quarantine_id TEXT, event_id TEXT, transport TEXT, source_ref TEXT, "
                "source_revision TEXT, scope TEXT, element_index INTEGER, payload_hash TEXT, error_code TEXT, "
                "attempt_count INTEGER, first_seen_at TEXT, last_attempt_at TEXT, status TEXT)");
    // Occupies the name the rebuild would otherwise give the old table while copying. The rebuild
    // has to choose another name, leave this table alone and remove its own afterwards.
    db->execute("CREATE TABLE sync_quarantine_legacy_v27 (x)");
    // Two identical rows would derive the same quarantine id, so one of them has to be told apart.
    db->execute("INSERT INTO sync_quarantine (transport, source_ref, element_index, payload_hash) VALUES "
                "('lan', 'peer', 2, 'h'), ('lan', 'peer', 2, 'h')");
    // Both rows have file scope, but only the first has a source revision. That difference decides
    // which of the two id functions applies to each.
    db->execute("INSERT INTO sync_quarantine (transport, source_ref, source_revision, scope, payload_hash) VALUES "
                "('drive_event', 'file-1', 'rev-9', 'file', 'h2'), ('drive_event', 'file-2', NULL, 'file', 'h3')");
    // Every column of this row is NULL, so it shows the value the rebuild puts in place of each
    // missing one.
    db->execute("INSERT INTO sync_quarantine (event_id) VALUES (NULL)");
    // The namespace arrives with two leading blanks, while the ids checked below are derived from
    // the bare tenant, so the installer has to trim it before deriving anything.
    db->transaction([&](Database& tx) { SyncQuarantineSchema::installOrRebuild(tx, QStringLiteral("  ") + kTenant); });

    ASSERT_TRUE(SyncQuarantineSchema::isCurrentShape(*db));
    EXPECT_TRUE(db->tableExists("sync_quarantine_legacy_v27"));
    EXPECT_FALSE(db->tableExists("sync_quarantine_legacy_v27_1"));
    // Ordering by rowid keeps the rows in the order they were inserted above, which is what lets
    // the checks address them by position. The column positions used below follow this SELECT
    // list.
    const auto rows = db->query("SELECT quarantine_id, source_ref, scope, element_index, error_code, attempt_count, "
                                "first_seen_at, last_attempt_at, status, next_attempt_at, transport FROM sync_quarantine "
                                "ORDER BY rowid");
    ASSERT_EQ(rows.size(), 5);
    // The first of the duplicates keeps its source, and its id follows from element 2, hash h, the
    // tenant, peer, no revision and lan.
    EXPECT_EQ(rows[0].at(0).toText(), SyncQuarantineSchema::syncQuarantineIdFor(2, "h", kTenant, "peer", std::nullopt, "lan"));
    EXPECT_EQ(rows[0].at(1).toText(), QStringLiteral("peer"));
    EXPECT_NE(rows[1].at(1).toText(), QStringLiteral("peer"));  // opaque duplicate source
    // The id of the second duplicate is derived from its replaced source, so recomputing an id
    // from a stored row still gives the stored id.
    EXPECT_EQ(rows[1].at(0).toText(), SyncQuarantineSchema::syncQuarantineIdFor(2, "h", kTenant, rows[1].at(1).toText(),
                                                                                 std::nullopt, "lan"));
    // A drive file with a known revision is identified by tenant, file and revision alone; its
    // payload hash h2 plays no part.
    EXPECT_EQ(rows[2].at(0).toText(), SyncQuarantineSchema::syncDriveFileQuarantineIdFor(kTenant, "file-1", "rev-9"));
    // Without a revision the general derivation applies, and a missing element index counts as 0
    // there. The column itself stays NULL, so the row does not claim an index it never had.
    EXPECT_EQ(rows[3].at(0).toText(),
              SyncQuarantineSchema::syncQuarantineIdFor(0, "h3", kTenant, "file-2", std::nullopt, "drive_event"));
    EXPECT_TRUE(rows[3].at(3).isNull());
    const SqlRow& bare = rows[4];
    EXPECT_EQ(bare.at(4).toText(), QStringLiteral("legacy_quarantine_unknown"));
    // A missing attempt count becomes 1 and not 0.
    EXPECT_EQ(bare.at(5).toInteger(), 1);
    // Positions 6, 7 and 9 are the first-seen, last-attempt and next-attempt times; missing ones
    // become the start of the Unix epoch.
    for (int c : {6, 7, 9})
        EXPECT_EQ(bare.at(c).toText(), QStringLiteral("1970-01-01T00:00:00.000Z"));
    EXPECT_EQ(bare.at(8).toText(), QStringLiteral("pending"));
    EXPECT_EQ(bare.at(10).toText(), QStringLiteral("legacy"));
    EXPECT_EQ(SyncQuarantineSchema::syncSourceRevisionToken(QStringLiteral("abc")), QStringLiteral("1:3:abc"));
    // The length in the token counts UTF-8 bytes: é is one character but two bytes, so it gives 2,
    // while abc gives 3.
    EXPECT_EQ(SyncQuarantineSchema::syncSourceRevisionToken(QStringLiteral("\u00e9")), QStringLiteral("1:2:\u00e9"));
}

// An upgrade runs the installers without a tenant namespace: a legacy quarantine with rows
// must neither fail the open nor lose its rows. It takes the tenant from the setting when the
// database has one, otherwise it waits for an install that knows it.
TEST_F(SyncSchemaTest, LegacyQuarantineWithRowsNeverFailsTheOpen)
{
    auto db = plain("q-upgrade.db");
    legacy_clinic_fixture::buildSchema(*db, 38);
    // This shape has no source_ref column, so the rebuild has to take the source from somewhere
    // else, and the id checked below shows that it takes the event id.
    db->execute("CREATE TABLE sync_quarantine (event_id TEXT, transport TEXT, payload_hash TEXT, error_code TEXT)");
    db->execute("INSERT INTO sync_quarantine VALUES ('ev1', 'lan', 'h', 'stale')");
    db->close();
    db = syncdb::openClinic(factory, path("q-upgrade.db"));
    // Neither the open nor the settings name a tenant, and the ids depend on one, so the table
    // keeps its old shape and its row.
    EXPECT_FALSE(SyncQuarantineSchema::isCurrentShape(*db));
    EXPECT_EQ(count(*db, "sync_quarantine"), 1);
    // The rebuild is not tied to the first open: a later open that brings the tenant completes it.
    db = syncdb::reopen(factory, db, kTenant);
    ASSERT_TRUE(SyncQuarantineSchema::isCurrentShape(*db));
    EXPECT_EQ(db->queryValue("SELECT quarantine_id FROM sync_quarantine").toText(),
              SyncQuarantineSchema::syncQuarantineIdFor(0, "h", kTenant, "ev1", std::nullopt, "lan"));
    EXPECT_TRUE(db->objectExists("index", "idx_sync_quarantine_event_id"));

    // A current-shaped table with rows is left alone without a tenant.
    db->execute("INSERT INTO sync_quarantine (quarantine_id, transport, source_ref, scope, payload_hash, error_code, "
                "first_seen_at, last_attempt_at, next_attempt_at) VALUES ('q2', 'lan', 's', 'element', 'h', 'c', 'a', "
                "'b', 'c')");
    // The id q2 was not derived from its row, and it still stays, because a table already in the
    // current shape is not rebuilt.
    db = syncdb::reopen(factory, db);
    EXPECT_EQ(count(*db, "sync_quarantine"), 2);
}

TEST_F(SyncSchemaTest, AuthorityFloorRefusesEveryBrokenRuleAndBackfillsOlderRows)
{
    auto db = fresh("floor.db");
    const QString digest(64, u'a');
    // The second value serves as both issue time and server time, so a case gives one start and
    // one end. OR REPLACE matters because the accepted cases write the same tenant, licence and
    // certificate, which would otherwise clash on the key.
    auto insert = [&](const QList<SqlValue>& values) {
        db->execute("INSERT OR REPLACE INTO sync_admission_authority_floor (tenant_namespace, license_id, "
                    "authority_certificate_id, server_revision, issued_at_utc_ms, server_time_utc_ms, valid_until_utc_ms, "
                    "key_epoch_floor, authorization_revision, roster_digest, observed_at_utc_ms, terminal_stale) VALUES "
                    "(?1, 'lic', 'cert', 1, ?2, ?2, ?3, 1, 1, ?4, 5, ?5)",
                    values);
    };
    struct Case {
        const char* name;
        QList<SqlValue> values;
        bool ok;
    };
    // The window runs from issue to validity end: 301000 - 1000 = 300000 ms is the longest
    // accepted, 301001 gives 300001 and is refused, and so is a window of 0. The guard gives one
    // message for each kind of refusal, so each refused case breaks a single rule and keeps its
    // other values valid.
    const std::vector<Case> cases = {
        {"window of 300000 ms", {"t", 1000, 301000, digest, 0}, true},
        {"window of 300001 ms", {"t", 1000, 301001, digest, 0}, false},
        {"window of 0 ms", {"t", 1000, 1000, digest, 0}, false},
        {"upper-case digest", {"t", 1000, 2000, QString(63, u'a') + u'A', 0}, false},
        {"63-character digest", {"t", 1000, 2000, QString(63, u'a'), 0}, false},
        {"tenant with a trailing blank", {"t ", 1000, 2000, digest, 0}, false},
        {"tenant of 129 characters", {QString(129, u't'), 1000, 2000, digest, 0}, false},
        {"terminal_stale 2", {"t", 1000, 2000, digest, 2}, false},
        {"terminal_stale 1", {"t", 1000, 2000, digest, 1}, true},
    };
    for (const auto& c : cases) {
        // An empty message means the insert went through, so accepted and refused cases can share
        // the same call.
        const QString message = failure([&] { insert(c.values); });
        if (c.ok)
            EXPECT_TRUE(message.isEmpty()) << c.name << ": " << message.toStdString();
        else
            EXPECT_TRUE(message.contains("invalid authority floor")) << c.name << ": " << message.toStdString();
    }

    auto old = plain("floor-old.db");
    old->execute("CREATE TABLE sync_admission_authority_floor (tenant_namespace TEXT NOT NULL, license_id TEXT NOT NULL, "
                 "authority_certificate_id TEXT NOT NULL, server_revision INTEGER NOT NULL, server_time_utc_ms INTEGER "
                 "NOT NULL, roster_digest TEXT NOT NULL, observed_at_utc_ms INTEGER NOT NULL, PRIMARY KEY "
                 "(tenant_namespace, license_id, authority_certificate_id))");
    old->execute("INSERT INTO sync_admission_authority_floor VALUES ('t', 'l', 'c', 3, 7000, ?1, 7000)", {digest});
    old->transaction([&](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
    const auto before = masterSnapshot(*old);
    // A second install on the migrated table must change nothing in the schema, since installers
    // run again on later opens.
    old->transaction([&](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
    EXPECT_EQ(masterSnapshot(*old), before);
    const auto row = old->query("SELECT issued_at_utc_ms, valid_until_utc_ms, key_epoch_floor FROM sync_admission_authority_floor");
    // The old row has no issue time, so its server time of 7000 is used. The validity end becomes
    // 7000 + 300000 = 307000, the longest window the guard accepts.
    EXPECT_EQ(row[0].at(0).toInteger(), 7000);
    EXPECT_EQ(row[0].at(1).toInteger(), 307000);
    // A migrated row keeps key epoch 0, so an update that leaves it there is refused.
    EXPECT_TRUE(failure([&] { old->execute("UPDATE sync_admission_authority_floor SET observed_at_utc_ms = 8000"); })
                    .contains("invalid authority floor"));
}

TEST_F(SyncSchemaTest, ApplySideTablesOfOlderShapesAreUpgradedInPlace)
{
    auto db = plain("apply.db");
    legacy_clinic_fixture::buildSchema(*db, 38);
    // Only request_generation has to be added to this shape; the check below expects 0 for the row
    // stored before the column existed.
    db->execute("CREATE TABLE sync_media_recovery_queue (event_id TEXT NOT NULL, path TEXT NOT NULL, expected_content_hash "
                "TEXT, status TEXT NOT NULL DEFAULT 'pending', attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at "
                "TEXT NOT NULL, last_attempt_at TEXT, last_error_code TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT "
                "NULL, PRIMARY KEY (event_id, path))");
    db->execute("INSERT INTO sync_media_recovery_queue (event_id, path, next_attempt_at, created_at, updated_at) VALUES "
                "('e', 'p', 'n', 'c', 'u')");
    db->execute("CREATE TABLE patient_erasure_media_queue (tenant_namespace TEXT NOT NULL, event_id TEXT NOT NULL, path "
                "TEXT NOT NULL, patient_id TEXT NOT NULL, doc_type TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
                "attempt_count INTEGER NOT NULL DEFAULT 0, next_attempt_at TEXT NOT NULL, last_attempt_at TEXT, "
                "last_error_code TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY "
                "(tenant_namespace, event_id, path))");
    // The two rows differ only in path and next attempt time: one is a readable time, the other is
    // the word soon.
    db->execute("INSERT INTO patient_erasure_media_queue (tenant_namespace, event_id, path, patient_id, doc_type, "
                "next_attempt_at, created_at, updated_at) VALUES ('t', 'e', 'ok', 'P1', 'x', '2024-01-01T00:00:00.000Z', "
                "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'), ('t', 'e', 'bad', 'P1', 'x', 'soon', "
                "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
    db->close();
    db = syncdb::openClinic(factory, path("apply.db"), kTenant);
    EXPECT_EQ(db->queryValue("SELECT request_generation FROM sync_media_recovery_queue").toInteger(), 0);
    // The old table has twelve columns, so the upgrade adds four.
    EXPECT_EQ(columnNames(*db, "patient_erasure_media_queue").size(), 16);
    // Sorting by path puts bad before ok, so rows[0] is the unreadable entry and rows[1] the
    // readable one.
    const auto rows = db->query("SELECT path, status, last_error_code, attempt_count, next_attempt_at, created_at, "
                                "updated_at FROM patient_erasure_media_queue ORDER BY path");
    // A row whose time cannot be read is neither dropped nor left pending: it is kept as blocked
    // under a code that says why.
    EXPECT_EQ(rows[0].at(1).toText(), QStringLiteral("blocked"));
    EXPECT_EQ(rows[0].at(2).toText(), QStringLiteral("legacy_row_invalid"));
    EXPECT_EQ(rows[0].at(3).toInteger(), 0);
    // The creation time of the blocked row was readable, so it is still rewritten from three
    // fraction digits to six.
    EXPECT_EQ(rows[0].at(5).toText(), QStringLiteral("2024-01-01T00:00:00.000000Z"));
    // The readable row keeps its place in the queue, its times rewritten in canonical form so the
    // drainer's text comparisons order it correctly.
    EXPECT_EQ(rows[1].at(1).toText(), QStringLiteral("pending"));
    for (int column : {4, 5, 6})
        EXPECT_EQ(rows[1].at(column).toText(), QStringLiteral("2024-01-01T00:00:00.000000Z")) << column;
    // The held-back row reads as well formed, so health names its code instead of a malformed entry.
    const PatientErasureMediaQueueHealth health = PatientErasureMediaQueue::health(*db);
    // Only the readable row counts as pending; the blocked one appears under its code instead.
    EXPECT_EQ(health.pending, 1);
    EXPECT_EQ(health.perCode.value("legacy_row_invalid"), 1);
    EXPECT_EQ(health.perCode.value("malformed_entry"), 0);
}

TEST_F(SyncSchemaTest, LegacyC18LedgerMovesToTheCurrentKeyOnlyWithSoundRows)
{
    // The old key has three columns and the current one four, so the table has to be rebuilt and
    // its rows checked on the way.
    const char* legacy = "CREATE TABLE dental_c18_approval_receipt_ledger (tenant_namespace TEXT NOT NULL, scope TEXT NOT "
                         "NULL, revision INTEGER NOT NULL, receipt_id TEXT NOT NULL, receipt_hash TEXT NOT NULL, "
                         "evidence_digest TEXT NOT NULL, clinical_decision TEXT NOT NULL, legal_decision TEXT NOT NULL, "
                         "issued_at_utc_ms INTEGER NOT NULL, valid_until_utc_ms INTEGER NOT NULL, canonical_receipt TEXT "
                         "NOT NULL, PRIMARY KEY (tenant_namespace, scope, revision))";
    auto db = plain("c18.db");
    legacy_clinic_fixture::buildSchema(*db, 38);
    db->execute(legacy);
    // The single argument fills both the receipt hash and the evidence digest with 64 zeros, which
    // is not the SHA-256 of the receipt text.
    db->execute(QStringLiteral("INSERT INTO dental_c18_approval_receipt_ledger VALUES ('t', 'dental.core.c18', 1, 'r', '%1', "
                               "'%1', 'approved', 'pending', 1, 2, '{\"a\":1}')")
                    .arg(QString(64, u'0')));
    db->close();
    // The receipt's hash is not its text's: the open fails and leaves the table as it was.
    const QString message = failure([&] { syncdb::openClinic(factory, path("c18.db"), kTenant); });
    EXPECT_TRUE(message.contains("C18 approval legacy rows contain an invalid canonical receipt.")) << message.toStdString();

    // With no rows there is nothing to refuse, so an empty ledger of the old shape must upgrade
    // without error.
    auto empty = plain("c18-empty.db");
    legacy_clinic_fixture::buildSchema(*empty, 38);
    empty->execute(legacy);
    empty->close();
    empty = syncdb::openClinic(factory, path("c18-empty.db"), kTenant);
    int keyColumns = 0;
    // primaryKeyIndex is 0 for a column outside the key, so the sum counts the key columns.
    for (const auto& c : empty->tableInfo("dental_c18_approval_receipt_ledger"))
        keyColumns += c.primaryKeyIndex != 0;
    EXPECT_EQ(keyColumns, 4);
}

// A legacy row moves only when its canonical receipt decodes and agrees with the row: a
// canonical JSON text whose hash is the row's is not enough.
TEST_F(SyncSchemaTest, LegacyC18RowsMoveOnlyWithAReceiptThatAgrees)
{
    const char* legacy = "CREATE TABLE dental_c18_approval_receipt_ledger (tenant_namespace TEXT NOT NULL, scope TEXT NOT "
                         "NULL, revision INTEGER NOT NULL, receipt_id TEXT NOT NULL, receipt_hash TEXT NOT NULL, "
                         "evidence_digest TEXT NOT NULL, clinical_decision TEXT NOT NULL, legal_decision TEXT NOT NULL, "
                         "issued_at_utc_ms INTEGER NOT NULL, valid_until_utc_ms INTEGER NOT NULL, canonical_receipt TEXT "
                         "NOT NULL, PRIMARY KEY (tenant_namespace, scope, revision))";
    // Scope and legal decision are not set here, so the row seeded below as dental.core.c18 and
    // pending agrees only as long as those are the defaults. The other values repeat what the seed
    // writes: tenant t, revision 1, receipt r and the times 1000 and 2000.
    DentalC18ApprovalReceipt r;
    r.tenantNamespace = QStringLiteral("t");
    r.revision = 1;
    r.receiptId = QStringLiteral("r");
    r.evidenceDigest = QString(64, u'0');
    r.clinicalDecision = DentalC18ApprovalDecision::approved;
    r.issuedAt = Instant::fromMillis(1000);
    r.validUntil = Instant::fromMillis(2000);
    r.clinicalKeyId = r.legalKeyId = QStringLiteral("k");
    r.clinicalSignature = r.legalSignature = QByteArray(31, '\0') + QByteArray(1, '\1') + QByteArray(31, '\0') + QByteArray(1, '\1');
    const QString sound = DentalC18ApprovalReceiptCodec::encode(r);
    const QString notAReceipt = QStringLiteral("{\"a\":1}");
    // The hash is computed from whatever document is passed in, so the hash check holds for each
    // seed and a refusal has to come from decoding or from comparing the row. The issue time is a
    // separate argument so that the row can be made to differ from the receipt.
    const auto seed = [&](const char* file, const QString& document, std::int64_t issued) {
        auto db = plain(QString::fromLatin1(file));
        legacy_clinic_fixture::buildSchema(*db, 38);
        db->execute(legacy);
        db->execute(QStringLiteral("INSERT INTO dental_c18_approval_receipt_ledger VALUES ('t', 'dental.core.c18', 1, "
                                   "'r', ?, ?, 'approved', 'pending', ?, 2000, ?)"),
                    {SqlValue(ByteCodecs::hexEncode(CryptoPrimitives::sha256(document.toUtf8()))), SqlValue(QString(64, u'0')),
                     SqlValue(qint64(issued)), SqlValue(document)});
        db->close();
    };
    seed("c18-sound.db", sound, 1000);
    auto moved = syncdb::openClinic(factory, path("c18-sound.db"), kTenant);
    // The receipt must arrive with its text unchanged, because the stored hash covers exactly
    // those bytes.
    EXPECT_EQ(moved->query("SELECT canonical_receipt FROM dental_c18_approval_receipt_ledger").at(0).at(0).text(), sound);

    const QString refused = QStringLiteral("C18 approval legacy rows contain an invalid canonical receipt.");
    // The text is valid JSON and its hash matches, but it does not decode as a receipt.
    seed("c18-not-a-receipt.db", notAReceipt, 1000);
    EXPECT_TRUE(failure([&] { syncdb::openClinic(factory, path("c18-not-a-receipt.db"), kTenant); }).contains(refused));
    // The receipt says it was issued at 1000 and the row says 1001, so a difference of one
    // millisecond is enough to refuse the move.
    seed("c18-disagrees.db", sound, 1001);
    EXPECT_TRUE(failure([&] { syncdb::openClinic(factory, path("c18-disagrees.db"), kTenant); }).contains(refused));
}

TEST_F(SyncSchemaTest, InventoryPolicyRefusesOnlyAfterTheCutover)
{
    auto db = fresh("inventory.db");
    using T = SyncEntityType;
    // The policy answers with an optional code; no value means the write may proceed and is shown
    // here as none. Each question gets its own transaction on the same database, so answers follow
    // the rows stored so far.
    auto ask = [&](const QString& id, T type, const JsonObject& values = {}) {
        return db->transaction([&](Database& tx) { return InventoryMigrationPolicy::rejectionFor(tx, id, type, values); })
            .value_or(QStringLiteral("none"));
    };
    const QString forbidden = QStringLiteral("inventory_migration_marker_mutation_forbidden");
    const QString after = QStringLiteral("inventory_legacy_write_after_cutover");
    const JsonObject stockIssue{{QStringLiteral("doc_type"), QStringLiteral("stock_issue")}};
    // The marker key is refused even before the cutover, since an incoming setting must not be
    // able to bring the cutover about.
    EXPECT_EQ(ask("dental_inventory_migration_v1", T::sharedSetting), forbidden);
    EXPECT_EQ(ask("template_stock_items", T::sharedSetting), "none");
    EXPECT_EQ(ask("D-1", T::document, stockIssue), "none");

    // Storing the marker row directly is what puts the database after the cutover; the same stock
    // questions get a different answer from here on.
    db->execute("INSERT INTO device_settings VALUES ('dental_inventory_migration_v1', '1')");
    db->execute("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) VALUES "
                "('D-9', 'P1', 'p', 'f', 'stock_issue', 'c')");
    // The marker keeps its own code after the cutover and does not fall under the general one.
    EXPECT_EQ(ask("dental_inventory_migration_v1", T::sharedSetting), forbidden);
    EXPECT_EQ(ask("template_stock_batches", T::sharedSetting), after);
    EXPECT_EQ(ask("template_reminder", T::sharedSetting), "none");
    // The incoming values say xray, but the stored D-9 is a stock issue, and the stored type
    // counts. Relabelling a stock document does not get the write through.
    EXPECT_EQ(ask("D-9", T::document, {{QStringLiteral("doc_type"), QStringLiteral("xray")}}), after);
    // D-10 is not stored, so only the incoming type is there to judge, and xray is not a stock
    // type.
    EXPECT_EQ(ask("D-10", T::document, {{QStringLiteral("doc_type"), QStringLiteral("xray")}}), "none");
    EXPECT_EQ(ask("B-1", T::bill), "none");
}

// A refusal is thrown as its own type with its code, so a writer can stand back from a write after
// the cutover while the marker's refusal stays a failure.
TEST(InventoryMigrationPolicyRefusal, EachRefusalArrivesAsItsTypeWithItsCode)
{
    using R = InventoryMigrationPolicy::Refusal;
    // The two text columns hold what thrownWhat reports when it expects each type. The prefix
    // unexpected marks an exception of another type. The cutover refusal matches both types, so a
    // handler for StateError catches it too, while the marker refusal matches StateError alone.
    const struct {
        R refusal;
        const char* asCutover;
        const char* asStateError;
    } cases[] = {
        {R::legacyWriteAfterCutover, "inventory_legacy_write_after_cutover", "inventory_legacy_write_after_cutover"},
        {R::markerMutation, "unexpected inventory_migration_marker_mutation_forbidden",
         "inventory_migration_marker_mutation_forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asStateError);
        // The code looked up for a refusal and the text carried by its exception must be the same
        // string, so callers can compare either one.
        EXPECT_EQ(InventoryMigrationPolicy::codeOf(c.refusal), QString::fromLatin1(c.asStateError));
        EXPECT_EQ(thrownWhat<InventoryLegacyWriteAfterCutover>([&] { InventoryMigrationPolicy::refuse(c.refusal); }),
                  c.asCutover);
        EXPECT_EQ(thrownWhat<StateError>([&] { InventoryMigrationPolicy::refuse(c.refusal); }), c.asStateError);
    }
}

}  // namespace
