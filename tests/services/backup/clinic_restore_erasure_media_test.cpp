/*
 * Fills a small database with documents, patients and clinical resources, asks rowsFor for the
 * erasure queue rows of patient P123, and compares each row as one line of text. copyWith() makes
 * the tables, image() and imaging() write the INSERT statements for resources, context() supplies
 * the device's storage key, namespace, locator and Drive identity, and lines() flattens the
 * result. The first test covers rows that are built, in their order; the second covers records
 * that end in a FormatError, and a record that is not selected.
 */
#include "services/backup/clinic_restore_erasure_media.h"

#include "runtime/format_error.h"
#include "services/local_db/local_db_test_support.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_row.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// The queue rows a restore builds for a barred patient from its working copy's records: which
// files are the patient's own (pending, located on Drive), which are not (blocked), and the
// refusals of the dental image pass.
namespace {
const QString kNs = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// The one time given to rowsFor. It comes back as created_at and next_attempt_at of each row, and
// as last_attempt_at of blocked ones.
const QString kErasedAt = QStringLiteral("2026-05-02T06:00:00.000000Z");

struct Fixture {
    QString sql;  // the copy's records
    bool drive = true;
};

// The path must name a new file, since the CREATE TABLE statements fail where the tables exist.
// The caller closes the database.
std::shared_ptr<Database> copyWith(DatabaseFactory& factory, const QString& path, const QString& sql)
{
    auto db = factory.open(path, local_db_test::plainOptions());
    // No keys or constraints, so a case can insert blank types, padded ids and null photo paths as
    // they are.
    db->executeScript(QStringLiteral(
        "CREATE TABLE local_documents (id TEXT, patient_id TEXT, file_path TEXT, doc_type TEXT);"
        "CREATE TABLE patients (patient_number TEXT, profile_photo_path TEXT);"
        "CREATE TABLE clinical_resources (id TEXT, tenant_namespace TEXT, patient_id TEXT, module_id TEXT, "
        "schema_name TEXT, schema_version INTEGER, payload_json TEXT, deleted_at TEXT);"));
    if (!sql.isEmpty())
        db->executeScript(sql);
    return db;
}

ClinicRestoreErasureMedia::Context context(bool drive)
{
    ClinicRestoreErasureMedia::Context c;
    c.mediaStorageKeys = {QStringLiteral("CLINIC7")};
    c.acceptedNamespaces = {kNs};
    // Writes its two arguments into the result instead of computing a real locator, so an expected
    // line shows which key and which path were passed: loc(CLINIC7:CLINIC7/P123/...).
    c.locator = [](const QString& path, const QString& key) -> std::optional<QString> {
        return QStringLiteral("loc(") + key + u':' + path + u')';
    };
    // Left empty when false. Owned files then stay pending with their locator but carry
    // remote_identity_unavailable, and the row has no binding generation.
    if (drive)
        c.drive = SyncDriveBindingIdentity{QStringLiteral("https://accounts.google.com"), QStringLiteral("sub-1"), 3};
    c.mediaSchemas = {{QStringLiteral("dental.core"), QStringLiteral("dental.image_metadata.v1"),
                       {QStringLiteral("media_relative_reference")}},
                      {QStringLiteral("dental.imaging_advanced"), QStringLiteral("dental.imaging_instance.v1"),
                       {QStringLiteral("media_relative_reference")}}};
    return c;
}

// "path|patient|doc type|status|locator|code|last attempt", one line per row, legacy profile
// rows left out unless asked for.
QStringList lines(const QList<ClinicRestoreErasureMedia::Row>& rows, bool withLegacy)
{
    QStringList out;
    for (const auto& r : rows) {
        const QString path = r.value(QStringLiteral("path")).toText();
        if (!withLegacy && path.startsWith(QLatin1String("patients/profile_photos/")))
            continue;
        // A null column becomes "-", which keeps it apart from empty text in the joined line.
        const auto text = [&](const char* k) {
            const SqlValue v = r.value(QString::fromLatin1(k));
            return v.isNull() ? QStringLiteral("-") : v.toText();
        };
        // Values that are the same for all rows are checked here and left out of the line, so the
        // expected texts hold only what varies from case to case.
        EXPECT_EQ(r.value(QStringLiteral("tenant_namespace")).toText(), kNs);
        EXPECT_EQ(r.value(QStringLiteral("event_id")).toText(), QStringLiteral("ev-1"));
        EXPECT_EQ(r.value(QStringLiteral("next_attempt_at")).toText(), kErasedAt);
        EXPECT_EQ(r.value(QStringLiteral("created_at")).toText(), kErasedAt);
        // The fallback of -1 keeps a column without a number from passing as the expected 0.
        EXPECT_EQ(r.value(QStringLiteral("attempt_count")).toInteger(-1), 0);
        // A last attempt equal to the erasure time is shortened to "at"; another time would appear
        // in full and make the comparison fail.
        out.append(QStringList{path, text("patient_id"), text("doc_type"), text("status"), text("remote_current_locator"),
                               text("last_error_code"), text("last_attempt_at") == kErasedAt ? QStringLiteral("at")
                                                                                             : text("last_attempt_at")}
                       .join(u'|'));
    }
    return out;
}

// A payload, when given, replaces the whole JSON body and ref is then ignored. Texts go between
// single quotes unescaped, so none of them may contain one. A null deletedAt writes SQL NULL,
// which means a live record.
QString image(const char* id, const char* patient, const char* ref, int version = 1, const char* deletedAt = nullptr,
              const char* payload = nullptr)
{
    const QString body = payload ? QString::fromLatin1(payload)
                                 : QStringLiteral("{\"media_relative_reference\":\"%1\"}").arg(QString::fromLatin1(ref));
    // The arguments go in through one arg call, which fills all places in a single pass, so a
    // percent sign and digit inside the payload would not be taken for a place.
    return QStringLiteral("INSERT INTO clinical_resources VALUES ('%1', '%2', '%3', 'dental.core', "
                          "'dental.image_metadata.v1', %4, '%5', %6);")
        .arg(QString::fromLatin1(id), kNs, QString::fromLatin1(patient), QString::number(version), body,
             deletedAt ? QStringLiteral("'%1'").arg(QString::fromLatin1(deletedAt)) : QStringLiteral("NULL"));
}

// Fills all eight fields of the payload and fixes patient P123 and version 1, so a caller varies
// only the record id and the file. A payload that lacks fields has to be written by hand, as the
// second test does.
QString imaging(const char* id, const char* ref)
{
    return QStringLiteral("INSERT INTO clinical_resources VALUES ('%1', '%2', 'P123', 'dental.imaging_advanced', "
                          "'dental.imaging_instance.v1', 1, '{\"study_id\":\"s\",\"series_id\":\"r\",\"instance_id\":\"i\","
                          "\"media_id\":\"m\",\"media_relative_reference\":\"%3\",\"sha256\":\"%4\",\"byte_length\":10,"
                          "\"transfer_syntax_uid\":\"1.2\"}', NULL);")
        .arg(QString::fromLatin1(id), kNs, QString::fromLatin1(ref), QString(64, u'a'));
}
}  // namespace

