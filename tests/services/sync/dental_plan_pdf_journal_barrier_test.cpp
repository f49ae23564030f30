// A peer's erasure barrier and the device's pending dental plan PDF journal: the erased
// patient's entries leave with the barrier and their files are queued under the barrier event;
// an entry that cannot be read rolls the whole barrier back.

#include "sync_apply_test_support.h"

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_payload_dependencies.h"
#include "runtime/format_error.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace applytest;

namespace {

class DentalPlanPdfJournalBarrierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The harness member is already built when SetUp runs, so these hooks are in place for the
        // apply calls of the test body but not for the harness's own construction.
        SyncPayloadDependencies::installOptOutCanonicalizer(
            [](const QString& text) { return MessagingOptOutCodec::canonicalize(text); });
        SyncPayloadDependencies::installOpaqueExtensionsDecoder(&ClinicalResourceCodec::decodeOpaqueExtensions);
    }
    SyncVersion at(int seconds, const char* device = "dev-a")
    {
        // The cast comes before the multiplication because a 32-bit int would overflow from 2148
        // seconds on. at(10) passes 10000000.
        return versionAt(std::int64_t(seconds) * 1'000'000, QString::fromLatin1(device), 0);
    }
    // Writes a journal row straight into device_settings, so a test can choose a tenant, patient
    // and path freely. The patient number sits inside the payload, but the path sits beside it.
    void journal(const char* suffix, const QString& tenant, const char* patient, const QString& path)
    {
        const JsonObject value{{"tenant_namespace", tenant},
                               {"pending", JsonObject{{"payload", JsonObject{{"patient_number", patient}}},
                                                      {"relative_path", path}}}};
        h.db->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"),
                      {QStringLiteral("dental_pdf_pending_") + QString::fromLatin1(suffix),
                       SyncCanonicalJson::encode(JsonValue(value))});
    }

    // Declaration order matters: the directory must exist before the harness opens its database in
    // it, and since members are destroyed in reverse, the harness goes before the directory is
    // removed.
    QTemporaryDir dir;
    DatabaseFactory factory;
    Harness h{factory, dir.filePath("clinic.db")};
};

} // namespace

TEST_F(DentalPlanPdfJournalBarrierTest, TheErasedPatientsPendingPlansLeaveWithTheBarrier)
{
    // The patient is written at second 1 and the barrier comes at second 10 from another device,
    // so the barrier is the newer event.
    ASSERT_EQ(h.apply(patient("P123", "Ananya", at(1))).outcome(), SyncApplyOutcome::applied);
    const QString owned = kStorageKey + QStringLiteral("/P123/2024-05-01/documents/plan_1.pdf");
    // The lower-case number must still match the erased patient P123, whom the barrier names as
    // "123".
    journal("a", kTenant, "p123", owned);
    // This path lies outside the storage key, so the entry belongs to the patient but its file
    // cannot be shown to.
    journal("b", kTenant, "P123", QStringLiteral("outside/plan.pdf"));
    journal("c", kTenant, "P9", kStorageKey + QStringLiteral("/P9/2024-05-01/documents/plan_9.pdf"));
    // Same patient number and same path as the first entry, but another tenant, so it has to stay.
    journal("d", QStringLiteral("another-clinic"), "P123", owned);

    const SyncEventRecord b = barrier("123", at(10, "dev-b"));
    const SyncApplyResult r = h.apply(b);
    ASSERT_EQ(r.outcome(), SyncApplyOutcome::applied) << r.errorCode().value_or("-").toStdString();
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM device_settings WHERE key IN ('dental_pdf_pending_a', 'dental_pdf_pending_b')"),
              0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM device_settings WHERE key IN ('dental_pdf_pending_c', 'dental_pdf_pending_d')"),
              2);
    // The queue row carries the id of the barrier event, which ties the file's removal to the
    // erasure that asked for it.
    EXPECT_EQ(h.text("SELECT status FROM patient_erasure_media_queue WHERE doc_type = 'dental_plan' AND path = '" + owned
                     + "' AND event_id = '" + b.id() + "'"),
              u"pending");
    // The entry is removed from the journal all the same, but its file is queued as blocked and
    // not as pending.
    EXPECT_EQ(h.text("SELECT status || ':' || last_error_code FROM patient_erasure_media_queue WHERE path = "
                     "'outside/plan.pdf'"),
              u"blocked:ownership_not_confirmed");
}

TEST_F(DentalPlanPdfJournalBarrierTest, AnUnreadableEntryRollsTheBarrierBack)
{
    ASSERT_EQ(h.apply(patient("P123", "Ananya", at(1))).outcome(), SyncApplyOutcome::applied);
    // The tenant matches and the JSON parses, but "pending" is an array where an object is
    // expected.
    h.db->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('dental_pdf_pending_x', ?)"),
                  {QStringLiteral("{\"tenant_namespace\":\"") + kTenant + QStringLiteral("\",\"pending\":[]}")});
    // The apply fails (its driver retries it) and the transaction leaves nothing of the barrier.
    EXPECT_EQ(thrownMessage<FormatError>([&] { h.apply(barrier("123", at(10, "dev-b"))); }),
              QStringLiteral("pending_pdf_journal_malformed"));
    // These three checks cover the barrier row, the patient's data and the journal entry, so a
    // partial commit of any of them would show.
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patient_erasure_barriers"), 0);
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P123'"), u"Ananya");
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM device_settings WHERE key = 'dental_pdf_pending_x'"), 1);
}
