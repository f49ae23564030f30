/*
 * Runs the media inventory over small snapshot databases and checks which files it lists or why it
 * refuses. Each case writes settings, tables and rows with SQL, then calls collect with the open
 * database, a storage key, a tenant and a callback that stands for the media store by answering a
 * path with its hash. The result is a sorted list of descriptors or a thrown FormatError whose
 * message is the code. One test covers patients and documents, one the owners and hashes in the
 * descriptors, and one clinical resources and provider signatures.
 */
#include "runtime/format_error.h"
#include "services/backup/clinical_snapshot_media_inventory.h"
#include "services/media/provider_signature_path.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
// Must stay above kSettings, which pastes it into its SQL during start-up: globals of one source
// file are initialised in the order they are written.
const QString kTenant = QStringLiteral("3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e");
const QString kKey = QStringLiteral("CLINIC42");
// The two paths share clinic, patient and date and differ in their folder. "documents" sorts
// before "images", so the scan comes first in the expected lists although the photo comes from the
// patients table.
const QString kPhoto = QStringLiteral("CLINIC42/P1/2024-01-01/images/photo.jpg");
const QString kScan = QStringLiteral("CLINIC42/P1/2024-01-01/documents/scan.pdf");
// Single letters repeated to 64 characters: well-formed as SHA-256 hex and easy to tell apart.
// They are hashes of nothing in particular, since the callback hands them out and no file is read.
const QString kHashA = QStringLiteral("a").repeated(64);
const QString kHashB = QStringLiteral("b").repeated(64);

// patient_id is text because the rows below use it in two ways: as a patient number ('P1') and as
// the id of a patients row ('1').
const QString kSchema = QStringLiteral(
    "CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, profile_photo_path TEXT, "
    "profile_photo_content_hash TEXT);"
    "CREATE TABLE local_documents (id INTEGER PRIMARY KEY, patient_id TEXT, file_path TEXT, doc_type TEXT, "
    "media_content_hash TEXT);");
// The snapshot's copy of the clinic's tenant binding.
const QString kSettings = QStringLiteral(
    "CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO device_settings VALUES ('local_data_tenant_namespace', '%1');")
                              .arg(kTenant);

// GoogleTest makes a new fixture for each test, so each test gets its own folder and no database
// is left over from another one.
class SnapshotMediaInventoryTest : public ::testing::Test {
protected:
    // The name becomes a file in the temporary folder. Callers pass a new name for each case,
    // because the scripts use plain CREATE TABLE, which fails on a database that has the table
    // already.
    std::shared_ptr<Database> open(const QString& name)
    {
        DatabaseOpenOptions o;
        o.key = SecureBuffer(QByteArray("snapshot key"));
        o.singleInstance = false;
        // The options are moved because they hold the key buffer; "o" must not be used after this.
        return factory.open(dir.filePath(name), std::move(o));
    }

    // Declared before the factory and so destroyed after it: the folder goes away last.
    QTemporaryDir dir;
    DatabaseFactory factory;
};
}  // namespace

