/*
 * Imports whole bundles, written by each test into a temporary folder, and checks the returned
 * report, the failure sentences and the rows and media files the clinic then holds. A rig ties
 * together one temporary folder, one clinic and the service of that clinic; tests that try several
 * cases build a new rig for each. Several tests run more than one import over the same clinic, so
 * what an earlier run wrote decides what the later one must recognise, repair or hold back.
 * Callbacks for progress and faults let some tests step into the middle of a run.
 */
#include "services/legacy_import/vaskeron_import_service.h"

#include "import_media_clinic.h"
#include "vaskeron_bundle_writer.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/legacy_import/import_media_publication.h"
#include "services/legacy_import/import_media_repair.h"
#include "services/local_db/local_db_record_families.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <QCryptographicHash>
#include <QtEndian>
#include <zlib.h>
#include <QDirIterator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using import_media::Clinic;

namespace {

// Lets a row be written as pairs of plain literals. Values are read as UTF-8 up to their first
// zero byte, so text that contains a zero byte has to be passed in encoded form. If a column is
// given twice, the later value stands.
QMap<QString, QString> cells(std::initializer_list<std::pair<const char*, const char*>> list)
{
    QMap<QString, QString> out;
    for (const auto& [k, v] : list)
        out.insert(QString::fromUtf8(k), QString::fromUtf8(v));
    return out;
}

// The tests call this once to fill a bundle and again for the expected content, so equal seeds
// must give equal bytes. Different seeds tell one file from another when a test checks which copy
// was kept.
QByteArray jpeg(int seed) { return QByteArray("\xFF\xD8\xFF") + import_media::photo(seed, 4000); }

// The clinic before the import: P7 is another person's chart (with a rating), P21 is a deleted
// chart of the same person as the bundle's P11, and visit AX belongs to P7.
void seedClinic(Clinic& clinic)
{
    LocalDbService& db = *clinic.device.service;
    // Shares only its number with the bundle's P7 row; both the name and the mobile number differ.
    // That makes it a conflict over a number, not a match of persons.
    SyncStoredRow p7;
    p7.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P7")));
    p7.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Other Person")));
    p7.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("9000000777")));
    db.patients().upsertPatient(p7);
    // The score is 4 while the bundle offers 5 for P7, so the test can tell that the clinic's own
    // rating was kept.
    db.patients().ratings().insertRating(QStringLiteral("P7"), QStringLiteral("Other Person"), QString(), 4);
    // The opposite case of P7: another number, but the mobile number of the bundle's P11 and the
    // same name apart from capitals.
    SyncStoredRow p21;
    p21.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P21")));
    p21.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Sunita Devi")));
    p21.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("9000000011")));
    db.patients().upsertPatient(p21);
    // The chart has to be written before it can be deleted. The import must still find it among
    // the deleted records and hold P11 back because of it.
    db.patients().deletePatient(QStringLiteral("P21"), QStringLiteral("2026-12-15T07:00:00.000Z"));
    AppointmentRecords::NewAppointment ax;
    // The bundle also has an appointment with id AX, but gives it to P1. The id is therefore taken
    // by a visit of another patient, and the row must not move it.
    ax.date = ClinicDateTime::local(2021, 2, 2, 10);
    ax.id = QStringLiteral("AX");
    ax.patientId = QStringLiteral("P7");
    ax.patientName = QStringLiteral("Other Person");
    db.records().appointments().insertAppointment(ax, *db.records().captureBinding());
}

