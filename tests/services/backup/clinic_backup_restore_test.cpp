#include "services/backup/clinic_backup_restore.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/clinical_resources/clinical_resource_test_support.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace clinical_resource_test;

namespace {

const QString kTenant = QStringLiteral("tenant-a");
const QString kGallery = QStringLiteral("dental-image-gallery-v1");

// A restored working copy, opened raw as the restore opens it (no migrations run on it).
class RestoredProjections : public ::testing::Test {
protected:
    std::shared_ptr<Database> open(const QString& name)
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        auto db = factory.open(dir.filePath(name), std::move(options));
        opened.push_back(db);
        return db;
    }
    void TearDown() override
    {
        for (const auto& db : opened)
            db->close();
    }

    static qint64 count(Database& db, const QString& table)
    {
        return db.queryValue(QStringLiteral("SELECT count(*) FROM ") + table).integer();
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::vector<std::shared_ptr<Database>> opened;
};

// The gallery's source root over one tenant's image rows, written out by hand.
QString galleryDigest(const QList<std::pair<QString, QString>>& idAndHash)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(QByteArray("[\"clinical-projection-source-v1\",\"dental-image-gallery-v1\",1,[\"")
                   + kTenant.toUtf8() + "\"]]");
    for (const auto& [id, hash] : idAndHash)
        digest.addData(QStringLiteral("[\"%1\",\"%2\",\"%3\"]").arg(kTenant, id, hash).toUtf8());
    return QString::fromLatin1(digest.result().toHex());
}

} // namespace

TEST_F(RestoredProjections, ABackupOlderThanClinicalResourcesGainsTheTablesWithEmptyProjections)
{
    const auto db = open(QStringLiteral("before-clinical-resources.db"));
    db->execute(QStringLiteral("CREATE TABLE patients (id TEXT PRIMARY KEY)"));
    db->execute(QStringLiteral("CREATE TABLE clinical_search_state (key TEXT PRIMARY KEY, value TEXT)"));
    db->execute(QStringLiteral("INSERT INTO clinical_search_state VALUES ('indexed_at', 'stale')"));

    ClinicBackupRestore::rebuildRestoredProjections(*db, {kTenant});

    for (const QString& table : {QStringLiteral("clinical_resources"), QStringLiteral("clinical_resource_projection_state"),
                                 QStringLiteral("clinical_resource_reader_health")}) {
        SCOPED_TRACE(table.toStdString());
        ASSERT_TRUE(db->tableExists(table));
        EXPECT_EQ(count(*db, table), 0);
    }
    EXPECT_EQ(count(*db, QStringLiteral("clinical_search_state")), 0);

    // The reader-health triggers came with the tables: a dental image filed afterwards is tracked.
    insertRow(*db, rowOf(imageEnvelope(QStringLiteral("img-1"), kTenant, QStringLiteral("P1"))));
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT state FROM clinical_resource_reader_health WHERE resource_id = 'img-1'"))
                  .text(),
              QStringLiteral("unknown"));
}

TEST_F(RestoredProjections, ABackupWithoutTheReaderHealthTableIsRebuiltIntoANewOne)
{
    // A backup of the first clinical resource schema: source and state tables, no reader health.
    struct Case {
        const char* name;
        bool recordedState;
    };
    for (const Case& c : {Case{"no projection state", false}, Case{"a recorded projection state", true}}) {
        SCOPED_TRACE(c.name);
        const auto db = open(QString::fromLatin1(c.name).replace(u' ', u'-') + QStringLiteral(".db"));
        ClinicalResourceSchema::installV29(*db);
        ASSERT_FALSE(db->tableExists(QStringLiteral("clinical_resource_reader_health")));
        const SyncStoredRow image = rowOf(imageEnvelope(QStringLiteral("img-1"), kTenant, QStringLiteral("P1")));
        insertRow(*db, image);
        insertRow(*db, rowOf(findingEnvelope(QStringLiteral("finding-1"))));  // not a gallery source
        if (c.recordedState)
            db->execute(QStringLiteral("INSERT INTO clinical_resource_projection_state VALUES "
                                       "(?, 1, '2024-01-02T03:04:05.000000Z', 'recorded-root')"),
                        {kGallery});

        ClinicBackupRestore::rebuildRestoredProjections(*db, {kTenant});

        const QList<SqlRow> health =
            db->query(QStringLiteral("SELECT tenant_namespace, resource_id, state FROM clinical_resource_reader_health"));
        ASSERT_EQ(health.size(), 1);
        EXPECT_EQ(health.front().at(0).text(), kTenant);
        EXPECT_EQ(health.front().at(1).text(), QStringLiteral("img-1"));
        EXPECT_EQ(health.front().at(2).text(), QStringLiteral("unknown"));

        // Exactly one state row for the gallery, version 1: a new one names the rebuilt source
        // root, a recorded one keeps its own.
        const QList<SqlRow> states = db->query(
            QStringLiteral("SELECT projection_id, version, completed_at, source_root FROM clinical_resource_projection_state"));
        ASSERT_EQ(states.size(), 1);
        EXPECT_EQ(states.front().at(0).text(), kGallery);
        EXPECT_EQ(states.front().at(1).integer(), 1);
        EXPECT_NE(states.front().at(2).text(), QStringLiteral("2024-01-02T03:04:05.000000Z"));
        const QString imageHash = image.value(QStringLiteral("content_hash")).json().toString();
        EXPECT_EQ(states.front().at(3).text(),
                  c.recordedState ? QStringLiteral("recorded-root") : galleryDigest({{QStringLiteral("img-1"), imageHash}}));
    }
}

