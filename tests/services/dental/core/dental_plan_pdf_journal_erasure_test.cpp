// The pending dental plan PDF journal under an erasure: the patient's entries leave the journal
// with their files queued (blocked when the file cannot be proved the patient's), every other
// entry stays, and the guard writers run before filing for a patient.

#include "services/dental/core/dental_plan_pdf_journal_erasure.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/media/patient_erasure_barrier_exception.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

// kKey is the first folder of the clinic's file paths and kTenant the namespace written in its
// journal entries. They are passed to the scrub separately, and the tests vary one without the
// other.
const QString kTenant = QStringLiteral("tenant-a");
const QString kKey = QStringLiteral("KEY1");
const QString kErasedAt = QStringLiteral("2024-05-02T08:00:00.000000Z");

// GoogleTest makes a new fixture for each test, so the journal and the queue start empty and a
// count in one test cannot include another's entries.
class DentalPlanPdfJournalErasureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.filePath(QStringLiteral("clinic.db")));
        db->execute(QStringLiteral("CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
        db->execute(QStringLiteral("CREATE TABLE patients (patient_number TEXT, deleted_at TEXT)"));
        db->execute(QStringLiteral("CREATE TABLE patient_erasure_barriers (tenant_namespace TEXT NOT NULL, patient_id "
                                   "TEXT NOT NULL, erased_at TEXT NOT NULL, version TEXT NOT NULL, source_device_id "
                                   "TEXT NOT NULL, event_id TEXT NOT NULL, PRIMARY KEY (tenant_namespace, patient_id))"));
        // The queue is made by the schema installer, not by hand as the tables above, so the scrub
        // writes into the real columns and constraints.
        SyncSchema::installPatientErasureMediaQueueSchemaV29(*db, Instant::fromUtc(2024, 5, 2, 8, 0, 0));
    }
    // Runs before the members are destroyed, so the file is closed while its folder still exists.
    void TearDown() override { db->close(); }

    // Writes an entry in the shape the scrub reads: the tenant at the top, the patient number
    // under pending.payload and the file under pending.relative_path. Using a suffix again
    // replaces the earlier entry.
    void journal(const QString& suffix, const QString& tenant, const QString& patient, const QString& path)
    {
        const JsonObject value{{"tenant_namespace", tenant},
                               {"pending", JsonObject{{"payload", JsonObject{{"patient_number", patient}}},
                                                      {"relative_path", path}}},
                               {"attempts", 1}};
        setRaw(QStringLiteral("dental_pdf_pending_") + suffix, SyncCanonicalJson::encode(JsonValue(value)));
    }
    // Stores the text unchecked, which lets a test plant values that are not valid entries or keys
    // that lie outside the journal.
    void setRaw(const QString& key, const QString& value)
    {
        db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)"), {key, value});
    }
    // The erasure is for P000123 in tenant-a throughout. What varies is the journal and whether a
    // Drive binding is given.
    DentalPlanPdfJournalErasure::Result scrub(const std::optional<SyncDriveBindingIdentity>& drive = std::nullopt)
    {
        return DentalPlanPdfJournalErasure::scrub(*db, {kKey}, {kTenant}, kErasedAt, QStringLiteral("ev-barrier"),
                                                  QStringList{QStringLiteral("P000123")}, drive, kTenant);
    }
    // Unlike a null-aware reader it calls toText on whatever comes, so queries over columns that
    // may be null wrap them in IFNULL.
    QStringList rows(const QString& sql)
    {
        QStringList out;
        for (const SqlRow& r : db->query(sql))
            out << r.at(0).toText();
        return out;
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

} // namespace

