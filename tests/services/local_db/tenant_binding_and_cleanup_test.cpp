#include "support/local_db_test_features.h"
#include "services/local_db/local_db_csv_import_sessions.h"
#include "local_db_test_fixture.h"

#include "runtime/debug_log.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "utils/identifier_validators.h"

#include <QFileInfo>

#include <unistd.h>

using namespace local_db_service_test;

namespace {

// Only HalvyraError is turned into its message; an exception of another type passes through and
// fails the test. "<no error>" makes a call that wrongly succeeds visible in the comparison.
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

class TenantBindingTest : public LocalDbFixture {};

// SetUp hands the repository to the fixture before any service is made, and each test keeps the
// same object, so it can change the active set or switch on failure while the service is running.
class StaleImportCleanupTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        repository = std::make_shared<Repository>();
        csvImportSessions = repository;
        cache = supportRoot + QStringLiteral("/import-cache");
        QDir().mkpath(cache);
        // This file lies beyond the import cache and serves as the target for paths that lead out
        // of it; its content is compared after the cleanup.
        outside = dir.path() + QStringLiteral("/outside.csv");
        writeBytes(outside, "outside");
    }
    // The CSV import's repository, as it is specified: stale means older than 24 hours and not
    // active; rows, issues and the session go together.
    class Repository final : public LocalDbCsvImportSessions {
    public:
        QSet<QString> active;
        bool failing = false;
        QSet<QString> activeSessions() override { return active; }
        QStringList removeStaleSessions(Database& db, const QSet<QString>& activeIds, Instant now) override
        {
            if (failing)
                throw StateError(QStringLiteral("boom"));
            QStringList owned;
            // The cutoff is 86,400 seconds back and the comparison is strict, so a session exactly
            // 24 hours old stays. Comparing as text works because session() writes its times with
            // the same toIsoString().
            const QString cutoff = now.plusSeconds(-86400).toIsoString();
            db.transaction([&](Database& tx) {
                const auto rows = tx.query(QStringLiteral("SELECT id, owned_temp_path FROM csv_import_sessions "
                                                          "WHERE updated_at < ?1 ORDER BY updated_at, id"),
                                           {cutoff});
                for (const auto& row : rows) {
                    const QString id = row.at(0).toText();
                    // An active session is skipped whatever its age, and its path is not returned
                    // either, so its file is not offered for deletion.
                    if (activeIds.contains(id))
                        continue;
                    for (const char* table : {"csv_import_rows", "csv_import_issues"})
                        tx.execute(QStringLiteral("DELETE FROM %1 WHERE session_id = ?1").arg(QLatin1String(table)), {id});
                    tx.execute(QStringLiteral("DELETE FROM csv_import_sessions WHERE id = ?1"), {id});
                    // Paths are only collected here; no file is touched inside the transaction.
                    // Sessions without a path are removed but add nothing to the list.
                    if (!row.at(1).isNull() && !row.at(1).toText().isEmpty())
                        owned.append(row.at(1).toText());
                }
            });
            return owned;
        }
    };
    // The age decides the outcome: 25 hours puts updated_at 90,000 seconds back, before the
    // cutoff, and 23 hours puts it 82,800 back, after it. One row in each child table shows
    // whether the three tables are cleared together.
    void session(LocalDbService& s, const QString& id, int hoursAgo, const QString& path)
    {
        auto db = s.database();
        db->execute(QStringLiteral("INSERT INTO csv_import_sessions VALUES (?1, ?2, ?3)"),
                    {id, clock->now().plusSeconds(-3600 * hoursAgo).toIsoString(), path});
        db->execute(QStringLiteral("INSERT INTO csv_import_rows VALUES (?1, 1)"), {id});
        db->execute(QStringLiteral("INSERT INTO csv_import_issues VALUES (?1, 1)"), {id});
    }
    // The session table is keyed by "id" and the two child tables by "session_id", so the column
    // is chosen from the table name.
    qint64 count(LocalDbService& s, const QString& table, const QString& id)
    {
        return s.database()
            ->queryValue(QStringLiteral("SELECT count(*) FROM %1 WHERE %2 = ?1")
                             .arg(table, table == u"csv_import_sessions" ? QStringLiteral("id") : QStringLiteral("session_id")),
                         {id})
            .toInteger();
    }

    QString cache;
    QString outside;
    std::shared_ptr<Repository> repository;
};

}  // namespace

