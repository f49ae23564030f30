#include "runtime/format_error.h"
#include "services/backup/clinic_snapshot_media_list.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
const QString kTenant = QStringLiteral("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e");
const QString kKey = QStringLiteral("CLINIC42");
// The photo and the scan belong to the same patient and date but lie in different folders. This
// lets a case give a document the photo's path and fail on the folder alone.
const QString kPhoto = QStringLiteral("CLINIC42/P1/2024-01-01/images/photo.jpg");
const QString kScan = QStringLiteral("CLINIC42/P1/2024-01-01/documents/scan.pdf");
const QString kHashA = QStringLiteral("a").repeated(64);
const QString kHashB = QStringLiteral("b").repeated(64);

// Ends with a semicolon because each case's inserts are appended straight to it and run as one
// script.
const QString kSchema = QStringLiteral(
    "CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, profile_photo_path TEXT, "
    "profile_photo_content_hash TEXT);"
    "CREATE TABLE local_documents (id INTEGER PRIMARY KEY, patient_id TEXT, file_path TEXT, doc_type TEXT, "
    "media_content_hash TEXT);");

class SnapshotMediaListTest : public ::testing::Test {
protected:
    // Opens a keyed database under the given name. Names must differ within a test, since the
    // directory lasts for the whole test and reusing one would bring back the earlier tables.
    std::shared_ptr<Database> open(const QString& name)
    {
        DatabaseOpenOptions o;
        o.key = SecureBuffer(QByteArray("snapshot key"));
        o.singleInstance = false;
        return factory.open(dir.filePath(name), std::move(o));
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
};
}  // namespace