// The snapshot's rows, the files the store holds (path to hash; absent: missing), and what
// the list answers: its code, or the descriptors' paths when it is built.
TEST_F(SnapshotMediaInventoryTest, EveryRefusalIsARowAndAcceptedRowsGiveOneDescriptorAPath)
{
    // Filled by position like an argument list. A row that needs its own settings has to repeat
    // the schema, key and tenant in front of them, and {} stands for "no paths".
    struct Row {
        const char* what;
        QString sql;  // run after the schema
        QHash<QString, QString> stored;
        QString code;
        QStringList paths = {};
        QString schema = kSchema;
        QString storageKey = kKey;
        QString tenant = kTenant;
        QString settings = kSettings;
    };
    // 33 distinct aliases, each well-formed by itself: 7 gives "07", taken 32 times for 64 digits.
    // With the form in order, the number of aliases is what the row tests.
    const QString aliases33 = [] {
        QStringList list;
        for (int i = 0; i < 33; ++i)
            list << QStringLiteral("\"%1\"").arg(QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')).repeated(32));
        return QStringLiteral("[") + list.join(u',') + u']';
    }();
    // Adds one setting behind the tenant's. The key column is a primary key, so the tenant setting
    // itself cannot be given a second time this way, and the value goes between single quotes and
    // must not contain one.
    const auto withSetting = [](const char* key, const QString& value) {
        return kSettings + QStringLiteral("INSERT INTO device_settings VALUES ('%1', '%2');").arg(QLatin1String(key), value);
    };
    // Leaves the recorded hash NULL. A photo like this is accepted with whatever valid hash the
    // store gives, so the rows that test hashes write their own INSERT.
    const QString photoRow = QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P1', '%1');").arg(kPhoto);
    // Holds both files with well-formed hashes, so a row that uses it and is refused is not
    // refused for a missing file.
    const QHash<QString, QString> both{{kPhoto, kHashA}, {kScan, kHashB}};
    // In the first row the scan is named for 'P1' and 'p1', once with its hash and once without,
    // and yields one path. The consent file is not in the store and would count as missing if it
    // were treated as media; its type keeps it out, as do the TEXT_PAYLOAD marker and the blank
    // path. Near the end, a missing settings table and a table without the tenant have different
    // codes, and a setting that is not JSON passes on the parser's own code.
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
        // The snapshot's own word on whose clinic it is.
        {"no device settings", photoRow, both, QStringLiteral("media_manifest_live_tenant_missing"), {}, kSchema, kKey, kTenant, QString()},
        {"settings without the tenant", photoRow, both, QStringLiteral("media_manifest_live_tenant_mismatch"), {}, kSchema, kKey, kTenant,
         QStringLiteral("CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);")},
        {"another clinic's snapshot", photoRow, both, QStringLiteral("media_manifest_live_tenant_mismatch"), {}, kSchema, kKey,
         QStringLiteral("9f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"), kSettings},
        {"a storage key list with ours", photoRow, both, QString(), {kPhoto}, kSchema, kKey, kTenant,
         withSetting("clinical_media_storage_keys_v1", QStringLiteral("[\"OLDCLINIC\",\"CLINIC42\"]"))},
        {"a storage key list without ours", photoRow, both, QStringLiteral("media_manifest_live_tenant_mismatch"), {}, kSchema, kKey,
         kTenant, withSetting("clinical_media_storage_keys_v1", QStringLiteral("[\"CLINIC43\"]"))},
        {"an empty storage key list", photoRow, both, QStringLiteral("media_manifest_storage_namespaces_invalid"), {}, kSchema, kKey,
         kTenant, withSetting("clinical_media_storage_keys_v1", QStringLiteral("[]"))},
        {"a storage key not in its normal form", photoRow, both, QStringLiteral("media_manifest_storage_namespaces_invalid"), {},
         kSchema, kKey, kTenant, withSetting("clinical_media_storage_keys_v1", QStringLiteral("[\" CLINIC42\"]"))},
        {"a storage key setting that is not JSON", photoRow, both, QStringLiteral("json_unexpected_character"), {}, kSchema, kKey,
         kTenant, withSetting("clinical_media_storage_keys_v1", QStringLiteral("CLINIC42"))},
        {"a storage key setting that is a number", photoRow, both, QStringLiteral("media_manifest_storage_namespaces_invalid"), {},
         kSchema, kKey, kTenant,
         kSettings + QStringLiteral("INSERT INTO device_settings VALUES ('clinical_media_storage_keys_v1', 7);")},
        {"33 aliases", photoRow, both, QStringLiteral("media_manifest_live_tenant_aliases_invalid"), {}, kSchema, kKey, kTenant,
         withSetting("local_data_tenant_aliases_v1", aliases33)},
        {"an alias in upper case", photoRow, both, QStringLiteral("media_manifest_live_tenant_aliases_invalid"), {}, kSchema, kKey,
         kTenant, withSetting("local_data_tenant_aliases_v1", QStringLiteral("[\"%1\"]").arg(QStringLiteral("AB").repeated(32)))},
        {"a blank alias setting", photoRow, both, QString(), {kPhoto}, kSchema, kKey, kTenant,
         withSetting("local_data_tenant_aliases_v1", QStringLiteral(" "))},
    };
    for (const Row& row : rows) {
        // The row's description is also its file name, with blanks turned to underscores. Two rows
        // with the same text would meet in one database, and a slash would point into a folder
        // that does not exist.
        const QString name = QString::fromLatin1(row.what).replace(u' ', u'_') + QStringLiteral(".db");
        auto db = open(name);
        // The settings run first and the row's own statements last, since these insert into tables
        // that the schema has just made.
        db->executeScript(row.settings + row.schema + row.sql);
        // Counts the callback's calls for each path, so that a file named by several rows can be
        // shown to be hashed once.
        QHash<QString, int> asked;
        const auto hash = [&](const QString& path) -> std::optional<QString> {
            ++asked[path];
            // No entry means that the store lacks the file, reported as an empty optional. A
            // malformed hash is a different case: "xyz" is returned as it is, and collect has to
            // refuse it.
            const auto it = row.stored.constFind(path);
            return it == row.stored.cend() ? std::nullopt : std::optional<QString>(*it);
        };
        try {
            const QList<ClinicalMediaBackupDescriptor> list =
                ClinicalSnapshotMediaInventory::collect(*db, row.storageKey, row.tenant, hash);
            // Reached only if collect did not throw, so a row that expects a code fails here
            // instead of passing unnoticed.
            EXPECT_TRUE(row.code.isEmpty()) << row.what;
            QStringList paths;
            for (const auto& d : list)
                paths << d.relativePath;
            // Compares order as well as content, so the rows have to list their paths sorted.
            EXPECT_EQ(paths, row.paths) << row.what;
            // The scan of the first row appears in two documents but may be asked for once.
            // value() gives 0 for a path never asked, so a descriptor whose hash did not come from
            // the store fails too.
            for (const QString& path : paths)
                EXPECT_EQ(asked.value(path), 1) << row.what << " hashed once: " << path.toStdString();
        } catch (const FormatError& e) {
            // An accepted row that throws fails here as well, because its code is empty and the
            // message is not.
            EXPECT_EQ(e.message(), row.code) << row.what;
        }
        // Placed after the try block so that accepted and refused rows both close their database
        // before the next one opens.
        db->close();
    }
}