// One bundle that exercises every stage: what comes across, what is held back and why.
VaskeronBundleWriter clinicBundle()
{
    // The rows are laid out so that each outcome has its own cause. Of the six patients P1, P2 and
    // P9 come across; P7, P11 and the one without a number do not, and later tables refer back to
    // them.
    VaskeronBundleWriter b;
    const QString p = QStringLiteral("patients.csv");
    b.row(p, cells({{"id", "1"}, {"patient_number", "P1"}, {"patient_name", "Asha Rao"}, {"mobile_number", "9876543210"},
                    {"age", "34 years"}, {"created_at_iso", "2020-01-02T10:00:00Z"}}));
    // "Vikram Singh" as the old app wrote some names.
    b.row(p, cells({{"id", "2"}, {"patient_number", "p2"}, {"patient_name", "base64:VmlrcmFtIFNpbmdo"},
                    {"mobile_number", "9876500001"}}));
    // The number is in use by another person in the clinic, so this patient is held, and so are
    // the appointment, bill, rating and document that name P7 below.
    b.row(p, cells({{"id", "3"}, {"patient_number", "P7"}, {"patient_name", "Meena Iyer"}, {"mobile_number", "9000000007"}}));
    // An empty number leaves nothing to file records under. The report prints this mobile number
    // with 91 in front, as 919000000004.
    b.row(p, cells({{"id", "4"}, {"patient_number", ""}, {"patient_name", "No Number"}, {"mobile_number", "9000000004"}}));
    // The national ID has eleven digits, which is not one of the accepted lengths. Only that field
    // is dropped, with a note; the patient is still imported and counted.
    b.row(p, cells({{"id", "5"}, {"patient_number", "P9"}, {"patient_name", "Ravi Kumar"}, {"mobile_number", "9000000009"},
                    {"national_id", "12345678901"}}));
    b.row(p, cells({{"id", "6"}, {"patient_number", "P11"}, {"patient_name", "sunita devi"}, {"mobile_number", "9000000011"}}));

    // One of these six rows is imported, A1. The others fail for a date written day first, a
    // patient whose number is held, a patient who was refused, an id that belongs to another
    // patient's visit, and an id that is only a space.
    const QString a = QStringLiteral("appointments.csv");
    b.row(a, cells({{"id", "A1"}, {"patient_id", "P1"}, {"appointment_date", "2021-03-04T09:30:00"},
                    {"patient_name", "Asha Rao"}, {"patient_mobile", "9876543210"}, {"notes", "first visit"}}));
    b.row(a, cells({{"id", "A2"}, {"patient_id", "P1"}, {"appointment_date", "31/12/2020"}}));
    b.row(a, cells({{"id", "A7"}, {"patient_id", "P7"}, {"appointment_date", "2021-01-01"}}));
    b.row(a, cells({{"id", "A11"}, {"patient_id", "P11"}, {"appointment_date", "2021-01-01"}}));
    b.row(a, cells({{"id", "AX"}, {"patient_id", "P1"}, {"appointment_date", "2021-02-02"}}));
    b.row(a, cells({{"id", " "}, {"patient_id", "P1"}, {"appointment_date", "2021-02-02"}}));

    // B1 and B3 come across. In B3 the amount is empty, which is stored as 0, while "1,200" in B2
    // is text that cannot be read and refuses the bill. B3 also names its patient P2 where the
    // patient row says p2, so the letter case of a number must not matter.
    const QString bills = QStringLiteral("bills.csv");
    b.row(bills, cells({{"id", "B1"}, {"patientId", "P1"}, {"patientName", "Asha Rao"}, {"amount", "1200"}, {"description", "Consultation"},
                        {"services", "{\"consult\":1200}"}, {"date", "2021-03-04"}, {"createdBy", "Dr Rao"}}));
    b.row(bills, cells({{"id", "B2"}, {"patientId", "P1"}, {"patientName", "Asha Rao"}, {"amount", "1,200"}}));
    b.row(bills, cells({{"id", "B3"}, {"patientId", "P2"}, {"patientName", "Vikram Singh"}, {"amount", ""}, {"services", "[1,2]"},
                        {"date", "2021-03-05"}, {"createdBy", "Dr Rao"}}));
    b.row(bills, cells({{"id", "B7"}, {"patientId", "P7"}, {"patientName", "Meena Iyer"}, {"amount", "500"}}));

    // The first rating of P1 is imported and the second counts as already present. The 6 for P2 is
    // not a readable score, and P7 and P11 are refused because of their patients.
    const QString r = QStringLiteral("star_ratings.csv");
    b.row(r, cells({{"patient_id", "P1"}, {"rating", "5"}}));
    b.row(r, cells({{"patient_id", "P1"}, {"rating", "4"}}));
    b.row(r, cells({{"patient_id", "P2"}, {"rating", "6"}}));
    b.row(r, cells({{"patient_id", "P7"}, {"rating", "5"}}));
    b.row(r, cells({{"patient_id", "P11"}, {"rating", "3"}}));

    const QString d = QStringLiteral("local_documents.csv");
    // D1 and the profile photograph after it are the two documents that come across. The profile
    // row has no id, so its id is worked out from its path, as the test recomputes below.
    b.row(d, cells({{"id", "D1"}, {"patient_id", "P1"}, {"file_path", "P1/rx1.jpg"}, {"file_present", "yes"},
                    {"doc_type", "prescription"}, {"file_name", "rx1.jpg"}, {"part_file", "photos-1.zip"}}));
    b.row(d, cells({{"id", ""}, {"patient_id", "P1"}, {"file_path", "P1/profile.jpg"}, {"file_present", "Yes"},
                    {"doc_type", "profile_photo"}, {"file_name", "profile.jpg"}, {"part_file", "photos-1.zip"}}));
    // No media is added for this path, and the part it names is not written either, so the report
    // has to ask for photos-2.zip.
    b.row(d, cells({{"id", "D3"}, {"patient_id", "P1"}, {"file_path", "P1/missing.jpg"}, {"file_present", "yes"},
                    {"doc_type", "document"}, {"part_file", "photos-2.zip"}}));
    // file_present is "no", so the file is counted as not exported and is not looked for in a
    // part.
    b.row(d, cells({{"id", "D4"}, {"patient_id", "P1"}, {"file_path", ""}, {"file_present", "no"}}));
    // From documents/P1 the two steps up lead to the bundle's own folder, so this path names
    // outside.jpg there. The test puts a real file at that place.
    b.row(d, cells({{"id", "D5"}, {"patient_id", "P1"}, {"file_path", "P1/../../outside.jpg"}, {"file_present", "yes"}}));
    b.row(d, cells({{"id", "D6"}, {"patient_id", "P7"}, {"file_path", "P7/x.jpg"}, {"file_present", "yes"}}));
    // The record says P1 while the path begins with P2. Neither is taken as the owner, and the
    // file stays in the bundle.
    b.row(d, cells({{"id", "D8"}, {"patient_id", "P1"}, {"file_path", "P2/y.jpg"}, {"file_present", "yes"}}));
    b.row(d, cells({{"id", "D9"}, {"patient_id", "P11"}, {"file_path", "P11/z.jpg"}, {"file_present", "yes"}}));
    b.media.insert(QStringLiteral("P1/rx1.jpg"), jpeg(1));
    b.media.insert(QStringLiteral("P1/profile.jpg"), jpeg(2));
    b.media.insert(QStringLiteral("P7/x.jpg"), jpeg(3));
    b.media.insert(QStringLiteral("P2/y.jpg"), jpeg(4));
    b.media.insert(QStringLiteral("P11/z.jpg"), jpeg(5));
    // No document row names this file, so it must be reported as unclaimed.
    b.media.insert(QStringLiteral("P1/stray.jpg"), jpeg(6));
    return b;
}

// Gives a test an empty clinic in a folder of its own, with short forms for importing and for
// reading the clinic back. The bundle is kept beside the clinic in the same folder, so both go
// away with the rig.
struct ImportRig {
    ImportRig() : clinic(dir.path() + QStringLiteral("/clinic")) {}

    VaskeronImportService& service()
    {
        // The composition that builds the media recovery installs the import over the same service.
        auto s = VaskeronImportService::instance();
        EXPECT_TRUE(s);
        return *s;
    }
    // Imports through the service of this rig's clinic. Exceptions pass straight through, which
    // the refusal tests depend on.
    ImportReport run(const QString& folder, const VaskeronImportService::Progress& progress = {})
    {
        return service().importFrom(folder, progress);
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return clinic.count(sql, args); }
    QString text(const QString& sql, const QList<SqlValue>& args = {}) { return clinic.device.text(sql, args); }
    // This is only a path: nothing exists there until a bundle is written.
    QString bundle() const { return dir.path() + QStringLiteral("/bundle"); }

    // Has to stay declared before the clinic, because the clinic's path is taken from it during
    // construction. Members are destroyed in reverse order, so the clinic is closed before its
    // folder is removed.
    QTemporaryDir dir;
    Clinic clinic;
};

bool hasFailure(const ImportReport& r, const QString& text)
{
    for (const QString& f : r.failures)
        if (f == text)
            return true;
    return false;
}

}  // namespace