// The snapshot's rows, the files the store holds (path to hash; absent: missing), and what
// the list answers: its code, or the descriptors' paths when it is built.
TEST_F(SnapshotMediaListTest, EveryRefusalIsARowAndAcceptedRowsGiveOneDescriptorAPath)
{
    // One case of the table. The fields with defaults come last, so a case spells out only what
    // departs from the usual schema, storage key and tenant.
    struct Row {
        const char* what;
        QString sql;  // run after the schema
        // Serves as the media store for the case. An empty map means that no file exists, which
        // also shows order: a path refused for its form with an empty map was refused before its
        // file was looked up.
        QHash<QString, QString> stored;
        // Empty when the list is expected to be built, otherwise the expected refusal. Paths
        // matter only in the first situation.
        QString code;
        QStringList paths = {};
        QString schema = kSchema;
        QString storageKey = kKey;
        QString tenant = kTenant;
    };
    // Records no content hash, so the photo is accepted with whatever valid hash the store
    // reports. Cases that test the recorded hash write their own insert.
    const QString photoRow = QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P1', '%1');").arg(kPhoto);
    const QHash<QString, QString> both{{kPhoto, kHashA}, {kScan, kHashB}};
    // In the first case 'P1' and 'p1' count as one patient, and the scan's second row has a NULL
    // hash, which conflicts with nothing. The consent file is not in the store, yet the list is
    // built, so its type, trimmed and without regard to case, exempts it. The payload marker and
    // the blank path are skipped as well. Among the refusals, the numeric hash 7 is stored as the
    // text '7' by the column's TEXT affinity and fails as a malformed hash, while the two-row case
    // pairs the store's own hash with a different one.
    const Row rows[] = {
        {"a photo, a scan named twice, inline documents and markers",
         photoRow
             + QStringLiteral("INSERT INTO local_documents (patient_id, file_path, doc_type, media_content_hash) VALUES "
                              "('P1', '%1', 'scan', '%2'), ('p1', '%1', 'scan', NULL), "
                              "('P1', 'CLINIC42/P1/2024-01-01/documents/c.pdf', ' Consent ', NULL), "
                              "('P1', ' TEXT_PAYLOAD ', 'note', NULL), ('P1', '  ', 'scan', NULL);")
                   .arg(kScan, kHashB),
         both, QString(), {kScan, kPhoto}},
        {"no media tables", QString(), {}, QString(), {}, QStringLiteral("CREATE TABLE other (x TEXT);")},
        {"the placeholder storage key", photoRow, both, QStringLiteral("media_manifest_tenant_required"), {}, kSchema, QStringLiteral("UNKNOWN_CLINIC")},
        {"a storage key that is not its normal form", photoRow, both, QStringLiteral("media_manifest_tenant_required"), {}, kSchema, QStringLiteral(" CLINIC42")},
        {"a tenant with a blank", photoRow, both, QStringLiteral("media_manifest_tenant_required"), {}, kSchema, kKey, kTenant + u' '},
        {"photos without patient numbers",
         QStringLiteral("INSERT INTO patients (profile_photo_path) VALUES ('%1');").arg(kPhoto), both,
         QStringLiteral("media_manifest_patient_identity_missing"), {},
         QStringLiteral("CREATE TABLE patients (id INTEGER PRIMARY KEY, profile_photo_path TEXT);")},
        {"a photo of a blank patient number",
         QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES (' ', '%1');").arg(kPhoto), both,
         QStringLiteral("media_manifest_patient_identity_missing")},
        {"documents without patients", QString(), both, QStringLiteral("media_manifest_document_schema_missing"), {},
         QStringLiteral("CREATE TABLE local_documents (id INTEGER PRIMARY KEY, file_path TEXT);")},
        {"a document without a patient",
         QStringLiteral("INSERT INTO local_documents (patient_id, file_path) VALUES (NULL, '%1');").arg(kScan), both,
         QStringLiteral("media_manifest_document_identity_missing")},
        {"another clinic's folder",
         QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P1', 'CLINIC43/P1/2024-01-01/images/p.jpg');"),
         {}, QStringLiteral("media_manifest_path_tenant_mismatch")},
        {"a path outside the media folders",
         QStringLiteral("INSERT INTO local_documents (patient_id, file_path) VALUES ('P1', '../clinic_local.db');"), {},
         QStringLiteral("media_manifest_path_untrusted")},
        {"a photo path with a blank", QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P1', ' %1');").arg(kPhoto),
         both, QStringLiteral("media_manifest_path_untrusted")},
        {"another patient's file",
         QStringLiteral("INSERT INTO local_documents (patient_id, file_path) VALUES ('P2', '%1');").arg(kScan), both,
         QStringLiteral("media_manifest_owner_mismatch")},
        {"a document in the images folder",
         QStringLiteral("INSERT INTO local_documents (patient_id, file_path) VALUES ('P1', '%1');").arg(kPhoto), both,
         QStringLiteral("media_manifest_owner_kind_mismatch")},
        {"a recorded hash in upper case",
         QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path, profile_photo_content_hash) VALUES ('P1', '%1', '%2');")
             .arg(kPhoto, kHashA.toUpper()),
         both, QStringLiteral("media_manifest_hash_invalid")},
        {"a recorded hash that is a number",
         QStringLiteral("INSERT INTO local_documents (patient_id, file_path, media_content_hash) VALUES ('P1', '%1', 7);").arg(kScan),
         both, QStringLiteral("media_manifest_hash_invalid")},
        {"a stored hash that is not one", photoRow, {{kPhoto, QStringLiteral("xyz")}}, QStringLiteral("media_manifest_hash_invalid")},
        {"a missing file", photoRow, {}, QStringLiteral("media_manifest_required_media_missing")},
        {"a file whose content is not the recorded one",
         QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path, profile_photo_content_hash) VALUES ('P1', '%1', '%2');")
             .arg(kPhoto, kHashB),
         both, QStringLiteral("media_manifest_hash_mismatch")},
        {"two rows recording different hashes for one file",
         QStringLiteral("INSERT INTO local_documents (patient_id, file_path, media_content_hash) VALUES ('P1', '%1', '%2'), ('P1', '%1', '%3');")
             .arg(kScan, kHashB, kHashA),
         both, QStringLiteral("media_manifest_hash_mismatch")},
    };
    for (const Row& row : rows) {
        // Turns the description into a unique file name, for example "a missing file" into
        // "a_missing_file.db". Two cases with the same description would share a database and the
        // second CREATE TABLE would fail.
        const QString name = QString::fromLatin1(row.what).replace(u' ', u'_') + QStringLiteral(".db");
        auto db = open(name);
        db->executeScript(row.schema + row.sql);
        // Created anew for each case, so the request counts never carry over from the one before.
        QHash<QString, int> asked;
        // Returns no value for a path the store lacks, which is how the collector learns that a
        // file is missing. It captures the case and the counter by reference and is used only
        // within this iteration.
        const auto hash = [&](const QString& path) -> std::optional<QString> {
            ++asked[path];
            const auto it = row.stored.constFind(path);
            return it == row.stored.cend() ? std::nullopt : std::optional<QString>(*it);
        };
        try {
            const QList<ClinicalMediaBackupDescriptor> list =
                ClinicSnapshotMediaList::collect(*db, row.storageKey, row.tenant, hash);
            // Fails when a case that expected a refusal is accepted, so a missing exception cannot
            // pass unnoticed.
            EXPECT_TRUE(row.code.isEmpty()) << row.what;
            QStringList paths;
            for (const auto& d : list)
                paths << d.relativePath;
            EXPECT_EQ(paths, row.paths) << row.what;
            // The scan is named by two rows but must be hashed once, so rows sharing a path are
            // merged before the store is asked, or its answer is reused.
            for (const QString& path : paths)
                EXPECT_EQ(asked.value(path), 1) << row.what << " hashed once: " << path.toStdString();
        } catch (const FormatError& e) {
            // An unexpected refusal of a case meant to succeed fails here too, since its expected
            // code is empty.
            EXPECT_EQ(e.message(), row.code) << row.what;
        }
        // Placed after the try block so that the database is closed whether the list was built or
        // refused.
        db->close();
    }
}

