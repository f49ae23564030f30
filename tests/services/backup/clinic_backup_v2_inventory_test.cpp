/*
 * Exercises the collection of a clinic's media inventory from a small hand-built snapshot
 * database, covering both a successful run and runs that must fail. The fixture writes rows into a
 * fresh snapshot, then collects with a stub hasher that counts its calls and stands in for reading
 * media files. One test walks the result through reading, freezing and disposal in that order; the
 * other feeds in bad rows and expects an error. Both end by checking that the shared work folder
 * is empty.
 */
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_v2_inventory.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
const QString kTenant = QStringLiteral("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e");
const QString kKey = QStringLiteral("CLINIC42");
const QString kHash = QStringLiteral("e").repeated(64);

class InventoryTest : public ::testing::Test {
protected:
    // Builds a new database holding the tables and tenant setting these tests need, then runs the
    // caller's INSERT statements in the same script. The rows are appended after arg() has
    // replaced %1, so a percent sign in them is left as it is. The pre-incremented counter gives
    // each call its own file, snapshot-1.db, then snapshot-2.db, so the CREATE TABLE statements
    // never meet existing tables.
    std::shared_ptr<Database> snapshot(const QString& rows)
    {
        DatabaseOpenOptions o;
        o.key = SecureBuffer(QByteArray("snapshot key"));
        o.singleInstance = false;
        auto db = factory.open(dir.filePath(QStringLiteral("snapshot-%1.db").arg(++made)), std::move(o));
        db->executeScript(QStringLiteral(
                              "CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                              "INSERT INTO device_settings VALUES ('local_data_tenant_namespace', '%1');"
                              "CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, profile_photo_path TEXT);"
                              "CREATE TABLE local_documents (id INTEGER PRIMARY KEY, patient_id TEXT, file_path TEXT, doc_type TEXT);")
                              .arg(kTenant)
                          + rows);
        return db;
    }
    std::unique_ptr<ClinicBackupV2Inventory> collect(Database& db)
    {
        // The hasher touches no disk: a path containing "missing" yields nullopt, as an absent
        // file would, and other paths get the same fixed hash. The counter rises before that
        // check, so missing files count as well.
        return ClinicBackupV2Inventory::collect(factory, work, [&](const QString& path) -> std::optional<QString> {
            ++hashed;
            if (path.contains(QLatin1String("missing")))
                return std::nullopt;
            return kHash;
        }, db, kKey, kTenant);
    }
    // Lists hidden entries too, so a leftover dot file would also fail a test. Snapshots sit in
    // the parent folder and therefore never show up here.
    QStringList leftovers() const
    {
        return QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir;
    // The initializer reads dir, and members are initialized in declaration order, so this must
    // stay below dir.
    QString work = [this] {
        const QString w = dir.filePath(QStringLiteral("work"));
        QDir().mkpath(w);
        return w;
    }();
    DatabaseFactory factory;
    int made = 0;
    int hashed = 0;
};
}  // namespace