// The whole bundle in one run: what came across, what was held back and why, counted by reason.
TEST(VaskeronImportRun, ImportsWhatBelongsHoldsBackWhatDoesNotAndCountsEveryReason)
{
    ImportRig rig;
    seedClinic(rig.clinic);
    VaskeronBundleWriter bundle = clinicBundle();
    bundle.writeFolder(rig.bundle());
    // This is the file that the path of D5 leads to. With it in place, a missing D5 row shows that
    // the path was refused, and not merely that no file was found.
    VaskeronBundleWriter::put(rig.bundle() + QStringLiteral("/outside.jpg"), jpeg(9));

    QStringList messages;
    const ImportReport r = rig.run(rig.bundle(), [&](const QString& m, double) { messages.append(m); });

    // P1, P2 and P9.
    EXPECT_EQ(r.patients, 3);
    EXPECT_EQ(r.appointments, 1);
    EXPECT_EQ(r.bills, 2);
    EXPECT_EQ(r.ratings, 1);
    // D1 and the profile photograph; both are newly stored, so the count of sealed files is 2 as
    // well.
    EXPECT_EQ(r.documents, 2);
    EXPECT_EQ(r.photosSealed, 2);
    // D4 was not exported, D3 is not in the folder, D6 belongs to the held number P7 and D9 to the
    // refused patient P11.
    EXPECT_EQ(r.photosNeverExported, 1);
    EXPECT_EQ(r.photosNotInFolder, 1);
    EXPECT_EQ(r.photosOfHeldNumbers, 1);
    EXPECT_EQ(r.photosOfRefusedPatients, 1);
    EXPECT_EQ(r.photosWithoutPatientNumber, 0);
    // The sum of the five counts above it: 1 + 1 + 1 + 1 + 0.
    EXPECT_EQ(r.photosMissing, 4);
    EXPECT_EQ(r.patientsWithoutNumber, 1);
    EXPECT_EQ(r.patientsHeldForNumber, 1);
    EXPECT_EQ(r.patientsMatchingExisting, 1);
    EXPECT_EQ(r.rowsHeldBack, 2);
    EXPECT_EQ(r.alreadyPresent, 1);  // the second rating of P1
    EXPECT_EQ(joined(r.missingParts), "photos-2.zip");
    EXPECT_EQ(joined(r.unclaimedFiles), "P1/stray.jpg");
    // One held record is enough to keep a report from being clean, even though much of the bundle
    // came across.
    EXPECT_FALSE(r.clean());
    EXPECT_EQ(messages.first(), QStringLiteral("Unpacking..."));
    EXPECT_EQ(messages.last(), QStringLiteral("Finished"));

    // The order is part of the check. Sentences follow the stages of the run (patients,
    // appointments, bills, ratings, documents, then unclaimed files) and, within a stage, the
    // order of the rows. D3 and D4 have no sentence here; they show up in the counts, and D3 in
    // the missing parts.
    const QStringList expected{
        QStringLiteral("patient P7 was NOT imported: an existing chart uses number P7, but this source record is not verified "
                       "as the same chart. Its visits, bills, prescriptions and photographs have been held back to prevent "
                       "incorrect patient linking. Keep both original exports and review the conflict with the clinic "
                       "administrator. Do not delete patients or change their numbers just to force the import through."),
        QStringLiteral("a patient in patients.csv has no patient number, so there was nothing to file their visits and "
                       "prescriptions under: \"No Number\" 919000000004. Register them by hand before the bundle is deleted."),
        // The deleted chart's name differs only in capitals: still the same person.
        QStringLiteral("patient P11 was NOT imported: the record P21 already here has the same name and mobile number and is "
                       "in this clinic's deleted records. Importing would have replaced that record and renumbered it. Their "
                       "prescriptions and documents are still in the bundle and were held back with them: decide whether the "
                       "two are the same person, then run this again. Do not delete the bundle until then."),
        QStringLiteral("appointment A2: unreadable date \"31/12/2020\""),
        QStringLiteral("appointment A7 was NOT imported: a different patient is already here under the number P7."),
        QStringLiteral("appointment A11 was NOT imported: its patient was not admitted from this bundle. The source record is "
                       "still in the bundle."),
        QStringLiteral("appointment AX was NOT imported: its existing record belongs to a different patient, is deleted, or "
                       "its source patient was not admitted."),
        QStringLiteral("an appointment row has no id and was not imported"),
        // An amount that does not read is not a zero bill.
        QStringLiteral("bill B2: unreadable amount \"1,200\"; the bill was not imported"),
        QStringLiteral("bill B7 was NOT imported: a different patient is already here under the number P7."),
        QStringLiteral("rating for P2: unreadable score \"6\""),
        // The clinic's own P7 has a rating; the bundle's P7 is another person and is refused as such.
        QStringLiteral("the star rating for P7 was NOT imported: a different patient is already here under that number."),
        QStringLiteral("rating for P11 was NOT imported: its patient was not admitted from this bundle. The source record is "
                       "still in the bundle."),
        // An unsafe path ends its row: the file beside the bundle is not read.
        QStringLiteral("document row 5 has an unsafe path and was not imported"),
        QStringLiteral("file D6 was NOT imported: a different patient is already here under the number P7. It is still in the "
                       "bundle."),
        QStringLiteral("file D8 was NOT imported: its archive path names a different patient from its record. It is still in "
                       "the bundle."),
        QStringLiteral("file D9 was not imported: patient P11 did not import from this bundle. It is still in the bundle."),
        QStringLiteral("1 photograph(s)/file(s) are in this bundle but no record names them, so nothing could file them: they "
                       "are listed in the saved report. This usually means the records part of the bundle is older than the "
                       "photo parts \u2014 ask for the bundle to be made again from scratch, and do not delete this one."),
    };
    // D5 is called document row 5 because it is the fifth row of data. Rows of patients.csv are
    // numbered differently in the note below: the header is row 1, so the fifth patient, P9, is in
    // row 6.
    EXPECT_EQ(joined(r.failures), joined(expected));
    EXPECT_EQ(joined(r.bundleNotes),
              joined(QStringList{QStringLiteral("The national ID in patients.csv row 6 was not imported because it was not blank, four "
                                         "digits, or exactly twelve ASCII digits.")}));

    // What the clinic holds now.
    EXPECT_EQ(rig.text(QStringLiteral("SELECT patient_name FROM patients WHERE patient_number = 'P2'")),
              QStringLiteral("Vikram Singh"));
    // The clinic's own chart keeps its name, so the bundle's P7 was not merged into it.
    EXPECT_EQ(rig.text(QStringLiteral("SELECT patient_name FROM patients WHERE patient_number = 'P7'")),
              QStringLiteral("Other Person"));
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_number = 'P11'")), 0);
    // One receipt for each of the three imported patients; the held and refused ones leave none.
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM vaskeron_import_receipts")), 3);
    EXPECT_EQ(rig.clinic.device.db()->queryValue(QStringLiteral("SELECT amount FROM bills WHERE id = 'B3'")).toReal(-1), 0.0);
    // The services text of B3 is a JSON list and not an object like that of B1, so it is not
    // carried over. A NULL and an empty text are both accepted here.
    EXPECT_TRUE(rig.clinic.device.db()->queryValue(QStringLiteral("SELECT services FROM bills WHERE id = 'B3'")).isNull()
                || rig.text(QStringLiteral("SELECT services FROM bills WHERE id = 'B3'")).isEmpty());
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM bills WHERE id = 'B2'")), 0);
    // Still the clinic's own score of 4, not the 5 from the bundle.
    EXPECT_EQ(rig.count(QStringLiteral("SELECT rating FROM star_ratings WHERE patient_id = 'P7' AND deleted_at IS NULL")), 4);
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = 'D5'")), 0);
    // The path starts with the clinic and the patient, and the record's id is put before the file
    // name, so two documents with the same file name do not collide. The part in the middle is
    // left open by the test.
    const QString rx = rig.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'D1'"));
    EXPECT_TRUE(rx.startsWith(QStringLiteral("CLINIC7/P1/")) && rx.contains(QStringLiteral("/prescriptions/D1_rx1.jpg")))
        << rx.toStdString();
    EXPECT_EQ(rig.clinic.plainOf(rx), std::optional<QByteArray>(jpeg(1)));
    // A row without an id gets one made from its path: "imported_" and the first 32 hex digits of
    // the path's SHA-256. The same row therefore gets the same id in a later run and can be
    // recognised.
    const QString profileId = QStringLiteral("imported_")
        + QString::fromLatin1(QCryptographicHash::hash("P1/profile.jpg", QCryptographicHash::Sha256).toHex().left(32));
    const QString avatar = rig.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = ?"), {profileId});
    EXPECT_TRUE(avatar.contains(QStringLiteral("/images/"))) << avatar.toStdString();
    // Importing a profile photograph also has to point the patient's own row at it, with exactly
    // the path stored in the document row.
    EXPECT_EQ(rig.text(QStringLiteral("SELECT profile_photo_path FROM patients WHERE patient_number = 'P1'")), avatar);
    // Nothing is left staged.
    EXPECT_EQ(rig.clinic.records(ImportMediaPublication::keyPrefix(media_clinic::kTenant)), 0);
    EXPECT_EQ(rig.clinic.stagingFiles(), QStringList());
}