TEST_F(DentalPlanPdfJournalErasureTest, ThePatientsEntriesLeaveAndTheirFilesAreQueued)
{
    // The path itself proves whose file it is: the clinic's key comes first, then the patient
    // number.
    const QString owned = kKey + QStringLiteral("/P000123/2024-05-01/documents/plan_1.pdf");
    // The number is written in lower case with spaces around it and must still match P000123. An
    // exact comparison would leave this entry, and the patient's number with it, in the journal.
    journal(QStringLiteral("a"), kTenant, QStringLiteral(" p000123 "), owned);
    journal(QStringLiteral("b"), kTenant, QStringLiteral("P000123"), owned);  // the same file twice
    // The entry is the patient's, but the path begins with neither the clinic's key nor the
    // patient's folder, so the file may belong to someone else.
    journal(QStringLiteral("c"), kTenant, QStringLiteral("P000123"), QStringLiteral("elsewhere/plan.pdf"));
    journal(QStringLiteral("d"), kTenant, QStringLiteral("P000999"), kKey + QStringLiteral("/P000999/2024-05-01/documents/p.pdf"));
    // Same patient number and same path under another tenant: the tenant in the entry decides, so
    // it stays.
    journal(QStringLiteral("e"), QStringLiteral("tenant-b"), QStringLiteral("P000123"), owned);
    // It has no pending part, yet the scrub must not fail on it. The tenant is looked at before
    // the rest, so a broken entry of another clinic cannot stop this one's erasure.
    setRaw(QStringLiteral("dental_pdf_pending_x_other_tenant_broken"), QStringLiteral("{\"tenant_namespace\":\"tenant-b\"}"));
    // In a LIKE pattern an underscore matches any character, so an unescaped dental_pdf_pending_
    // prefix would match this key as well. The scrub would then stumble over text that is not
    // JSON.
    setRaw(QStringLiteral("dental_pdf_pendingx"), QStringLiteral("not json"));  // outside the journal's keys

    const DentalPlanPdfJournalErasure::Result r = scrub(SyncDriveBindingIdentity{"issuer", "subject", 3});
    EXPECT_EQ(r.queued, 2);
    EXPECT_EQ(r.blocked, 1);
    // Entries a, b and c are gone, c included although its file is blocked: the journal must not
    // go on naming the patient while the file waits for a decision.
    EXPECT_EQ(rows(QStringLiteral("SELECT key FROM device_settings ORDER BY key")),
              (QStringList{"dental_pdf_pending_d", "dental_pdf_pending_e", "dental_pdf_pending_x_other_tenant_broken",
                           "dental_pdf_pendingx"}));
    // Three entries give two rows, because a and b share a path. Both rows carry the subject of
    // the Drive binding, but the last value, 1 or 0, shows that a remote locator is set just for
    // the file proved to be the patient's.
    EXPECT_EQ(rows(QStringLiteral("SELECT path || '|' || status || '|' || patient_id || '|' || doc_type || '|' || "
                                  "IFNULL(last_error_code, '-') || '|' || IFNULL(remote_google_subject, '-') || '|' || "
                                  "(remote_current_locator IS NOT NULL) FROM patient_erasure_media_queue ORDER BY path")),
              (QStringList{owned + QStringLiteral("|pending|P000123|dental_plan|-|subject|1"),
                           QStringLiteral("elsewhere/plan.pdf|blocked|P000123|dental_plan|ownership_not_confirmed|subject|0")}));

    // Without a Drive binding the owned file says why it cannot yet leave Drive.
    journal(QStringLiteral("f"), kTenant, QStringLiteral("P000123"), kKey + QStringLiteral("/P000123/2024-05-01/documents/plan_2.pdf"));
    // The count is 1 because the earlier entries have left the journal, so f is the one entry of
    // this patient that remains. The file is still queued without a binding, with the reason noted
    // beside it.
    EXPECT_EQ(scrub().queued, 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT last_error_code FROM patient_erasure_media_queue WHERE path LIKE '%plan_2.pdf'")),
              QStringList{"remote_identity_unavailable"});
}

TEST_F(DentalPlanPdfJournalErasureTest, TheJournalIsReadInPagesToTheEnd)
{
    // The number is padded to three digits, so keys sort as text in the order of the numbers: 2
    // becomes 002 and comes before 010. The two patients' entries therefore alternate when read by
    // key.
    for (int i = 0; i < 300; ++i)
        journal(QStringLiteral("%1").arg(i, 3, 10, QChar(u'0')), kTenant, QStringLiteral("P000123"),
                kKey + QStringLiteral("/P000123/2024-05-01/documents/plan_%1.pdf").arg(i));
    // Every other entry belongs to another patient and is skipped, so the pages are not all emptied.
    for (int i = 0; i < 300; i += 2)
        journal(QStringLiteral("%1").arg(i, 3, 10, QChar(u'0')), kTenant, QStringLiteral("P000777"),
                kKey + QStringLiteral("/P000777/2024-05-01/documents/plan_%1.pdf").arg(i));
    // The 150 odd numbers remain the patient's. Paging by offset would miss some, since deleted
    // rows move the later ones up: with pages of 100, the first would remove 50 and the next
    // offset would pass over 50 unread entries.
    EXPECT_EQ(scrub().queued, 150);
    EXPECT_EQ(rows(QStringLiteral("SELECT CAST(COUNT(*) AS TEXT) FROM device_settings")), QStringList{"150"});
}

