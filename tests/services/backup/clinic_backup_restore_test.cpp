#include "services/backup/clinic_backup_restore.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/clinical_resources/clinical_resource_test_support.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QCryptographicHash>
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

    ClinicBackupRestore::_rebuildRestoredProjections(*db, {kTenant});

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

        ClinicBackupRestore::_rebuildRestoredProjections(*db, {kTenant});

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