// A second run of the same bundle adds nothing and recognises everything it brought before; a
// media file lost since is restored from the bundle, and one that differs is left alone.
TEST(VaskeronImportRun, ARerunFindsEverythingAlreadyHereAndRestoresOnlyALostFile)
{
    ImportRig rig;
    VaskeronBundleWriter bundle;
    // Sixty-four lower case letters are an accepted form of the identity; the same length in
    // capitals is refused in the last test.
    bundle.sourceIdentity = QString(64, u'a');
    const QString p = QStringLiteral("patients.csv");
    bundle.row(p, cells({{"id", "1"}, {"patient_number", "P1"}, {"patient_name", "Asha Rao"}, {"mobile_number", "9876543210"}}));
    bundle.row(p, cells({{"id", "2"}, {"patient_number", "P2"}, {"patient_name", "Vikram Singh"}, {"mobile_number", "9876500001"}}));
    bundle.row(QStringLiteral("appointments.csv"),
               cells({{"id", "A1"}, {"patient_id", "P1"}, {"appointment_date", "2021-03-04T09:30:00"}, {"notes", "n"}}));
    bundle.row(QStringLiteral("bills.csv"), cells({{"id", "B1"}, {"patientId", "P1"}, {"patientName", "Asha Rao"}, {"amount", "1200"},
                                                   {"services", "{\"consult\":1200}"}, {"date", "2021-03-04"},
                                                   {"createdBy", "Dr Rao"}}));
    bundle.row(QStringLiteral("bills.csv"), cells({{"id", "B2"}, {"patientId", "P2"}, {"patientName", "Vikram Singh"}, {"amount", "300.5"},
                                                   {"date", "2021-03-06T11:00:00"}, {"createdBy", "Dr Rao"}}));
    bundle.row(QStringLiteral("star_ratings.csv"), cells({{"patient_id", "P1"}, {"rating", "5"}}));
    const QString d = QStringLiteral("local_documents.csv");
    bundle.row(d, cells({{"id", "D1"}, {"patient_id", "P1"}, {"file_path", "P1/rx1.jpg"}, {"file_present", "yes"},
                         {"doc_type", "prescription"}, {"file_name", "rx1.jpg"}}));
    bundle.row(d, cells({{"id", "D2"}, {"patient_id", "P2"}, {"file_path", "P2/scan.jpg"}, {"file_present", "yes"},
                         {"doc_type", "document"}, {"file_name", "scan.jpg"}}));
    // Has no id and no file name, so the second run can know it again only by what is derived from
    // its path.
    bundle.row(d, cells({{"id", ""}, {"patient_id", "P2"}, {"file_path", "P2/face.jpg"}, {"file_present", "yes"},
                         {"doc_type", "profile"}}));
    bundle.media.insert(QStringLiteral("P1/rx1.jpg"), jpeg(1));
    bundle.media.insert(QStringLiteral("P2/scan.jpg"), jpeg(2));
    bundle.media.insert(QStringLiteral("P2/face.jpg"), jpeg(3));
    // The manifest also has to agree with the parts, or the clean first run expected below would
    // not come about.
    bundle.manifest = true;
    bundle.writeZipParts(rig.bundle());

    const ImportReport first = rig.run(rig.bundle());
    EXPECT_EQ(joined(first.failures), "");
    EXPECT_EQ(joined(first.bundleNotes), "");
    EXPECT_TRUE(first.clean());
    // Two patients, one appointment, two bills, one rating and three documents, 9 records in all.
    // The second run below must count the same 9 as already present.
    EXPECT_EQ(first.patients + first.appointments + first.bills + first.ratings + first.documents, 2 + 1 + 2 + 1 + 3);

    const ImportReport second = rig.run(rig.bundle());
    EXPECT_EQ(joined(second.failures), "");
    EXPECT_TRUE(second.clean());
    // Sealed files are part of this sum, so a run that stored a file again without adding a row
    // would be caught too.
    EXPECT_EQ(second.patients + second.appointments + second.bills + second.ratings + second.documents + second.photosSealed, 0);
    EXPECT_EQ(second.alreadyPresent, 2 + 1 + 2 + 1 + 3);
    // The report alone could hide a duplicate, so the rows themselves are counted as well.
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 2);
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM local_documents")), 3);

    // The clinic edited a bill since, lost one media file and holds another that differs now.
    rig.clinic.device.db()->execute(QStringLiteral("UPDATE bills SET amount = 999 WHERE id = 'B2'"));
    // Both paths are read before anything is damaged, because the same two files are looked at
    // again after the third run.
    const QString rx = rig.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'D1'"));
    const QString scan = rig.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'D2'"));
    ASSERT_TRUE(QFile::remove(rig.clinic.fileOf(rx)));
    // The recorded hash describes the file as it was imported and would no longer fit the content
    // written next.
    rig.clinic.device.db()->execute(QStringLiteral("UPDATE local_documents SET media_content_hash = NULL WHERE id = 'D2'"));
    {
        // The replacement is sealed under the row's own path, so it reads back as a proper media
        // file that merely has other content. The block closes the file before the import opens
        // it.
        QFile f(rig.clinic.fileOf(scan));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(ClinicalMediaStore::seal(scan, jpeg(7)));
    }

    const ImportReport third = rig.run(rig.bundle());
    // Only the lost file of D1 is stored again. The changed file of D2 is there, so it is reported
    // and not replaced.
    EXPECT_EQ(third.photosSealed, 1);
    // The row of D1 was left alone when its file was removed, so the restored file must appear at
    // the path the row has held since the first run.
    EXPECT_EQ(rig.clinic.plainOf(rx), std::optional<QByteArray>(jpeg(1)));
    EXPECT_EQ(rig.clinic.plainOf(scan), std::optional<QByteArray>(jpeg(7))) << "neither copy is overwritten";
    EXPECT_EQ(joined(third.failures),
              joined(QStringList{QStringLiteral("bill B2 has different content in this clinic; the source record was held back. "
                                          "Keep the bundle for review."),
                           QStringLiteral("document D2 was NOT verified: the existing media differs from the export; "
                                          "neither copy was overwritten")}));
    // The clinic's edit is kept: a bill that differs from the bundle is held back, not overwritten
    // with 300.5.
    EXPECT_EQ(rig.clinic.device.db()->queryValue(QStringLiteral("SELECT amount FROM bills WHERE id = 'B2'")).toReal(), 999.0);
    EXPECT_EQ(rig.clinic.records(ImportMediaRepair::keyPrefix(media_clinic::kTenant)), 0);
}