TEST_F(SnapshotMediaListTest, DescriptorsCarryTheOwnerBindingAndTheFileHash)
{
    auto db = open(QStringLiteral("owners.db"));
    // The stored number ' p1 ' has to be normalised to P1 to match the photo's folder. The
    // document names its patient as '1', which is no patient number here but the id SQLite gives
    // the first inserted row. The P9 photo lies in a shared folder whose path contains no storage
    // key.
    db->executeScript(kSchema
                      + QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES "
                                       "(' p1 ', '%1'), ('P9', 'patients/profile_photos/P9.jpg');"
                                       "INSERT INTO local_documents (patient_id, file_path, doc_type) VALUES "
                                       "('1', '%2', 'scan');")
                            .arg(kPhoto, kScan));
    // Only the scan gets the second hash, so a descriptor that took another file's hash would be
    // noticed at the scan.
    const auto list = ClinicSnapshotMediaList::collect(*db, kKey, kTenant, [](const QString& path) {
        return std::optional<QString>(path == kScan ? kHashB : kHashA);
    });
    // Ends the test on a wrong count, since the checks below index the list directly.
    ASSERT_EQ(list.size(), 3);
    // The scan is expected before the photos although the patients were inserted first, so the
    // order of the list does not follow the inserts.
    EXPECT_EQ(list[0].relativePath, kScan);
    EXPECT_EQ(list[0].ownership, ClinicalMediaOwnership::document);
    EXPECT_EQ(list[0].contentHash, kHashB);
    // The digest is computed from the normalised number P1, not from the '1' in the document row,
    // so both ways of naming the patient must lead to the same binding.
    EXPECT_EQ(list[0].ownerBindingDigest, ClinicalMediaBackupDescriptor::bindingDigest(QStringLiteral("P1"), kKey, kTenant));
    EXPECT_EQ(list[1].relativePath, kPhoto);
    EXPECT_EQ(list[1].ownership, ClinicalMediaOwnership::patient);
    // A photo and a document of one patient share a binding. The digest identifies the owner,
    // while the ownership field tells the kinds of media apart.
    EXPECT_EQ(list[1].ownerBindingDigest, list[0].ownerBindingDigest);
    EXPECT_EQ(list[2].relativePath, QStringLiteral("patients/profile_photos/P9.jpg"));
    EXPECT_EQ(list[2].ownerBindingDigest, ClinicalMediaBackupDescriptor::bindingDigest(QStringLiteral("P9"), kKey, kTenant));
    EXPECT_EQ(list[2].tenantNamespace, kTenant);
    // The path of this photo does not name the clinic, so the storage key and tenant in the
    // descriptor have to come from the arguments passed to collect.
    EXPECT_EQ(list[2].storageLicenseKey, kKey);
    db->close();
}