// A clinic that moved to a new tenant namespace keeps its older one as an alias: resources filed
// under the alias are the clinic's own and are projected, not refused.
TEST_F(RestoredProjections, ResourcesUnderAnAliasNamespaceAreProjected)
{
    const QString alias = QStringLiteral("clinic-before-the-move");
    const auto db = open(QStringLiteral("alias.db"));
    ClinicalResourceSchema::installV29(*db);
    insertRow(*db, rowOf(imageEnvelope(QStringLiteral("img-primary"), kTenant, QStringLiteral("P1"))));
    insertRow(*db, rowOf(imageEnvelope(QStringLiteral("img-alias"), alias, QStringLiteral("P2"))));

    ClinicBackupRestore::rebuildRestoredProjections(*db, {kTenant, alias});

    const QList<SqlRow> health = db->query(
        QStringLiteral("SELECT tenant_namespace, resource_id FROM clinical_resource_reader_health ORDER BY resource_id"));
    ASSERT_EQ(health.size(), 2);
    EXPECT_EQ(health.at(0).at(0).text(), alias);
    EXPECT_EQ(health.at(1).at(0).text(), kTenant);
    EXPECT_EQ(count(*db, QStringLiteral("clinical_resource_projection_state")), 1);
}

namespace {

const QByteArray kLiveStateKey("5c1e8a2f-3b7d-4e9a-8c6f-1d2b3a4e5f60");
const QString kLiveStateNamespace = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

} // namespace

// The live clinic is read over a connection of its own before anything else happens. A live file
// that does not open is the restore's failure ("could not be restored"); a read that fails once
// it is open keeps no settings, so the restore answers that this device is not bound yet; and only
// settings that read without an accepted namespace say there is no verifiable tenant binding.
TEST(PassphraseRestoreLiveState, AnUnopenableLiveFileFailsAndAnUnreadableOneIsNotBound)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    // The backup itself is never read: every case ends before its copy is made.
    const QString source = dir.filePath(QStringLiteral("backup.hvdb"));
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'b'));
    }
    const QString settings = QStringLiteral("CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                            "INSERT INTO device_settings VALUES ('local_data_tenant_namespace', '%1');")
                                 .arg(kLiveStateNamespace);
    const QString notBound = QStringLiteral(
        "This device is not bound to a clinic yet, so a restored clinic could not be opened afterwards. Set this device "
        "up first.");
    struct Case {
        const char* name;
        QString schema;
        QByteArray key;  // what the restore opens the live file with
        QString message;
    };
    const Case cases[] = {
        {"the live file does not open with the live key", settings, QByteArray("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"),
         ClinicBackupRestore::kRestoreFailed},
        {"the settings do not read", QStringLiteral("CREATE TABLE device_settings (name TEXT, value TEXT);"), kLiveStateKey,
         notBound},
        {"the erasure barriers do not read",
         settings + QStringLiteral("CREATE TABLE patient_erasure_barriers (tenant_namespace TEXT PRIMARY KEY) WITHOUT ROWID;"),
         kLiveStateKey, notBound},
        {"no accepted namespace", QStringLiteral("CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT);"), kLiveStateKey,
         QStringLiteral("This device has no verifiable tenant binding, so the backup was not restored.")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.filePath(QStringLiteral("device-%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString livePath = folder + QStringLiteral("/clinic_local.db");
        {
            DatabaseOpenOptions o;
            o.key = SecureBuffer(kLiveStateKey);
            o.singleInstance = false;
            auto db = factory.open(livePath, std::move(o));
            db->executeScript(c.schema);
            db->close();
        }
        const QByteArray before = [&] {
            QFile f(livePath);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        ClinicBackupRestore::Inputs in;
        in.factory = &factory;
        in.liveKey = c.key;
        in.livePath = livePath;
        in.sourcePath = source;
        in.expectedSha256 = QString(64, u'0');
        in.passphrase = QStringLiteral("monsoon clinic ledger 2024");
        const ClinicBackupReport report = ClinicBackupRestore::restoreClinic(in);

        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message.value_or(QString()), c.message);
        EXPECT_FALSE(report.path.has_value());
        QFile f(livePath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before);
        // No working copy was left beside it.
        EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.restoring-*")}, QDir::Files | QDir::Hidden).isEmpty());
    }
}