// The paths read as storage key, patient folder, date, kind of folder and file. A row is pending
// with a locator when the key is the device's own, the folder is the patient's and the kind fits
// the record; if one of these fails, it is blocked without a locator.
TEST(ClinicRestoreErasureMedia, EachFileABackupNamesGetsItsRowShape)
{
    const char* doc = "CLINIC7/P123/2024-05-01/documents/report.pdf";
    const char* photo = "CLINIC7/P123/2024-05-01/images/face.jpg";
    const char* xray = "CLINIC7/P123/2024-05-01/images/xray.jpg";
    struct Case {
        const char* name;
        QString sql;
        bool drive;
        bool withLegacy;
        QStringList expected;
    };
    // The ids "123" and " p123 " both count as P123, and the rows come out under P123. In the
    // expected texts %1 often stands twice, as path and inside the locator, and one arg call fills
    // both. Blocked lines end in "ownership_not_confirmed|at", as a blocked row already has its
    // last attempt set.
    const Case cases[] = {
        {"a text document has no file; a blank type is 'unknown' and still the patient's own",
         QStringLiteral("INSERT INTO local_documents VALUES ('d1', 'P123', ' TEXT_PAYLOAD ', 'consent');"
                        "INSERT INTO local_documents VALUES ('d2', ' p123 ', '%1', '');")
             .arg(QString::fromLatin1(doc)),
         true, false,
         {QStringLiteral("%1|P123|unknown|pending|loc(CLINIC7:%1)|-|-").arg(QString::fromLatin1(doc))}},
        {"a document under a storage key this device does not own is blocked",
         QStringLiteral("INSERT INTO local_documents VALUES ('d1', '123', 'OTHER9/P123/2024-05-01/documents/a.pdf', "
                        "'report');"),
         true, false, {QStringLiteral("OTHER9/P123/2024-05-01/documents/a.pdf|P123|report|blocked|-|ownership_not_confirmed|at")}},
        {"a document of another patient's folder is blocked, its row's own patient kept",
         QStringLiteral("INSERT INTO local_documents VALUES ('d1', 'P123', 'CLINIC7/P9/2024-05-01/documents/a.pdf', 'report');"),
         true, false, {QStringLiteral("CLINIC7/P9/2024-05-01/documents/a.pdf|P123|report|blocked|-|ownership_not_confirmed|at")}},
        {"no profile photo: one pending row per alias for the legacy place",
         QStringLiteral("INSERT INTO patients VALUES ('P123', NULL);"), true, true,
         {QStringLiteral("patients/profile_photos/P123.jpg|P123|patient_profile_image|pending|-|remote_locator_unavailable|-"),
          QStringLiteral("patients/profile_photos/123.jpg|P123|patient_profile_image|pending|-|remote_locator_unavailable|-")}},
        {"an owned profile image without a Drive binding",
         QStringLiteral("INSERT INTO patients VALUES ('P123', '%1');").arg(QString::fromLatin1(photo)), false, false,
         {QStringLiteral("%1|P123|patient_profile_image|pending|loc(CLINIC7:%1)|remote_identity_unavailable|-")
              .arg(QString::fromLatin1(photo))}},
        {"a profile image in a documents folder is not the patient's photo",
         QStringLiteral("INSERT INTO patients VALUES ('P123', '%1');").arg(QString::fromLatin1(doc)), true, false,
         {QStringLiteral("%1|P123|patient_profile_image|blocked|-|ownership_not_confirmed|at").arg(QString::fromLatin1(doc))}},
        {"two records name one image: one row",
         image("r1", "P123", xray) + image("r2", "123", xray), true, false,
         {QStringLiteral("%1|P123|dental_image|pending|loc(CLINIC7:%1)|-|-").arg(QString::fromLatin1(xray))}},
        {"an image outside the images folder is blocked",
         image("r1", "P123", "CLINIC7/P123/2024-05-01/documents/x.jpg"), true, false,
         {QStringLiteral("CLINIC7/P123/2024-05-01/documents/x.jpg|P123|dental_image|blocked|-|ownership_not_confirmed|at")}},
        {"an imaging instance", imaging("r1", "CLINIC7/P123/2024-05-01/imaging/ct.dcm"), true, false,
         {QStringLiteral("CLINIC7/P123/2024-05-01/imaging/ct.dcm|P123|imaging_original|pending|"
                         "loc(CLINIC7:CLINIC7/P123/2024-05-01/imaging/ct.dcm)|-|-")}},
        {"an image record already a tombstone, and a tombstone of another schema, give nothing",
         image("r1", "P123", xray, 1, "2026-01-01T00:00:00.000000Z", "{}")
             + image("r2", "P123", xray, 2, "2026-01-01T00:00:00.000000Z", "{}"),
         true, false, {}},
        {"documents first, then the profile image, then dental images",
         QStringLiteral("INSERT INTO local_documents VALUES ('d1', 'P123', '%1', 'report');"
                        "INSERT INTO patients VALUES ('P123', '%2');")
                 .arg(QString::fromLatin1(doc), QString::fromLatin1(photo))
             + image("r1", "P123", xray),
         true, false,
         {QStringLiteral("%1|P123|report|pending|loc(CLINIC7:%1)|-|-").arg(QString::fromLatin1(doc)),
          QStringLiteral("%1|P123|patient_profile_image|pending|loc(CLINIC7:%1)|-|-").arg(QString::fromLatin1(photo)),
          QStringLiteral("%1|P123|dental_image|pending|loc(CLINIC7:%1)|-|-").arg(QString::fromLatin1(xray))}},
    };
    QTemporaryDir dir;
    DatabaseFactory factory;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own file, so no records carry over and the tables can be
        // created anew.
        auto db = copyWith(factory, dir.path() + QStringLiteral("/c%1.db").arg(n++), c.sql);
        const auto rows = ClinicRestoreErasureMedia::rowsFor(*db, {kNs, QStringLiteral("P123"), kErasedAt, QStringLiteral("ev-1")},
                                                             context(c.drive));
        // Joined into one text, the comparison also covers the order and number of rows, and a
        // failure prints both lists whole. An empty list gives an empty text, as the tombstone
        // case expects.
        EXPECT_EQ(lines(rows, c.withLegacy).join(u'\n').toStdString(), c.expected.join(u'\n').toStdString());
        // Goes over all rows, including the legacy profile rows that lines() may have left out: 3
        // is the generation set in context(), -1 the fallback for a row without one.
        for (const auto& r : rows)
            EXPECT_EQ(r.value(QStringLiteral("remote_google_binding_generation")).toInteger(-1), c.drive ? 3 : -1);
        db->close();
    }
}