// Patients are written many to a transaction. One that cannot be written (here the source renumbered
// a patient already brought in, whose receipt stands) fails alone, with its own reason at its row's
// place among the failures, and every other patient of its batch is written with its receipt.
TEST(VaskeronImportRun, APatientThatCannotBeWrittenFailsAloneAndTheRestOfItsBatchIsWritten)
{
    ImportRig rig;
    const QString p = QStringLiteral("patients.csv");
    {
        VaskeronBundleWriter first;
        // Both bundles carry the same identity, which is what lets the second one refer to
        // patients brought in by the first through their source ids.
        first.sourceIdentity = QString(64, u'b');
        first.row(p, cells({{"id", "1"}, {"patient_number", "P1"}, {"patient_name", "Asha Rao"}, {"mobile_number", "9876543210"}}));
        first.row(p, cells({{"id", "2"}, {"patient_number", "P2"}, {"patient_name", "Vikram Singh"}, {"mobile_number", "9876500001"}}));
        // The first bundle gets a folder of its own. Writing into a folder does not clear it, so a
        // shared one could mix files of both bundles.
        first.writeFolder(rig.bundle() + QStringLiteral("-1"));
        EXPECT_EQ(rig.run(rig.bundle() + QStringLiteral("-1")).patients, 2);
    }
    // Five rows with four outcomes: P1 is already present, P3 and P5 are new, source id 2 now
    // claims to be P8, and one row has no number. P3 stands before the failing row and P5 after
    // it, so the test covers both sides of it.
    VaskeronBundleWriter second;
    second.sourceIdentity = QString(64, u'b');
    second.row(p, cells({{"id", "1"}, {"patient_number", "P1"}, {"patient_name", "Asha Rao"}, {"mobile_number", "9876543210"}}));
    second.row(p, cells({{"id", "3"}, {"patient_number", "P3"}, {"patient_name", "Leela Nair"}, {"mobile_number", "9876500003"}}));
    // The first bundle brought source id 2 in as P2, and that receipt still stands. Writing the
    // same source id as P8 runs into it.
    second.row(p, cells({{"id", "2"}, {"patient_number", "P8"}, {"patient_name", "Kiran Das"}, {"mobile_number", "9876500008"}}));
    // Placed after P8 on purpose. The two failures must be reported in row order, although P8 is
    // refused only when its batch is written.
    second.row(p, cells({{"id", "4"}, {"patient_number", ""}, {"patient_name", "No Number"}, {"mobile_number", "9876500004"}}));
    second.row(p, cells({{"id", "5"}, {"patient_number", "P5"}, {"patient_name", "Ravi Kumar"}, {"mobile_number", "9876500005"}}));
    second.writeFolder(rig.bundle());
    const ImportReport r = rig.run(rig.bundle());
    EXPECT_EQ(r.patients, 2);
    EXPECT_EQ(r.alreadyPresent, 1);
    ASSERT_EQ(r.failures.size(), 2) << joined(r.failures);
    EXPECT_EQ(r.failures.at(0), QStringLiteral("patient P8: refused by the database (SqlError)"));
    EXPECT_TRUE(r.failures.at(1).startsWith(QStringLiteral("a patient in patients.csv has no patient number")));
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_number = 'P8'")), 0);
    // P1 and P2 from the first bundle, P3 and P5 from the second.
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 4);
    // The join goes through the patient row that the receipt points at, so a receipt tied to the
    // wrong row would not be counted.
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM vaskeron_import_receipts r JOIN patients p ON p.id = r.local_row_id "
                                       "WHERE p.patient_number IN ('P3', 'P5')")),
              2);
    // P8 is in the list so that an entry left behind for it would raise the count above 2. Its
    // failure has to take back the queued entry as well as the row.
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = 'patient' AND entity_id IN "
                                       "('P3', 'P5', 'P8')")),
              2);
}

// A row names its file whatever the letter case of the name in the photo part, as the bundle's
// own file system allowed: the file is imported, its part is not asked for again, and once its
// media file is lost in the clinic it is restored from that same file.
TEST(VaskeronImportRun, ARowFindsItsFileWhateverTheLetterCaseInThePart)
{
    ImportRig rig;
    VaskeronBundleWriter b;
    b.row(QStringLiteral("patients.csv"), cells({{"id", "1"}, {"patient_number", "P12"}, {"patient_name", "Asha Rao"},
                                                 {"mobile_number", "9876543210"}}));
    // The row says P12/Scan.JPG, while the file is added below as P12/scan.jpg. The manifest is
    // made from the media and so follows the file's spelling, not the row's.
    b.row(QStringLiteral("local_documents.csv"),
          cells({{"id", "D1"}, {"patient_id", "P12"}, {"file_path", "P12/Scan.JPG"}, {"file_present", "yes"},
                 {"doc_type", "document"}, {"file_name", "Scan.JPG"}, {"part_file", "photos-1.zip"}}));
    b.media.insert(QStringLiteral("P12/scan.jpg"), jpeg(1));
    b.manifest = true;
    b.writeZipParts(rig.bundle());

    const ImportReport first = rig.run(rig.bundle());
    EXPECT_EQ(joined(first.failures), "");
    EXPECT_EQ(joined(first.bundleNotes), "");
    EXPECT_EQ(first.documents, 1);
    // If the names were compared exactly, this would be 1, the part would be asked for again and
    // the file would also be listed as unclaimed. The three checks here cover those effects.
    EXPECT_EQ(first.photosNotInFolder, 0);
    EXPECT_EQ(joined(first.missingParts), "");
    EXPECT_EQ(joined(first.unclaimedFiles), "");
    EXPECT_TRUE(first.clean());
    const QString stored = rig.text(QStringLiteral("SELECT file_path FROM local_documents WHERE id = 'D1'"));
    EXPECT_EQ(rig.clinic.plainOf(stored), std::optional<QByteArray>(jpeg(1)));

    // The second run goes the way of a repair, which looks the file up in the bundle again and
    // must ignore letter case there too.
    ASSERT_TRUE(QFile::remove(rig.clinic.fileOf(stored)));
    const ImportReport second = rig.run(rig.bundle());
    EXPECT_EQ(joined(second.failures), "");
    EXPECT_EQ(second.photosSealed, 1);
    EXPECT_EQ(second.photosNotInFolder, 0);
    EXPECT_EQ(joined(second.missingParts), "");
    EXPECT_TRUE(second.clean());
    EXPECT_EQ(rig.clinic.plainOf(stored), std::optional<QByteArray>(jpeg(1)));
}

namespace {

// Every file under `folder` holding one of `needles`, the bundle's own parts left out.
QStringList filesHolding(const QString& folder, const QList<QByteArray>& needles, const QStringList& parts)
{
    QStringList out;
    // Hidden and system files are included, because temporary files and database side files are
    // just where a copy could stay behind.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Paths are compared as text, so `parts` has to be built from the same folder string as
        // the search. A path spelt another way would not be skipped.
        if (parts.contains(file))
            continue;
        QFile f(file);
        // A file that cannot be opened, such as one removed since it was listed, is passed over
        // without being reported.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = f.readAll();
        // One match is enough to list a file. The whole content is in memory, so a match is not
        // missed at the edge of a block.
        if (std::any_of(needles.begin(), needles.end(), [&](const QByteArray& n) { return bytes.contains(n); }))
            out.append(QDir(folder).relativeFilePath(file));
    }
    return out;
}

}  // namespace