TEST_F(SnapshotMediaInventoryTest, DescriptorsCarryTheOwnerBindingAndTheFileHash)
{
    auto db = open(QStringLiteral("owners.db"));
    // The ids are not given, so the table is numbered from 1: ' p1 ' gets 1 and 'P9' gets 2. The
    // document's patient_id '1' therefore means the first patient, whose number becomes P1 once it
    // is trimmed and raised to upper case.
    db->executeScript(kSettings + kSchema
                      + QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES "
                                       "(' p1 ', '%1'), ('P9', 'patients/profile_photos/P9.jpg');"
                                       "INSERT INTO local_documents (patient_id, file_path, doc_type) VALUES "
                                       "('1', '%2', 'scan');")
                            .arg(kPhoto, kScan));
    // Only the scan gets kHashB, so a descriptor that picked up the hash of another file would
    // show. The callback knows no missing files; the P9 photo gets kHashA like the other photo.
    const auto list = ClinicalSnapshotMediaInventory::collect(*db, kKey, kTenant, [](const QString& path) {
        return std::optional<QString>(path == kScan ? kHashB : kHashA);
    });
    // Stops the test here if the size is wrong, since the lines below index the list. The clinic's
    // paths precede "patients/" because upper-case "C" sorts before lower-case "p".
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].relativePath, kScan);
    EXPECT_EQ(list[0].ownership, ClinicalMediaOwnership::document);
    EXPECT_EQ(list[0].contentHash, kHashB);
    // The digest is made from the patient number P1, not from the '1' in the document's row nor
    // from the raw ' p1 '.
    EXPECT_EQ(list[0].ownerBindingDigest, ClinicalMediaBackupDescriptor::bindingDigest(QStringLiteral("P1"), kKey, kTenant));
    EXPECT_EQ(list[1].relativePath, kPhoto);
    EXPECT_EQ(list[1].ownership, ClinicalMediaOwnership::patient);
    // Equal although one is a document and the other a photo: the digest binds patient, storage
    // key and tenant, and the kind of file plays no part.
    EXPECT_EQ(list[1].ownerBindingDigest, list[0].ownerBindingDigest);
    EXPECT_EQ(list[2].relativePath, QStringLiteral("patients/profile_photos/P9.jpg"));
    // The P9 path carries no clinic folder, and the manifest refuses such a path without an owner
    // digest, so the inventory has to supply it.
    EXPECT_EQ(list[2].ownerBindingDigest, ClinicalMediaBackupDescriptor::bindingDigest(QStringLiteral("P9"), kKey, kTenant));
    EXPECT_EQ(list[2].tenantNamespace, kTenant);
    EXPECT_EQ(list[2].storageLicenseKey, kKey);
    db->close();
}