// These refusals stop the whole call, unlike a file of doubtful ownership, which still gets a
// blocked row.
TEST(ClinicRestoreErasureMedia, DentalRecordsThatCannotBeResolvedStopTheRestore)
{
    const char* xray = "CLINIC7/P123/2024-05-01/images/xray.jpg";
    struct Case {
        const char* name;
        QString sql;
        const char* code;
    };
    // Two image records for one file gave a single row in the test above; here the same file is
    // claimed as two different media types, which cannot be one row. The version 2 record is
    // refused because it is live and names a file, while a version 2 tombstone with an empty
    // payload passes above. "[1]" is valid JSON but an array, and {"a":1} is an object without the
    // reference.
    const Case cases[] = {
        {"one reference as an image and as an imaging original",
         image("r1", "P123", "CLINIC7/P123/2024-05-01/imaging/ct.dcm") + imaging("r2", "CLINIC7/P123/2024-05-01/imaging/ct.dcm"),
         "patient_media_type_conflict"},
        {"an image record of a schema version with media fields", image("r1", "P123", xray, 2),
         "patient_resource_media_schema_unavailable"},
        {"a payload that is not an object", image("r1", "P123", xray, 1, nullptr, "[1]"), "dental_image_erasure_media_invalid"},
        {"an image record without its reference", image("r1", "P123", xray, 1, nullptr, "{\"a\":1}"),
         "dental_image_erasure_media_invalid"},
        {"an imaging instance lacking a field",
         QStringLiteral("INSERT INTO clinical_resources VALUES ('r1', '%1', 'P123', 'dental.imaging_advanced', "
                        "'dental.imaging_instance.v1', 1, '{\"media_relative_reference\":\"%2\"}', NULL);")
             .arg(kNs, QString::fromLatin1(xray)),
         "imaging_erasure_media_invalid"},
    };
    QTemporaryDir dir;
    DatabaseFactory factory;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = copyWith(factory, dir.path() + QStringLiteral("/f%1.db").arg(n++), c.sql);
        // Differs from each expected code, so a call that returns without throwing fails the
        // comparison below.
        QString code = QStringLiteral("<none>");
        try {
            ClinicRestoreErasureMedia::rowsFor(*db, {kNs, QStringLiteral("P123"), kErasedAt, QStringLiteral("ev-1")},
                                               context(true));
        } catch (const FormatError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, QString::fromLatin1(c.code));
        db->close();
    }
    // A resource of another patient under the barred patient's alias is a mismatch of owner.
    auto db = copyWith(factory, dir.path() + QStringLiteral("/m.db"), image("r1", "P124", xray));
    // The record is well formed and its file lies in P123's folder, so it is the record's
    // patient_id, P124, that keeps it out.
    const auto rows = ClinicRestoreErasureMedia::rowsFor(*db, {kNs, QStringLiteral("P123"), kErasedAt, QStringLiteral("ev-1")},
                                                         context(true));
    EXPECT_TRUE(lines(rows, false).isEmpty());  // not selected: P124 is not an alias of P123
    db->close();
}