// A bundle of ZIP parts is read where it is: nothing of a patient (name, notes, a photograph's
// bytes) rests on disk in the clear while it is imported or afterwards, under the clinic's data
// root, in the temporary folder or beside the parts, whether the run ends clean, with records held
// back, or stopped part-way.
TEST(VaskeronImportRun, NothingOfAPatientRestsOnDiskInTheClearDuringOrAfterARun)
{
    // `holdBack` adds a record that cannot be imported, and `stop` ends the run by an exception
    // from the progress callback. The flags also decide what is expected further down.
    struct Case {
        const char* name;
        bool holdBack;
        bool stop;
    };
    const std::vector<Case> cases{
        {"a clean run", false, false},
        {"a run that holds a record back", true, false},
        {"a run stopped once its patients are written", false, true},
    };
    const QString name = QStringLiteral("Zorawar Quillfeather");
    const QString remark = QStringLiteral("allergic to sulpha drugs since 1998");
    const QByteArray photo = jpeg(11);
    // The name is searched for as UTF-8 and as UTF-16, the form it has in a QString: 20
    // characters, so 40 bytes. The photograph is represented by 48 bytes from offset 1000, so a
    // partial copy is found as long as it holds that stretch.
    const QList<QByteArray> needles{name.toUtf8(),
                                    QByteArray(reinterpret_cast<const char*>(name.utf16()), name.size() * 2),
                                    remark.toUtf8(), photo.mid(1000, 48)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig is built before TMPDIR is changed, so its own folder is made in the usual place
        // and the new temporary folder lies inside it, where the search can see it.
        ImportRig rig;
        const QString temp = rig.dir.path() + QStringLiteral("/tmp");
        ASSERT_TRUE(QDir().mkpath(temp));
        // The temporary folder of this process is the rig's while the case runs.
        struct TempFolder {
            // The old value is read when `restore` is built, so that has to happen before the
            // variable is set. It is put back when the case ends, even through an exception or a
            // failed assertion, and before the rig's folder goes. The second flag tells an unset
            // variable from an empty one.
            QByteArray saved = qgetenv("TMPDIR");
            bool wasSet = qEnvironmentVariableIsSet("TMPDIR");
            ~TempFolder() { wasSet ? qputenv("TMPDIR", saved) : qunsetenv("TMPDIR"); }
        } restore;
        qputenv("TMPDIR", temp.toUtf8());
        // Confirms that Qt now uses the watched folder. Otherwise temporary files would be written
        // where the search does not look.
        ASSERT_EQ(QDir::tempPath(), temp);

        VaskeronBundleWriter b;
        b.row(QStringLiteral("patients.csv"), {{QStringLiteral("id"), QStringLiteral("1")},
                                               {QStringLiteral("patient_number"), QStringLiteral("P1")},
                                               {QStringLiteral("patient_name"), name},
                                               {QStringLiteral("mobile_number"), QStringLiteral("9876543210")},
                                               {QStringLiteral("remarks"), remark}});
        // P9 is not among the bundle's patients, so this appointment is held back and the report
        // is not clean.
        if (c.holdBack)
            b.row(QStringLiteral("appointments.csv"), cells({{"id", "A9"}, {"patient_id", "P9"}, {"appointment_date", "2021-01-01"}}));
        b.row(QStringLiteral("local_documents.csv"),
              cells({{"id", "D1"}, {"patient_id", "P1"}, {"file_path", "P1/rx.jpg"}, {"file_present", "yes"},
                     {"doc_type", "prescription"}, {"file_name", "rx.jpg"}}));
        b.media.insert(QStringLiteral("P1/rx.jpg"), photo);
        b.writeZipParts(rig.bundle());
        // The parts hold the patient's data by their nature and are the only files left out of the
        // search.
        const QStringList parts{rig.bundle() + QStringLiteral("/photos-1.zip"), rig.bundle() + QStringLiteral("/records.zip")};

        QStringList during;
        int looks = 0;
        // Searches the clinic, the temporary folder and the bundle folder at once, since all three
        // are under the rig. It is called from two hooks while the import is still at work, to
        // catch a file that exists only for a short time.
        const auto look = [&] {
            ++looks;
            during += filesHolding(rig.dir.path(), needles, parts);
        };
        rig.service().setYieldHook(look);
        rig.service().setMediaFaultPoint([&](const QString&) { look(); });
        bool stopped = false;
        try {
            // The exception leaves the run from inside its progress callback. The patient has been
            // written by then, but the document has not been reached.
            const ImportReport r = rig.run(rig.bundle(), [&](const QString& message, double) {
                if (c.stop && message == QLatin1String("Prescriptions..."))
                    throw StateError(QStringLiteral("stopped"));
            });
            EXPECT_EQ(r.patients, 1);
            EXPECT_EQ(r.documents, 1);
            EXPECT_EQ(r.clean(), !c.holdBack);
        } catch (const StateError&) {
            stopped = true;
        }
        EXPECT_EQ(stopped, c.stop);
        // Shows that the hooks were really called; without a single look, an empty `during` would
        // prove nothing. A stopped run has less time for it, so one look is enough there.
        EXPECT_GE(looks, c.stop ? 1 : 2);
        // Holds for the stopped case too: what was written before the stop stays.
        EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 1);
        EXPECT_EQ(during.join(u' ').toStdString(), "");
        // The same search once more after the run, for what the import may have left behind.
        EXPECT_EQ(filesHolding(rig.dir.path(), needles, parts).join(u' ').toStdString(), "");
        // The folder must hold the two parts and nothing else, whatever the content of another
        // entry might be.
        const QStringList beside = QDir(rig.bundle()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(beside.join(u' ').toStdString(), "photos-1.zip records.zip");
    }
}