TEST_F(DentalPlanPdfJournalErasureTest, AnUnreadableEntryOfTheClinicFailsTheScrub)
{
    // Each call overwrites the same key, so one entry is tested at a time. The result is the code
    // of the FormatError, or "<accepted>" when the scrub throws nothing.
    const auto failure = [this](const QString& value) {
        setRaw(QStringLiteral("dental_pdf_pending_bad"), value);
        return thrownMessage<FormatError>([this] { scrub(); }).toStdString();
    };
    const QString head = QStringLiteral("{\"tenant_namespace\":\"tenant-a\",\"pending\":{\"payload\":{\"patient_number\":"
                                        "\"P000123\"},\"relative_path\":\"");
    // The closing quote and two braces take three bytes, so head, filler and end add up to exactly
    // MaxEntryBytes. The text is ASCII, which makes its length in characters equal to its length
    // in bytes.
    const QString exact = head + QString(DentalPlanPdfJournalErasure::MaxEntryBytes - head.size() - 3, u'x')
                          + QStringLiteral("\"}}");
    // Checks the arithmetic first: with a wrong length the two cases below would no longer stand
    // on either side of the limit.
    ASSERT_EQ(exact.toUtf8().size(), DentalPlanPdfJournalErasure::MaxEntryBytes);
    EXPECT_EQ(failure(exact), "<accepted>");
    // Subtracting 2 instead of 3 makes the entry one byte too long. The limit itself is allowed,
    // the next byte is not.
    EXPECT_EQ(failure(head + QString(DentalPlanPdfJournalErasure::MaxEntryBytes - head.size() - 2, u'x')
                      + QStringLiteral("\"}}")),
              "pending_pdf_journal_oversized");
    // Valid JSON of the wrong shape is refused as well: an array at the top, a number for pending,
    // no relative_path, or a patient number that is not text. Skipping such an entry could leave
    // the erased patient's data behind unnoticed.
    EXPECT_EQ(failure(QStringLiteral("[1]")), "pending_pdf_journal_malformed");
    EXPECT_EQ(failure(QStringLiteral("{\"tenant_namespace\":\"tenant-a\",\"pending\":7}")), "pending_pdf_journal_malformed");
    EXPECT_EQ(failure(QStringLiteral("{\"tenant_namespace\":\"tenant-a\",\"pending\":{\"payload\":{\"patient_number\":"
                                     "\"P000123\"}}}")),
              "pending_pdf_journal_malformed");
    EXPECT_EQ(failure(QStringLiteral("{\"tenant_namespace\":\"tenant-a\",\"pending\":{\"payload\":{\"patient_number\":"
                                     "5},\"relative_path\":\"a/b.pdf\"}}")),
              "pending_pdf_journal_malformed");
    // A failed scrub leaves the entry for the caller's rollback to keep.
    EXPECT_EQ(rows(QStringLiteral("SELECT key FROM device_settings")), QStringList{"dental_pdf_pending_bad"});
}

TEST_F(DentalPlanPdfJournalErasureTest, TheGuardOfWritersForAPatient)
{
    // Turns the three ways the guard can end into text. The ":queued" suffix would appear if the
    // exception said that a rejected file had been queued for deletion; no expected value has it,
    // as the guard runs before there is a file.
    const auto guard = [this](const QStringList& tenants, const QString& patient) {
        try {
            DentalPlanPdfJournalErasure::requireLivePatient(*db, tenants, patient);
        } catch (const PatientErasureBarrierException& e) {
            return "barrier:" + e.message().toStdString() + (e.rejectedFileQueuedForDeletion() ? ":queued" : "");
        } catch (const StateError& e) {
            return e.message().toStdString();
        }
        return std::string("live");
    };
    // P000123 is live and P000555 has a deletion date. P000888, which gets the barrier, has no row
    // here.
    db->execute(QStringLiteral("INSERT INTO patients VALUES ('P000123', NULL), ('P000555', '2024-01-01')"));
    // The barrier's patient id is stored in lower case with spaces, so the guard has to normalise
    // the stored id as well as the one it is asked about.
    db->execute(QStringLiteral("INSERT INTO patient_erasure_barriers VALUES ('tenant-a', ' p000888 ', ?, 'v', 'd', 'e')"),
                {kErasedAt});
    EXPECT_EQ(guard({kTenant}, QStringLiteral("p000123")), "live");
    // A row with a deletion date does not count as a live patient.
    EXPECT_EQ(guard({kTenant}, QStringLiteral("P000555")), "dental_pdf_patient_unavailable");
    // Under a barrier and without a live row: the barrier is what the writer hears.
    EXPECT_EQ(guard({kTenant}, QStringLiteral("P000888")), "barrier:dental_pdf_patient_erased");
    // The barrier belongs to tenant-a, so it does not speak for tenant-b. What remains is that
    // P000888 has no live row.
    EXPECT_EQ(guard({QStringLiteral("tenant-b")}, QStringLiteral("P000888")), "dental_pdf_patient_unavailable");
    // Without a tenant no barrier could be looked up, so the guard refuses even though P000123 is
    // live. A patient id of spaces is treated as empty and refused with the same code.
    EXPECT_EQ(guard({}, QStringLiteral("P000123")), "dental_pdf_patient_scope_unavailable");
    EXPECT_EQ(guard({kTenant}, QStringLiteral("  ")), "dental_pdf_patient_scope_unavailable");
}