// Clinical resource payloads and provider signatures (filed on profiles, or still pending),
// each row its answer.
TEST_F(SnapshotMediaInventoryTest, ResourcePayloadsAndProviderSignaturesAreDerivedUnderTheAcceptedTenants)
{
    // The alias is listed in the snapshot's settings and so its rows count as the clinic's own.
    // "other" is listed nowhere, and its rows have to be refused.
    const QString alias = QStringLiteral("ab").repeated(32);
    const QString other = QStringLiteral("cd").repeated(32);
    const QString kHashC = QStringLiteral("c").repeated(64);
    const QString kHashD = QStringLiteral("d").repeated(64);
    const QString xray = QStringLiteral("CLINIC42/P1/2024-02-01/imaging/xray.png");
    // Each signature's path is built with the hash that the store later returns for it. Both
    // providers have their own hash and file type, so the two paths cannot be mixed up.
    const QString signature = *ProviderSignaturePath::build(u"dr.rao", kKey, kHashC, u"png");
    const QString pending = *ProviderSignaturePath::build(u"dr.iyer", kKey, kHashD, u"jpg");
    // Same provider and hash as the first signature but another storage key. It is left out of the
    // store, yet its row expects the code for an unsupported signature and not the one for a
    // missing file.
    const QString foreignSignature = *ProviderSignaturePath::build(u"dr.rao", u"CLINIC43", kHashC, u"png");
    const QHash<QString, QString> stored{{kPhoto, kHashA}, {xray, kHashB}, {signature, kHashC}, {pending, kHashD}};
    // Starts the additions with an INSERT into device_settings, so this text can run only after
    // kSettings. The arg call belongs to the literal alone and is made before the strings are
    // joined, which leaves kSchema untouched.
    const QString schema = kSchema
        + QStringLiteral("INSERT INTO device_settings VALUES ('local_data_tenant_aliases_v1', '[\"%1\"]');"
                         "CREATE TABLE clinical_resources (id TEXT, tenant_namespace TEXT, module_id TEXT, schema_name TEXT, "
                         "schema_version INTEGER, scope_type TEXT, scope_id TEXT, patient_id TEXT, payload_json TEXT);"
                         "CREATE TABLE provider_signature_filing_intents (tenant_namespace TEXT NOT NULL, "
                         "resource_id TEXT NOT NULL, intent_json TEXT NOT NULL, intent_digest TEXT NOT NULL, "
                         "PRIMARY KEY (tenant_namespace, resource_id));"
                         "CREATE TABLE provider_signature_filing_abandonments (tenant_namespace TEXT NOT NULL, "
                         "resource_id TEXT NOT NULL, intent_digest TEXT NOT NULL, PRIMARY KEY (tenant_namespace, resource_id));")
              .arg(alias);
    // An empty patient turns into SQL NULL without quotes, which is how a row gets a resource that
    // has no patient. The payload is pasted between single quotes and must not contain one.
    const auto resource = [](const QString& tenant, const QString& patient, const QString& payload) {
        return QStringLiteral("INSERT INTO clinical_resources VALUES ('r', '%1', 'dental.imaging', 'dental.image.v1', 1, "
                              "'patient', '%2', %3, '%4');")
            .arg(tenant, patient, patient.isEmpty() ? QStringLiteral("NULL") : u'\'' + patient + u'\'', payload);
    };
    // A profile belongs to a clinic, not to a patient: patient_id is NULL and scope_id names the
    // tenant. Scope and module can be varied separately from the tenant, since each of them has a
    // row in which it is wrong.
    const auto profile = [](const QString& tenant, const QString& scope, const QString& payload,
                            const char* module = "dental.providers") {
        return QStringLiteral("INSERT INTO clinical_resources VALUES ('prov', '%1', '%2', 'dental.provider_profile.v1', 1, "
                              "'clinic', '%3', NULL, '%4');")
            .arg(tenant, QLatin1String(module), scope, payload);
    };
    // The member names are in alphabetical order with no spaces between them. The text is stored
    // as it stands and its digest is taken over the same bytes, so text and digest have to come
    // from one call with the same arguments.
    const auto intentText = [&](const QString& tenant, const QString& resourceId, const QString& reference) {
        return QStringLiteral("{\"correction_id\":null,\"event_kind\":\"provider_signature_filed\",\"provider_profile\":"
                              "{\"id\":\"dr.iyer\",\"signature_media_reference\":\"%1\"},\"reference_ids\":[],"
                              "\"resource_id\":\"%2\",\"tenant_namespace\":\"%3\",\"version\":1}")
            .arg(reference, resourceId, tenant);
    };
    // SHA-256 of the UTF-8 text in lower-case hex, the form of the digest columns.
    const auto digestOf = [](const QString& text) {
        return ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(text.toUtf8()));
    };
    // Without a digest argument the row gets the true digest of its text. Passing one puts a wrong
    // value beside a correct text, as in the row that passes kHashA. The id 'prov-2' stands in the
    // column and inside the text, and the two have to stay the same.
    const auto filing = [&](const QString& tenant, const QString& reference, std::optional<QString> digest = {}) {
        const QString text = intentText(tenant, QStringLiteral("prov-2"), reference);
        return QStringLiteral("INSERT INTO provider_signature_filing_intents VALUES ('%1', 'prov-2', '%2', '%3');")
            .arg(tenant, text, digest.value_or(digestOf(text)));
    };
    // Uses the tenant and 'prov-2' of the filing, the pair by which the two tables are matched.
    // The digest decides the rest: equal to the filing's, it withdraws the filing and no file is
    // listed; different, collect refuses the snapshot.
    const auto abandoned = [&](const QString& tenant, const QString& digest) {
        return QStringLiteral("INSERT INTO provider_signature_filing_abandonments VALUES ('%1', 'prov-2', '%2');")
            .arg(tenant, digest);
    };
    // The recorded sha256 is the one the store gives for this path, so the payload passes the hash
    // check. A row that wants a mismatch records kHashA instead.
    const QString xrayPayload = QStringLiteral("{\"images\":[{\"media_relative_reference\":\"%1\",\"sha256\":\"%2\"}]}").arg(xray, kHashB);
    // The id has to name the provider whose signature path follows. With "dr.iyer" in front of the
    // same path, a row below expects a refusal.
    const QString profilePayload = QStringLiteral("{\"id\":\"dr.rao\",\"signature_media_reference\":\"%1\"}").arg(signature);

    // Storage key, tenant and store are the same for all rows here, so a row is just its SQL and
    // the expected answer.
    struct Row {
        const char* what;
        QString sql;
        QString code;
        QStringList paths = {};
    };
    // A few rows turn on small things. The resource of another tenant has the payload {} and is
    // refused though it names no file. The payload of 17 brackets is one level beyond the 16
    // allowed. The nested signature key is spelt with capitals and a trailing blank and is still
    // recognised. A profile scoped to the alias is refused, although the alias is accepted as a
    // tenant. A photo that both a patient and a resource name is a conflict, because the two claim
    // it under different kinds of owner.
    const Row rows[] = {
        {"an image of an alias tenant's resource", resource(alias, QStringLiteral("P1"), xrayPayload), QString(), {xray}},
        {"a resource of another tenant", resource(alias, QStringLiteral("P1"), xrayPayload) + resource(other, QStringLiteral("P1"), QStringLiteral("{}")),
         QStringLiteral("media_manifest_resource_tenant_mismatch")},
        {"a resource without a tenant",
         QStringLiteral("INSERT INTO clinical_resources (tenant_namespace, payload_json) VALUES (NULL, '{}');"),
         QStringLiteral("media_manifest_resource_tenant_mismatch")},
        {"an empty payload", resource(kTenant, QStringLiteral("P1"), QString()), QStringLiteral("media_manifest_resource_payload_missing")},
        {"a payload nested deeper than 16", resource(kTenant, QStringLiteral("P1"), QStringLiteral("[").repeated(17) + QStringLiteral("]").repeated(17)),
         QStringLiteral("sync_json_depth_limit_exceeded")},
        {"a recorded hash that is not the file's",
         resource(kTenant, QStringLiteral("P1"), QStringLiteral("{\"file_path\":\"%1\",\"content_hash\":\"%2\"}").arg(xray, kHashA)),
         QStringLiteral("media_manifest_hash_mismatch")},
        {"another patient's image", resource(kTenant, QStringLiteral("P2"), xrayPayload), QStringLiteral("media_manifest_owner_mismatch")},
        {"a patient photo that a resource names too",
         QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES ('P1', '%1');").arg(kPhoto)
             + resource(kTenant, QStringLiteral("P1"), QStringLiteral("{\"profile_photo\":\"%1\"}").arg(kPhoto)),
         QStringLiteral("media_manifest_duplicate_conflict")},
        {"a legacy photo path in a resource without a patient",
         resource(kTenant, QString(), QStringLiteral("{\"profile_photo_path\":\"patients/profile_photos/P9.jpg\"}")),
         QStringLiteral("media_manifest_legacy_owner_missing")},
        {"a signature reference nested in a resource",
         resource(kTenant, QStringLiteral("P1"), QStringLiteral("{\"sig\":{\"Signature_Media_Reference \":\"%1\"}}").arg(signature)),
         QStringLiteral("media_manifest_provider_signature_unsupported")},
        {"a signature reference on a resource that is not a profile",
         resource(kTenant, QStringLiteral("P1"), QStringLiteral("{\"signature_media_reference\":\"%1\"}").arg(signature)),
         QStringLiteral("media_manifest_provider_profile_invalid")},
        {"a profile of another module", profile(kTenant, kTenant, profilePayload, "dental.operatories"),
         QStringLiteral("media_manifest_provider_profile_invalid")},
        {"a profile scoped to another clinic", profile(kTenant, alias, profilePayload), QStringLiteral("media_manifest_provider_profile_invalid")},
        {"a provider's signature on the profile", profile(kTenant, kTenant, profilePayload), QString(), {signature}},
        {"a signature of another provider",
         profile(kTenant, kTenant, QStringLiteral("{\"id\":\"dr.iyer\",\"signature_media_reference\":\"%1\"}").arg(signature)),
         QStringLiteral("media_manifest_provider_signature_unsupported")},
        {"a signature under another storage key",
         profile(kTenant, kTenant, QStringLiteral("{\"id\":\"dr.rao\",\"signature_media_reference\":\"%1\"}").arg(foreignSignature)),
         QStringLiteral("media_manifest_provider_signature_unsupported")},
        {"a pending filing", filing(kTenant, pending), QString(), {pending}},
        {"a pending filing of the alias", filing(alias, pending), QString(), {pending}},
        {"a filing of another tenant", filing(other, pending), QStringLiteral("media_manifest_signature_tenant_unaccepted")},
        {"a filing abandoned with its digest",
         filing(kTenant, pending) + abandoned(kTenant, digestOf(intentText(kTenant, QStringLiteral("prov-2"), pending))), QString(), {}},
        {"a filing abandoned with another digest", filing(kTenant, pending) + abandoned(kTenant, kHashA),
         QStringLiteral("media_manifest_signature_cancellation_invalid")},
        {"a filing whose stored digest is not its own", filing(kTenant, pending, kHashA),
         QStringLiteral("provider_signature_filing_stored_identity_invalid")},
        {"a filing whose image is missing", filing(kTenant, *ProviderSignaturePath::build(u"dr.iyer", kKey, kHashA, u"jpg")),
         QStringLiteral("media_manifest_required_media_missing")},
        {"a profile and a filing naming one signature",
         profile(kTenant, kTenant, profilePayload) + resource(kTenant, QStringLiteral("P1"), xrayPayload) + filing(kTenant, pending),
         QString(), {xray, signature, pending}},
    };
    // Numbers the database files, so the descriptions need not be usable as file names or differ
    // from each other.
    int at = 0;
    for (const Row& row : rows) {
        auto db = open(QStringLiteral("resources-%1.db").arg(at++));
        // The settings have to come first, because the schema text already inserts the alias list
        // into their table.
        db->executeScript(kSettings + schema + row.sql);
        QHash<QString, int> asked;
        try {
            const QList<ClinicalMediaBackupDescriptor> list =
                ClinicalSnapshotMediaInventory::collect(*db, kKey, kTenant, [&](const QString& path) -> std::optional<QString> {
                    // Counted before the lookup, so a question about a missing file is counted
                    // too.
                    ++asked[path];
                    const auto it = stored.constFind(path);
                    return it == stored.cend() ? std::nullopt : std::optional<QString>(*it);
                });
            EXPECT_TRUE(row.code.isEmpty()) << row.what;
            QStringList paths;
            for (const auto& d : list) {
                paths << d.relativePath;
                // One question for each listed path, whether it came from a payload, a profile or
                // a filing.
                EXPECT_EQ(asked.value(d.relativePath), 1) << row.what;
                // Tells the owner by the path: these two must be owned as signatures, whichever
                // table named them.
                if (d.relativePath == signature || d.relativePath == pending) {
                    EXPECT_EQ(d.ownership, ClinicalMediaOwnership::providerSignature) << row.what;
                    // The binding is expected under kTenant in all rows, including the filing
                    // stored under the alias: the alias lets the row in, but the descriptor is
                    // bound to the tenant passed to collect.
                    EXPECT_EQ(d.ownerBindingDigest, ClinicalMediaBackupDescriptor::providerBindingDigest(
                                                        d.relativePath == signature ? QStringLiteral("dr.rao") : QStringLiteral("dr.iyer"),
                                                        kKey, kTenant))
                        << row.what;
                } else {
                    // The X-ray image is the one other path that an accepted row lists, and it
                    // came from a resource payload.
                    EXPECT_EQ(d.ownership, ClinicalMediaOwnership::clinicalResource) << row.what;
                }
            }
            // The table lists paths in the order that reads best, and a copy is sorted here
            // because the row is const. The comparison uses UTF-8 bytes; these paths are plain
            // ASCII, for which UTF-16 order would be the same.
            QStringList expected = row.paths;
            std::sort(expected.begin(), expected.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
            EXPECT_EQ(paths, expected) << row.what;
        } catch (const FormatError& e) {
            // Some codes come from the layers below, such as the depth limit and the stored
            // identity of a filing. They have to arrive unchanged, not wrapped in a code of the
            // inventory.
            EXPECT_EQ(e.message(), row.code) << row.what;
        }
        db->close();
    }
}