// Four patients, each with a different kind of name: control characters written directly, control
// characters inside encoded text, invalid UTF-8 inside encoded text, and a plain one that must
// draw no note. Cleaning a row must not keep it from being imported.
TEST(VaskeronImportRun, ControlCharactersAreRemovedFromNamesAndInvalidUtf8IsReportedAsTheCsvImportDoes)
{
    ImportRig rig;
    VaskeronBundleWriter b;
    const auto base64 = [](const QByteArray& bytes) { return QByteArray("base64:") + bytes.toBase64(); };
    // The length is given because the text contains a zero byte and would otherwise end after four
    // characters: 4 + 1 + 6 + 2 makes 13. Encoding it also carries the zero byte through the plain
    // strings that the helper takes.
    const QByteArray ravi = base64(QByteArray("Ravi\0 Kumar\r\n", 13));
    // The last two bytes cannot occur in UTF-8. Each becomes one replacement character, so the
    // stored name ends in two of them.
    const QByteArray meena = base64("Meena \xff\xfe");
    // The address has control characters as well, yet the row gets a single note: it is given for
    // the row, not for each field.
    b.row(QStringLiteral("patients.csv"),
          cells({{"id", "1"}, {"patient_number", "P1"}, {"patient_name", "Asha\x1b[31m Rao\n"},
                 {"mobile_number", "9876543210"}, {"address", "12 MG Road\nBengaluru\x07"}}));
    b.row(QStringLiteral("patients.csv"),
          cells({{"id", "2"}, {"patient_number", "P2"}, {"patient_name", ravi.constData()},
                 {"mobile_number", "9876543211"}}));
    b.row(QStringLiteral("patients.csv"),
          cells({{"id", "3"}, {"patient_number", "P3"}, {"patient_name", meena.constData()},
                 {"mobile_number", "9876543212"}}));
    b.row(QStringLiteral("patients.csv"),
          cells({{"id", "4"}, {"patient_number", "P4"}, {"patient_name", "Plain Name"}, {"mobile_number", "9876543213"}}));
    b.writeFolder(rig.bundle());

    const ImportReport r = rig.run(rig.bundle());
    EXPECT_EQ(joined(r.failures), "");
    EXPECT_EQ(r.patients, 4);
    const auto name = [&](const char* number) {
        return rig.text(QStringLiteral("SELECT patient_name FROM patients WHERE patient_number = '%1'").arg(QLatin1String(number)));
    };
    // Only the escape character itself and the line break are removed. The "[31m" after it is
    // ordinary text and stays in the name.
    EXPECT_EQ(name("P1"), QStringLiteral("Asha[31m Rao"));
    EXPECT_EQ(name("P2"), QStringLiteral("Ravi Kumar"));
    EXPECT_EQ(name("P3"), QStringLiteral("Meena \uFFFD\uFFFD"));
    EXPECT_EQ(name("P4"), QStringLiteral("Plain Name"));
    // The header counts as row 1, so P1, P2 and P3 are rows 2, 3 and 4. P3 has the note about its
    // encoding and none about control characters, and P4 has no note.
    EXPECT_EQ(joined(r.bundleNotes),
              joined(QStringList{
                  QStringLiteral("patients.csv row 2: Unsupported control characters were removed from this row."),
                  QStringLiteral("patients.csv row 3: Unsupported control characters were removed from this row."),
                  QStringLiteral("patients.csv row 4: Some text was not valid UTF-8; each character that could not be read "
                                 "was imported as \u201c\uFFFD\u201d. Check this patient's details."),
              }));
}

// Refusals before the first write leave the clinic as it was.
TEST(VaskeronImportRun, ABundleThatCannotBeTrustedIsRefusedBeforeAnyWrite)
{
    // `edit` adds the patients that make the bundle ambiguous, and `sentence` is the whole message
    // expected. The rest of the bundle is the same for every case.
    struct Case {
        const char* name;
        std::function<void(VaskeronBundleWriter&)> edit;
        QString sentence;
    };
    const QString p = QStringLiteral("patients.csv");
    const std::vector<Case> cases = {
        {"a number repeated in another case",
         [p](VaskeronBundleWriter& b) {
             // The two numbers differ only in case and would claim the same records. With the
             // header as row 1, the second patient is in row 3, the row named in the message.
             b.row(p, cells({{"id", "1"}, {"patient_number", "P5"}, {"patient_name", "A"}}));
             b.row(p, cells({{"id", "2"}, {"patient_number", "p5"}, {"patient_name", "B"}}));
         },
         QStringLiteral("patients.csv row 3 repeats a patient number. Record ownership is ambiguous; no records were "
                        "imported. Keep the original bundle and resolve the duplicate in the source.")},
        {"a source id with a leading zero",
         [p](VaskeronBundleWriter& b) {
             // The source ids are checked here because the bundle has an identity. The id 012 is
             // refused for its form although no other row has the value 12.
             b.sourceIdentity = QString(64, u'b');
             b.row(p, cells({{"id", "1"}, {"patient_number", "P5"}, {"patient_name", "A"}}));
             b.row(p, cells({{"id", "012"}, {"patient_number", "P6"}, {"patient_name", "B"}}));
         },
         QStringLiteral("The source patient IDs are missing or duplicated. No records were imported.")},
        {"a repeated source id",
         [p](VaskeronBundleWriter& b) {
             // The patient numbers differ, so it is the repeated source id alone that refuses this
             // bundle.
             b.sourceIdentity = QString(64, u'b');
             b.row(p, cells({{"id", "4"}, {"patient_number", "P5"}, {"patient_name", "A"}}));
             b.row(p, cells({{"id", "4"}, {"patient_number", "P6"}, {"patient_name", "B"}}));
         },
         QStringLiteral("The source patient IDs are missing or duplicated. No records were imported.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportRig rig;
        VaskeronBundleWriter b;
        c.edit(b);
        // A valid appointment for P5 in each bundle. It would be written if the refusal came after
        // the import had started on the tables, and the count below would show it.
        b.row(QStringLiteral("appointments.csv"), cells({{"id", "A1"}, {"patient_id", "P5"}, {"appointment_date", "2021-01-01"}}));
        b.writeFolder(rig.bundle());
        EXPECT_EQ(thrownMessage<FormatError>([&] { (void)rig.run(rig.bundle()); }), c.sentence);
        EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
        EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM appointments")), 0);
        // A refusal has to clear the running state as well, or the next import would be turned
        // away as a second one.
        EXPECT_FALSE(rig.service().isRunning());
    }
    ImportRig rig;
    const QString missing = rig.dir.path() + QStringLiteral("/nowhere");
    // A folder that is not there is an error of the argument, not of the bundle's format, so
    // another exception type is expected. The message ends with the path that was given.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { (void)rig.run(missing); }),
              QStringLiteral("That folder does not exist: ") + missing);
}

// A restore (the database closed and opened again) between two stages ends the run with the
// clinic-context sentence; what was written before stays and a later run recognises it. A second
// import started meanwhile is refused and leaves the first alone.
TEST(VaskeronImportRun, ARestoreMidRunStopsItAndASecondRunIsRefusedWhileOneRuns)
{
    ImportRig rig;
    VaskeronBundleWriter b;
    b.row(QStringLiteral("patients.csv"), cells({{"id", "1"}, {"patient_number", "P1"}, {"patient_name", "Asha Rao"},
                                                 {"mobile_number", "9876543210"}}));
    b.row(QStringLiteral("appointments.csv"), cells({{"id", "A1"}, {"patient_id", "P1"}, {"appointment_date", "2021-01-01"}}));
    b.writeFolder(rig.bundle());
    LocalDbService& db = *rig.clinic.device.service;

    QString refused;
    // The progress callback runs inside the import, which makes it a way to act between two stages
    // without a second thread.
    const auto restoreAtAppointments = [&](const QString& message, double) {
        // A second import from within the first. Its exception is caught here and kept, so the
        // outer run carries on to the appointments.
        if (message == QStringLiteral("Reading patients..."))
            refused = thrownMessage<StateError>([&] { (void)rig.run(rig.bundle()); });
        if (message == QStringLiteral("Appointments...")) {
            // The same handle is bound again, so the database is unchanged. The import must notice
            // that it was rebound at all and may not rely on comparing handles.
            const auto handle = db.database();
            db.bindDatabase(nullptr);  // as a restore's close and reopen do
            db.bindDatabase(handle);
        }
    };
    // The interruption comes when the appointments are announced, after the patients have been
    // written and before an appointment is. The two counts below show exactly that.
    EXPECT_EQ(thrownMessage<StateError>([&] { (void)rig.run(rig.bundle(), restoreAtAppointments); }),
              VaskeronImportService::kClinicContextChanged);
    EXPECT_EQ(refused, VaskeronImportService::kAlreadyRunning);
    // Both the refused inner import and the stopped outer one are over, and the service must be
    // free for the run that follows.
    EXPECT_FALSE(rig.service().isRunning());
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 1);
    EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM appointments")), 0);

    // The same bundle completes the work: the patient is recognised and the missing appointment is
    // added, with nothing to hold back.
    const ImportReport again = rig.run(rig.bundle());
    EXPECT_EQ(again.patients, 0);
    EXPECT_EQ(again.appointments, 1);
    EXPECT_EQ(again.alreadyPresent, 1);
    EXPECT_TRUE(again.clean());
}