TEST_F(TenantBindingTest, RecordRoundTripsAndRefusesOtherShapes)
{
    TenantBindingRecord record;
    record.clinicCode = QStringLiteral("CODE \"1\"");
    record.tenantNamespace = kNamespace;
    record.mediaStorageKeys = QStringLiteral("[\"A\"]");
    const QByteArray bytes = record.encode();
    // The bytes are compared exactly: the order of the keys is fixed, an unset field is written as
    // null rather than left out, and a value that is itself JSON is stored as an escaped string.
    EXPECT_EQ(bytes, QByteArray("{\"version\":1,\"clinic_code\":\"CODE \\\"1\\\"\",\"local_data_tenant_namespace\":\"")
                         + kNamespace.toLatin1()
                         + "\",\"local_data_tenant_aliases_v1\":null,\"clinical_media_storage_keys_v1\":\"[\\\"A\\\"]\"}");
    EXPECT_EQ(TenantBindingRecord::decode(bytes), record);
    // The refused inputs are empty text, an array, another version number, a number where text or
    // null belongs, and an object that lacks keys. The last shows that a missing key is not read
    // as null.
    for (const char* bad : {"", "[]", "{\"version\":2,\"clinic_code\":null,\"local_data_tenant_namespace\":null,"
                                      "\"local_data_tenant_aliases_v1\":null,\"clinical_media_storage_keys_v1\":null}",
                            "{\"version\":1,\"clinic_code\":1,\"local_data_tenant_namespace\":null,"
                            "\"local_data_tenant_aliases_v1\":null,\"clinical_media_storage_keys_v1\":null}",
                            "{\"version\":1,\"clinic_code\":null}"})
        EXPECT_FALSE(TenantBindingRecord::decode(QByteArray(bad)).has_value()) << bad;
}

TEST_F(TenantBindingTest, UnreadableRecordIsNeverTakenForNone)
{
    auto& s = openService();
    s.saveSetting(QStringLiteral("local_data_tenant_namespace"), kNamespace);
    // The stored record is overwritten behind the service's back. The caches are cleared next,
    // since a value remembered from the save above could otherwise answer the read and hide the
    // damage.
    secure->put(QStringLiteral("tessaro.local_tenant_binding_v1"), QStringLiteral("garbage"));
    SensitiveMemoryCacheRegistry::clearAll();
    EXPECT_EQ(errorOf([&] { s.getSetting(QStringLiteral("local_data_tenant_namespace")); }),
              QStringLiteral("tenant_binding_record_malformed"));
    EXPECT_EQ(errorOf([&] { s.getDriveTenantNamespaces(); }), QStringLiteral("tenant_binding_record_malformed"));
}

TEST_F(TenantBindingTest, OpenBringsTheCopiesIntoLineWithTheRecord)
{
    auto& s = openService();
    s.saveSetting(QStringLiteral("clinic_code"), QStringLiteral("OLD"));
    s.saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("stale"));
    s.saveSetting(QStringLiteral("local_data_tenant_aliases_v1"), QStringLiteral("[\"stale\"]"));
    TenantBindingRecord record;
    record.clinicCode = QStringLiteral("NEW");
    record.tenantNamespace = kNamespace;
    record.mediaStorageKeys = QStringLiteral("[\"NEW\"]");
    // Writing through the record store leaves the older values saved above to be corrected by the
    // next open. The record sets no aliases, which tests removal as well as replacement.
    s.tenantBindingRecords().write(record);
    closeService();
    // Emptied after closing, so the list checked below holds only what the second open passes on.
    schema->tenants.clear();

    auto& reopened = openService();
    EXPECT_EQ(schema->tenants, QStringList{kNamespace});  // the record's namespace reaches the sync schema
    // Reads the table itself instead of calling getSetting, so the check sees the stored copy, and
    // tells a missing row from an empty value.
    const auto row = [&](const char* key) {
        const auto rows = reopened.database()->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"),
                                                     {QString::fromLatin1(key)});
        return rows.isEmpty() ? std::nullopt : std::optional<QString>(rows.first().at(0).toText());
    };
    EXPECT_EQ(row("local_data_tenant_namespace"), kNamespace);
    // A null field in the record deletes its row; a leftover alias list would keep naming the old
    // tenant.
    EXPECT_EQ(row("local_data_tenant_aliases_v1"), std::nullopt);
    EXPECT_EQ(row("clinical_media_storage_keys_v1"), QStringLiteral("[\"NEW\"]"));
    // The clinic code's copy is checked in secure storage under a key of its own, not in
    // device_settings.
    EXPECT_EQ(secure->text(QStringLiteral("tessaro.clinic_code")), QStringLiteral("NEW"));
}

TEST_F(TenantBindingTest, LegacyFingerprintIsACanonicalNamespace)
{
    auto& s = makeService();
    const QString fingerprint = s.tenantBindingRecords().legacyTenantFingerprint(QStringLiteral("OLD-LICENSE-7"));
    EXPECT_TRUE(IdentifierValidators::isLegacyTenantFingerprint(fingerprint));
    EXPECT_EQ(fingerprint, s.tenantBindingRecords().legacyTenantFingerprint(QStringLiteral("OLD-LICENSE-7")));
    EXPECT_NE(fingerprint, s.tenantBindingRecords().legacyTenantFingerprint(QStringLiteral("OLD-LICENSE-8")));
    // The license text has spaces around it here, yet the identity must contain the fingerprint of
    // the unpadded text, so the input is trimmed before it is hashed.
    const auto identity = IdentifierValidators::strictRegistryTenantIdentityForClinic(
        kNamespace, QStringLiteral("  OLD-LICENSE-7 "), &s.tenantBindingRecords());
    EXPECT_TRUE(identity.allFingerprints().contains(fingerprint));
}