TEST_F(InventoryTest, HoldsOneEncryptedDescriptorAPathInByteOrderAndLeavesNothingBehind)
{
    // Four rows name three distinct paths. The z.pdf path appears under both 'P1' and 'p1', so
    // patient ids differing only in case must merge into one descriptor instead of raising a
    // conflict.
    auto db = snapshot(QStringLiteral(
        "INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P2', 'CLINIC42/P2/2024-01-01/images/b.jpg');"
        "INSERT INTO local_documents (patient_id, file_path, doc_type) VALUES "
        "('P1', 'CLINIC42/P1/2024-01-01/documents/\u00e9.pdf', 'scan'), ('P1', 'CLINIC42/P1/2024-01-01/documents/z.pdf', 'scan'), "
        "('p1', 'CLINIC42/P1/2024-01-01/documents/z.pdf', 'scan');"));
    auto inventory = collect(*db);
    EXPECT_EQ(inventory->count(), 3);
    EXPECT_EQ(hashed, 3);  // the path named twice is hashed once
    QStringList order;
    // Each returned path becomes the cursor for the next call; nullopt starts at the first entry,
    // and an empty result ends the loop.
    for (auto d = inventory->entryAfter(std::nullopt); d; d = inventory->entryAfter(d->relativePath))
        order << d->relativePath;
    // Order follows the UTF-8 bytes: z is 0x7A and é starts with 0xC3, so z.pdf comes first
    // although é.pdf was inserted before it. A locale-aware sort could reverse them.
    EXPECT_EQ(order, (QStringList{QStringLiteral("CLINIC42/P1/2024-01-01/documents/z.pdf"),
                                  QStringLiteral("CLINIC42/P1/2024-01-01/documents/\u00e9.pdf"),
                                  QStringLiteral("CLINIC42/P2/2024-01-01/images/b.jpg")}));
    const auto photo = inventory->lookup(QStringLiteral("CLINIC42/P2/2024-01-01/images/b.jpg"));
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->ownership, ClinicalMediaOwnership::patient);
    EXPECT_EQ(photo->contentHash, kHash);
    EXPECT_FALSE(inventory->lookup(QStringLiteral("CLINIC42/P2/2024-01-01/images/c.jpg")));

    // The side database is encrypted, frozen once collected, and gone once disposed.
    const QString folder = inventory->folder();
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(ClinicBackupV2Inventory::kFolderPrefix));
    QFile index(folder + QStringLiteral("/index.sqlite"));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    // An unencrypted SQLite file starts with these 15 characters and a NUL; the explicit length of
    // 16 takes in the literal's terminator.
    EXPECT_NE(index.read(16), QByteArray("SQLite format 3", 16));
    index.close();
    try {
        inventory->put(*photo);
        ADD_FAILURE() << "a frozen inventory took a descriptor";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("clinic_backup_v2_index_frozen"));
    }
    // The second call checks that disposing twice is harmless.
    inventory->dispose();
    inventory->dispose();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(u',').toStdString();
    try {
        inventory->lookup(photo->relativePath);
        ADD_FAILURE() << "a disposed inventory answered";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("clinic_backup_v2_index_closed"));
    }
    db->close();
}

TEST_F(InventoryTest, AFailedCollectionRemovesItsSideDatabase)
{
    // An empty code means the failure is expected to be some exception other than FormatError.
    struct Row {
        const char* what;
        QString rows;
        QString code;
    };
    // The rows fail for different reasons: the hasher returns nullopt, one path is claimed as both
    // a patient photo and a document, or two paths differ only in case (Scan.pdf and scan.pdf).
    const Row rows[] = {
        {"a missing file",
         QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P1', 'CLINIC42/P1/2024-01-01/images/missing.jpg');"),
         QStringLiteral("media_manifest_required_media_missing")},
        {"a photo a document names too",
         QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P1', 'CLINIC42/P1/2024-01-01/images/a.jpg');"
                        "INSERT INTO local_documents (patient_id, file_path, doc_type) VALUES ('P1', 'CLINIC42/P1/2024-01-01/images/a.jpg', 'scan');"),
         QStringLiteral("media_manifest_owner_kind_mismatch")},
        {"two paths of one identity",
         QStringLiteral("INSERT INTO local_documents (patient_id, file_path, doc_type) VALUES "
                        "('P1', 'CLINIC42/P1/2024-01-01/documents/Scan.pdf', 'scan'), ('P1', 'CLINIC42/P1/2024-01-01/documents/scan.pdf', 'scan');"),
         QString()},
    };
    for (const Row& row : rows) {
        auto db = snapshot(row.rows);
        try {
            collect(*db);
            ADD_FAILURE() << row.what << ": collected";
        } catch (const FormatError& e) {
            // Handlers are tried in order, so this one must precede the general one. It also fails
            // the third row if a FormatError with any text arrives, since that row's code is
            // empty.
            EXPECT_EQ(e.message(), row.code) << row.what;
        } catch (const std::exception&) {
            EXPECT_TRUE(row.code.isEmpty()) << row.what;  // the database's uniqueness error
        }
        // All rows share one work folder, so this has to hold after each of them; remains from one
        // row would also make the later checks fail.
        EXPECT_TRUE(leftovers().isEmpty()) << row.what;
        db->close();
    }
}