// Bundles that must not be trusted, each refused by the run before its first write with the
// sentence that says what to send again; the unpacking's working folder does not survive.
TEST(VaskeronImportRun, DamagedOrAmbiguousBundlesAreRefusedThroughTheRun)
{
    // Makes a new sound bundle on each call, so that a case can spoil its own copy without
    // touching the others.
    const auto base = [] {
        VaskeronBundleWriter b;
        b.row(QStringLiteral("patients.csv"), cells({{"id", "1"}, {"patient_number", "P12"}, {"patient_name", "Asha Rao"},
                                                     {"mobile_number", "9876543210"}}));
        b.row(QStringLiteral("local_documents.csv"), cells({{"id", "D1"}, {"patient_id", "P12"}, {"file_path", "P12/a.jpg"},
                                                            {"file_present", "yes"}}));
        b.media.insert(QStringLiteral("P12/a.jpg"), jpeg(1));
        return b;
    };
    // `write` puts the whole bundle on disk and damages it where the writer alone cannot. Only the
    // beginning of the message is compared, as some messages go on with advice.
    struct Case {
        const char* name;
        std::function<void(const QString& folder)> write;
        QString startsWith;
    };
    const std::vector<Case> cases = {
        {"two records parts",
         [&](const QString& folder) {
             base().writeZipParts(folder);
             // The writer uses fixed names for its parts, so the second set is written into a
             // folder of its own and its records part is then moved beside the first under another
             // name.
             VaskeronBundleWriter other = base();
             other.writeZipParts(folder + QStringLiteral("/other"));
             QFile::rename(folder + QStringLiteral("/other/records.zip"), folder + QStringLiteral("/records-2.zip"));
         },
         QStringLiteral("This folder holds records from more than one phone (records-2.zip, records.zip)")},
        {"one entry in two parts",
         [&](const QString& folder) {
             VaskeronBundleWriter b = base();
             b.writeZipParts(folder);
             // The added entry differs from documents/P12/a.jpg in its leading "./" and in one
             // capital letter. Both differences have to be ignored for the two names to be seen as
             // the same file.
             ZipStreamWriter again(folder + QStringLiteral("/photos-2.zip"));
             again.addData(QStringLiteral("./documents/P12/A.jpg"), jpeg(2), QDateTime::currentDateTime(),
                           ZipStreamWriter::kMediaLevel);
             again.finish();
         },
         QStringLiteral("./documents/P12/A.jpg appears in more than one part (photos-1.zip and photos-2.zip)")},
        {"a damaged entry",
         [&](const QString& folder) {
             base().writeZipParts(folder);
             QFile part(folder + QStringLiteral("/photos-1.zip"));
             ASSERT_TRUE(part.open(QIODevice::ReadWrite));
             // Every copy of the entry's recorded CRC-32 (local header, descriptor, directory)
             // made to disagree with its bytes.
             QByteArray bytes = part.readAll();
             const QByteArray media = jpeg(1);
             // The CRC-32 in a ZIP covers the uncompressed bytes and is stored with its low byte
             // first, so it can be worked out from the media and searched for in that form.
             const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(media.constData()), uInt(media.size())));
             QByteArray recorded(4, 0);
             qToLittleEndian(crc, recorded.data());
             QByteArray wrong(4, 0);
             // Changing the value by XOR with a number other than zero gives a different value for
             // certain.
             qToLittleEndian(crc ^ 0x5a5a5a5au, wrong.data());
             // If the value were not found, nothing would be replaced and the part would still be
             // sound, so the case stops here.
             ASSERT_GT(bytes.count(recorded), 0);
             // Four bytes replace four bytes, so the offsets in the part stay right and the
             // checksum is the one thing wrong with it. The rewrite from the start then covers the
             // old content exactly.
             bytes.replace(recorded, wrong);
             part.seek(0);
             part.write(bytes);
         },
         QStringLiteral("The file documents/P12/a.jpg in photos-1.zip is damaged")},
        {"a table cut short",
         [&](const QString& folder) {
             base().writeFolder(folder);
             QFile table(folder + QStringLiteral("/patients.csv"));
             ASSERT_TRUE(table.open(QIODevice::WriteOnly | QIODevice::Truncate));
             // Only the header is left, while README.txt still declares one row. The mismatch
             // between 1 and 0 is what gives the damage away.
             table.write("\"id\",\"patient_number\",\"patient_name\",\"mobile_number\"\r\n");
         },
         QStringLiteral("patients.csv is incomplete \u2014 the bundle says it holds 1 rows and only 0 could be read.")},
        {"a source identity of another form",
         [&](const QString& folder) {
             VaskeronBundleWriter b = base();
             // The right length, but in capital letters; the earlier tests use lower case and are
             // accepted.
             b.sourceIdentity = QString(64, u'A');
             b.writeFolder(folder);
         },
         QStringLiteral("SOURCE_IDENTITY.json is damaged or unsupported. No records were imported.")},
        {"a file filed under another patient",
         [&](const QString& folder) {
             VaskeronBundleWriter b = base();
             b.manifest = true;
             // Overrides the owner that the manifest would take from the path, so the manifest
             // says P13 where the path says P12.
             b.manifestOwner.insert(QStringLiteral("P12/a.jpg"), QStringLiteral("P13"));
             b.writeFolder(folder);
         },
         QStringLiteral("MEDIA_MANIFEST.csv assigns a file to a different patient than its path.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportRig rig;
        c.write(rig.bundle());
        QString refused;
        // The base class is caught because the cases need not throw the same type. If nothing is
        // thrown, `refused` stays empty and the check of its beginning fails.
        try {
            (void)rig.run(rig.bundle());
        } catch (const HalvyraError& e) {
            refused = e.message();
        }
        EXPECT_TRUE(refused.startsWith(c.startsWith)) << refused.toStdString();
        // The bundles differ only in their damage, and the base bundle has a patient and a
        // document to import, so zero in both tables shows that the refusal came before the first
        // of them was written.
        EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
        EXPECT_EQ(rig.count(QStringLiteral("SELECT COUNT(*) FROM local_documents")), 0);
        EXPECT_FALSE(rig.service().isRunning());
    }
}