TEST_F(StaleImportCleanupTest, StaleSessionsGoWithTheirCachedFilesOnly)
{
    auto& s = makeService();
    s.init();
    writeBytes(cache + QStringLiteral("/stale.csv"), "a");
    writeBytes(cache + QStringLiteral("/active.csv"), "b");
    // The link's own path is inside the cache and only its target is not, so a check of the path
    // text alone would accept it.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(cache + QStringLiteral("/link.csv")).constData()),
              0);
    // Paths come in two forms, relative with the cache folder's name in front and absolute.
    // "active" is as old as "stale", so only its place in the active set can save it.
    session(s, QStringLiteral("stale"), 25, QStringLiteral("import-cache/stale.csv"));
    session(s, QStringLiteral("active"), 25, cache + QStringLiteral("/active.csv"));
    session(s, QStringLiteral("fresh"), 23, QStringLiteral("import-cache/fresh.csv"));
    // This path starts with the cache folder's name but climbs out through "..", so comparing the
    // beginning of the text is not enough.
    session(s, QStringLiteral("escape"), 30, QStringLiteral("import-cache/../../outside.csv"));
    session(s, QStringLiteral("link"), 30, QStringLiteral("import-cache/link.csv"));
    repository->active = {QStringLiteral("active")};
    QStringList logs;
    DebugLog::setEnabled(true);
    // The sink holds a reference to the local list, so it is taken out again right after the
    // cleanup, before the list goes out of scope.
    DebugLog::setSink([&](const QString& line) { logs.append(line); });
    s.cleanupStaleCsvImportSessions();
    DebugLog::setSink({});
    DebugLog::setEnabled(false);

    for (const char* table : {"csv_import_sessions", "csv_import_rows", "csv_import_issues"}) {
        EXPECT_EQ(count(s, QString::fromLatin1(table), QStringLiteral("stale")), 0) << table;
        EXPECT_EQ(count(s, QString::fromLatin1(table), QStringLiteral("active")), 1) << table;
        EXPECT_EQ(count(s, QString::fromLatin1(table), QStringLiteral("fresh")), 1) << table;
        // The session is removed even though its file is refused: a bad path must not keep old
        // import data in the database.
        EXPECT_EQ(count(s, QString::fromLatin1(table), QStringLiteral("escape")), 0) << table;
    }
    EXPECT_FALSE(QFileInfo::exists(cache + QStringLiteral("/stale.csv")));
    EXPECT_TRUE(QFileInfo::exists(cache + QStringLiteral("/active.csv")));
    EXPECT_EQ(readBytes(outside), QByteArray("outside"));
    EXPECT_TRUE(QFileInfo(cache + QStringLiteral("/link.csv")).isSymLink());  // its target lies outside
    // One line each for "escape" and "link". "stale" is deleted without a complaint, and "active"
    // and "fresh" never reach the file check.
    EXPECT_EQ(logs.count(QStringLiteral("[SECURITY] Rejected CSV cache cleanup outside the import cache")), 2);
}

TEST_F(StaleImportCleanupTest, WithoutTheCacheFolderSessionsStillGo)
{
    // With the folder gone there is no file to delete, but the database part of the cleanup has to
    // run all the same.
    QDir(cache).removeRecursively();
    auto& s = makeService();
    s.init();
    session(s, QStringLiteral("stale"), 25, QStringLiteral("import-cache/stale.csv"));
    s.cleanupStaleCsvImportSessions();
    EXPECT_EQ(count(s, QStringLiteral("csv_import_sessions"), QStringLiteral("stale")), 0);

    // A failing repository is logged and never fails its caller.
    repository->failing = true;
    EXPECT_NO_THROW(s.cleanupStaleCsvImportSessions());
}

TEST_F(StaleImportCleanupTest, LegacySyncQueueIsEmptiedWhenItExists)
{
    auto& s = openService();
    s.database()->execute(QStringLiteral("INSERT INTO sync_queue (entity_id, status) VALUES ('p1', 'pending')"));
    s.discardLegacySyncQueue();
    EXPECT_EQ(s.database()->queryValue(QStringLiteral("SELECT count(*) FROM sync_queue")).toInteger(), 0);
    // With the table dropped, the second call must cope with a database that never had this queue.
    s.database()->execute(QStringLiteral("DROP TABLE sync_queue"));
    EXPECT_NO_THROW(s.discardLegacySyncQueue());
}
