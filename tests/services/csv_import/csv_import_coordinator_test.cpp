/*
 * Runs small CSV files written to a temporary folder through the import coordinator, from analysis
 * and staging to plan, review, commit and discard, and checks the database after them. The fixture
 * class writes the files and does the analyse-and-stage step, and the session id carried by the
 * progress reports links staging to the later calls. The rig supplies the coordinator, the stored
 * state and the switches that make a commit fail; tests set those after staging and before the
 * commit. Refusals are checked both by their code and by what they leave behind: no session, no
 * patients, or a session that can still be committed.
 */
#include "csv_import_store_fixture.h"
#include "services/clinical_search/clinical_search.h"
#include "services/csv_import/csv_import_active_session_registry.h"
#include "services/csv_import/csv_import_coordinator_exception.h"
#include "services/csv_import/file_csv_byte_source.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

#include <QDir>
#include <QFile>

using namespace csvstore;

namespace {

// Adds file writing and staging to the store fixture, whose rig, clock and folder the helpers
// share. Staging has to come before a commit because it creates the session the commit names.
class CsvImportCoordinatorTest : public CsvStoreTest {
protected:
    // Two calls with the same name and no folder write to the same path, and Truncate replaces the
    // earlier content. A test that needs two versions of one file side by side passes a folder.
    std::shared_ptr<FileCsvByteSource> file(const QByteArray& bytes, const QString& name = QStringLiteral("patients.csv"),
                                            const QString& folder = QString())
    {
        QDir(dir.path()).mkpath(folder.isEmpty() ? QStringLiteral(".") : folder);
        const QString path = dir.filePath(folder.isEmpty() ? name : folder + u'/' + name);
        QFile f(path);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns one.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        // Closing flushes the buffered bytes, so the file on disk has the size given to the source
        // on the next line.
        f.close();
        return std::make_shared<FileCsvByteSource>(path, name, bytes.size());
    }
    // Accepts the analysis's own proposals as if the user had confirmed each one: a single source
    // column, not composed, confirmed. Columns without a proposed destination are left out of the
    // list.
    static QList<CsvColumnMapping> mappingsOf(const CsvAnalysis& a)
    {
        QList<CsvColumnMapping> m;
        for (const auto& p : a.proposals)
            if (p.destination)
                m.append(CsvColumnMapping{{p.sourceIndex}, *p.destination, false, true, QStringLiteral(" ")});
        return m;
    }
    PatientCsvNormalizationOptions options()
    {
        PatientCsvNormalizationOptions o;
        o.dateOrderConfirmed = true;
        // Taken from the fixture's clock and not the system's, so results do not depend on the day
        // the tests run.
        o.referenceDateUtc = clock->now();
        return o;
    }
    // Analyses and stages a file; the reports it gave.
    QList<CsvImportProgress> stage(const std::shared_ptr<FileCsvByteSource>& source, CsvCancellationToken token = {},
                                   std::function<void(const CsvImportProgress&)> also = {})
    {
        // The flags are cleared because staging refuses an analysis whose first flag is set, with
        // analysis_confirmation_required.
        const CsvAnalysis a = rig->coordinator->analyze(source, {}).copyWith(false, false, false);
        QList<CsvImportProgress> reports;
        // The callback holds references to locals of this helper, so it relies on stage() making
        // its reports before it returns. The extra callback runs after the report is stored, which
        // lets a test act in the middle of staging, for example to cancel.
        rig->coordinator->stage(a, mappingsOf(a), options(), source, token, [&](const CsvImportProgress& p) {
            reports.append(p);
            if (also)
                also(p);
        });
        return reports;
    }
};

// Starts with a UTF-8 byte order mark, which must not become part of the first header name. The
// quoted line break in the first address makes seven text lines out of six records: the header and
// five rows. Those rows are a numbered patient with a Hindi name, P102, a patient without a
// number, P102 again, and a row without a name.
const QByteArray kSpreadsheetExport = QByteArray("\xEF\xBB\xBF") +
    "Patient Number,Patient Name,Mobile Number,Address\r\n"
    "P101,\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE \xE0\xA4\xB6\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xAE\xE0\xA4\xBE,9876543210,\"12 MG Road\r\nPune\"\r\n"
    "P102,Asha Rao,9123456780,Nashik\r\n"
    ",Meena Iyer,9988776655,\"Flat 3, Lake View\"\r\n"
    "P102,Asha Rao,,\r\n"
    ",,,\"no name here\"\r\n";

TEST_F(CsvImportCoordinatorTest, ASpreadsheetExportGoesEndToEnd)
{
    const auto source = file(kSpreadsheetExport);
    const auto reports = stage(source);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.first().message, QStringLiteral("Reading and validating rows"));
    const CsvImportProgress last = reports.last();
    EXPECT_EQ(last.phase, CsvImportPhase::preview);
    // The bar has to end full: the last report accounts for the whole file.
    EXPECT_EQ(last.bytesRead, last.totalBytes);
    EXPECT_EQ(last.rowsChecked, 5);
    // A session is listed as active only while work on it runs; once staging has ended it must be
    // gone from the registry.
    EXPECT_FALSE(CsvImportActiveSessionRegistry::snapshot().contains(last.sessionId));

    const CsvImportPlan plan = rig->coordinator->loadPlan(last.sessionId);
    // Five rows give three patients: P101, P102 and the unnumbered one, which is the one generated
    // number. The second P102 row adds no patient and is not rejected either; the nameless row is
    // the one rejection.
    EXPECT_EQ(plan.newPatients, 3);
    EXPECT_EQ(plan.generatedPatientNumbers, 1);
    EXPECT_EQ(plan.rejectedRows, 1);
    const CsvImportReview review = rig->coordinator->loadReview(last.sessionId);
    ASSERT_EQ(review.rows.size(), 5);
    EXPECT_EQ(review.rows[4].disposition, CsvPreviewDisposition::rejected);
    // The CRLF inside the quoted field is stored as a single line feed.
    EXPECT_EQ(review.rows[0].values.value(QStringLiteral("address")).toString(), QStringLiteral("12 MG Road\nPune"));

    const CsvImportResult result = rig->coordinator->commit(last.sessionId, CsvImportPolicy{});
    EXPECT_EQ(result.inserted, 3);
    EXPECT_EQ(result.rejected, 1);
    // One refresh for the whole commit, not one for each of the three patients.
    EXPECT_EQ(rig->refreshes, 1);
    EXPECT_EQ(rig->patients(), 3);
    EXPECT_EQ(rig->patientEvents(), 3);
    EXPECT_EQ(rig->state(last.sessionId), QStringLiteral("complete"));
    // Found by search at once, the Hindi name included.
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = ?"),
                         {QString::fromUtf8("\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE \xE0\xA4\xB6\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xAE\xE0\xA4\xBE")}),
              1);
    // A lower bound, so the test does not fix how many index entries a patient gets.
    EXPECT_GE(rig->count(QStringLiteral("SELECT COUNT(*) FROM clinical_search_index")), 3);

    rig->coordinator->discard(last.sessionId);
    EXPECT_FALSE(rig->repository->loadSession(last.sessionId));
}

TEST_F(CsvImportCoordinatorTest, CancellingWhileStagingDeletesEverythingStaged)
{
    QByteArray bytes = "name,mobile\r\n";
    for (int i = 0; i < 600; ++i)
        bytes += "Patient " + QByteArray::number(i) + ",98" + QByteArray::number(10000000 + i) + "\r\n";
    // The token is passed on by value while the callback cancels this local one, so the test
    // depends on copies sharing one cancelled state.
    CsvCancellationToken token;
    const auto reports = stage(file(bytes), token, [&](const CsvImportProgress& p) {
        // At or above, not equal: reports come at intervals, so a test for one exact row count
        // could be missed. Cancelling halfway through 600 rows means there are staged rows to
        // delete.
        if (p.rowsChecked >= 300)
            token.cancel();
    });
    // Cancelling ends in a last report and a normal return, not in an exception.
    EXPECT_EQ(reports.last().phase, CsvImportPhase::cancelled);
    EXPECT_EQ(reports.last().message, QStringLiteral("Import cancelled"));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_sessions")), 0);
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_rows")), 0);
    // A determinate bar: reports every tenth row, bytes rising.
    EXPECT_GE(reports.size(), 30);
    // The last report is the cancellation itself, so the one before it shows the progress reached.
    EXPECT_GT(reports[reports.size() - 2].bytesRead, 0);
}

TEST_F(CsvImportCoordinatorTest, AChangedSourceIsRefusedBeforeASessionExists)
{
    const auto source = file(kSpreadsheetExport);
    const CsvAnalysis a = rig->coordinator->analyze(source, {}).copyWith(false, false, false);
    // Same file name, one byte more, in another folder so that the analysed file stays intact. The
    // refusal therefore has to come from the content or size, not the name.
    const auto other = file(kSpreadsheetExport + "x", QStringLiteral("patients.csv"), QStringLiteral("edited"));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { rig->coordinator->stage(a, mappingsOf(a), options(), other, {}, {}); }),
              QStringLiteral("source_changed"));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] {
                  // Here the source is the one analysed, so the flag set by copyWith is the only
                  // thing left to refuse.
                  rig->coordinator->stage(rig->coordinator->analyze(source, {}).copyWith(true, false, false), mappingsOf(a),
                                          options(), source, {}, {});
              }),
              QStringLiteral("analysis_confirmation_required"));
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_sessions")), 0);
}

// A file wider than the 128-column limit is told apart from a one-column file: the analysis
// says so for the whole file and staging refuses it for that reason, while 128 columns pass.
TEST_F(CsvImportCoordinatorTest, AFileWiderThan128ColumnsIsRefusedAsSuch)
{
    // Builds a header and four rows of the given width. Counting starts at 2 because the name
    // column is already there: wide(129) ends with "Field 129".
    const auto wide = [](int columns) {
        QStringList header{QStringLiteral("Patient Name")}, row{QStringLiteral("Asha Rao")};
        for (int c = 2; c <= columns; ++c) {
            header.append(QStringLiteral("Field %1").arg(c));
            row.append(QString::number(c));
        }
        QByteArray bytes = header.join(u',').toUtf8() + "\r\n";
        for (int r = 0; r < 4; ++r)
            bytes += row.join(u',').toUtf8() + "\r\n";
        return bytes;
    };
    const QString sentence =
        QStringLiteral("This file has more than 128 columns. Files with more than 128 columns are not accepted.");
    const auto source = file(wide(129));
    const CsvAnalysis a = rig->coordinator->analyze(source, {}).copyWith(false, false, false);
    const auto limit = std::find_if(a.issues.cbegin(), a.issues.cend(),
                                    [](const CsvIssue& i) { return i.code == QLatin1String("column_limit"); });
    ASSERT_NE(limit, a.issues.cend());
    EXPECT_EQ(limit->severity, CsvIssueSeverity::blocking);
    // No record number, because the issue belongs to the whole file and not to a row.
    EXPECT_FALSE(limit->record.has_value());
    EXPECT_EQ(limit->message, sentence);
    // Even with a patient name mapped by hand the refusal is the width, not the mapping.
    const QList<CsvColumnMapping> byHand{CsvColumnMapping{{0}, PatientCsvField::patientName, false, true, QStringLiteral(" ")}};
    // Caught by hand because both the code and the sentence shown to the user are checked on the
    // same exception. Without the failure after the call, a stage that did not throw would pass
    // unnoticed.
    try {
        rig->coordinator->stage(a, byHand, options(), source, {}, {});
        ADD_FAILURE() << "a 129-column file was staged";
    } catch (const CsvImportCoordinatorException& e) {
        EXPECT_EQ(e.code(), u"column_limit");
        EXPECT_EQ(e.userMessage(), sentence);
    }
    EXPECT_EQ(rig->count(QStringLiteral("SELECT COUNT(*) FROM csv_import_sessions")), 0);

    // The limit is inclusive: exactly 128 columns are counted in full and raise no issue.
    const CsvAnalysis fits = rig->coordinator->analyze(file(wide(128), QStringLiteral("fits.csv")), {});
    EXPECT_EQ(fits.columnCount, 128);
    EXPECT_TRUE(std::none_of(fits.issues.cbegin(), fits.issues.cend(),
                             [](const CsvIssue& i) { return i.code == QLatin1String("column_limit"); }));
}

TEST_F(CsvImportCoordinatorTest, AFaultMidCommitWritesNothingAndARetrySucceeds)
{
    QByteArray bytes = "name,mobile\r\n";
    for (int i = 0; i < 1000; ++i)
        bytes += "Patient " + QByteArray::number(i) + ",98" + QByteArray::number(10000000 + i) + "\r\n";
    const QString id = stage(file(bytes)).last().sessionId;
    // Throws at the 500th of 1000 patient writes, so the writes before it have to be rolled back
    // for the counts below to be zero.
    rig->beforeWrite = [](int n) {
        if (n == 500)
            throw StateError(QStringLiteral("disk_fault"));
    };
    // The fault's own text, disk_fault, does not reach the caller; the coordinator reports
    // transaction_failed in its place.
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { rig->coordinator->commit(id, CsvImportPolicy{}); }), QStringLiteral("transaction_failed"));
    EXPECT_EQ(rig->patients(), 0);
    EXPECT_EQ(rig->device.outbox(), 0);
    // The session does not go back to readyToCommit after the fault. It stays in finalizing, and a
    // commit must accept that state or the retry below could not succeed.
    EXPECT_EQ(rig->state(id), QStringLiteral("finalizing"));
    // The hook has to be cleared, or the retry could run into the same fault.
    rig->beforeWrite = {};
    const auto result = rig->coordinator->commit(id, CsvImportPolicy{});
    EXPECT_EQ(result.inserted, 1000);
    EXPECT_EQ(rig->patientEvents(), 1000);
}

// The mapping document records every mapping's own separator, composed or not. The commit's
// digest covers the document as stored, so a session staged with the older document (null as a
// plain mapping's separator) still commits.
TEST_F(CsvImportCoordinatorTest, TheMappingDocumentRecordsEachSeparatorAndAnOlderDocumentStillCommits)
{
    const auto source = file("First Name,Last Name,Mobile Number\r\n"
                             "Asha,Rao,9123456780\r\n"
                             "Meena,Iyer,9988776655\r\n"
                             "Ravi,Kumar,9876543210\r\n");
    const CsvAnalysis a = rig->coordinator->analyze(source, {}).copyWith(false, false, false);
    ASSERT_EQ(a.headerRecordIndex, 0);
    const QList<CsvColumnMapping> mappings{
        CsvColumnMapping{{0, 1}, PatientCsvField::patientName, true, true, QStringLiteral(" ")},
        CsvColumnMapping{{2}, PatientCsvField::mobileNumber, false, true, QStringLiteral(" ")}};
    QString id;
    // The session id is known only through the reports, so the callback keeps it for the queries
    // that follow.
    rig->coordinator->stage(a, mappings, options(), source, {}, [&](const CsvImportProgress& p) { id = p.sessionId; });
    ASSERT_FALSE(id.isEmpty());
    // Reads the row anew on each call, so the same lambda shows the document before and after it
    // is changed.
    const auto stored = [&] {
        return rig->device.db->queryValue(QStringLiteral("SELECT mapping_json FROM csv_import_sessions WHERE id = ?"), {id})
            .toText();
    };
    const QString composed = QStringLiteral(R"({"sourceIndexes":[0,1],"destination":"patientName","composed":true,)"
                                            R"("confirmed":true,"separator":" "})");
    const QString plain = QStringLiteral(R"({"sourceIndexes":[2],"destination":"mobileNumber","composed":false,)"
                                         R"("confirmed":true,"separator":" "})");
    const QString staged = stored();
    // Compares the exact text, so the order of the mappings and of the keys within them is fixed
    // here too. A change in how the document is written fails this check.
    EXPECT_TRUE(staged.contains(QStringLiteral(R"("mappings":[)") + composed + u',' + plain
                                + QStringLiteral(R"(],"normalization":)")))
        << staged.toStdString();

    // The inner replacement works on the plain mapping alone. Replacing the separator across the
    // whole document would also change the composed mapping, which holds the same text and needs
    // its separator to join the two names.
    const QString older = QString(staged).replace(plain, QString(plain).replace(QStringLiteral(R"("separator":" ")"),
                                                                                 QStringLiteral(R"("separator":null)")));
    // If the text to replace were not found, both documents would be equal and the rest of the
    // test would prove nothing.
    ASSERT_NE(older, staged);
    const QByteArray digestOfStaged = rig->committer->authorizationDigest(id, CsvImportPolicy{});
    rig->device.db->execute(QStringLiteral("UPDATE csv_import_sessions SET mapping_json = ? WHERE id = ?"), {older, id});
    // The digest follows the stored text, so the edit must change it. The commit below succeeds
    // because its digest is taken after the edit; one taken before it would no longer match.
    EXPECT_NE(rig->committer->authorizationDigest(id, CsvImportPolicy{}), digestOfStaged);
    const CsvImportResult result = rig->coordinator->commit(id, CsvImportPolicy{});
    EXPECT_EQ(result.inserted, 3);
    EXPECT_EQ(rig->patients(), 3);
    EXPECT_EQ(rig->state(id), QStringLiteral("complete"));
    // The commit leaves the stored document as it found it and does not rewrite it in the newer
    // form.
    EXPECT_EQ(stored(), older);
}

TEST_F(CsvImportCoordinatorTest, RefusedPresenceLeavesTheSessionReady)
{
    const QString id = stage(file(kSpreadsheetExport)).last().sessionId;
    rig->grants.refuse = QStringLiteral("presence_cancelled");
    EXPECT_ANY_THROW(rig->coordinator->commit(id, CsvImportPolicy{}));
    // A refused grant stops the commit before the session changes state, unlike a fault inside the
    // transaction, which leaves it in finalizing.
    EXPECT_EQ(rig->state(id), QStringLiteral("readyToCommit"));
    EXPECT_EQ(rig->patients(), 0);
}

TEST_F(CsvImportCoordinatorTest, PostCommitFailuresAreWarningsAndTheCommitsOwnWarningStays)
{
    const QString id = stage(file(kSpreadsheetExport)).last().sessionId;
    // Both failures are switched on together, so the test also shows that one warning does not
    // replace the other.
    rig->syncFails = true;
    rig->witnessFails = true;
    const auto result = rig->coordinator->commit(id, CsvImportPolicy{});
    EXPECT_EQ(result.inserted, 3);
    QStringList codes;
    for (const auto& w : result.warnings)
        codes.append(w.code);
    // The whole list is compared, so the order counts and no further warning may appear: the
    // commit's own warning first, then the one for the sync that follows it.
    EXPECT_EQ(codes, (QStringList{"identity_witness_deferred", "post_commit_sync_pending"}));
}

TEST_F(CsvImportCoordinatorTest, PlanAndReviewOfMissingOrUnplannedSessions)
{
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { rig->coordinator->loadPlan(QStringLiteral("nope")); }), QStringLiteral("session_unavailable"));
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { rig->coordinator->loadReview(QStringLiteral("nope")); }), QStringLiteral("session_unavailable"));
    // A session that exists but has no plan gets a different code from a session that does not
    // exist.
    const QString id = rig->stagedSession({});
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { rig->coordinator->loadPlan(id); }), QStringLiteral("plan_unavailable"));
    // Writes a plan by hand to show how counts are read: the text "12" becomes 12, 3.9 is cut to 3
    // and not rounded to 4, and the absent matchedPatients becomes 0.
    rig->repository->updateSessionState(id, CsvImportPhase::finalizing, QStringLiteral("{\"newPatients\":\"12\",\"rejectedRows\":3.9}"));
    const auto plan = rig->coordinator->loadPlan(id);
    EXPECT_EQ(plan.newPatients, 12);
    EXPECT_EQ(plan.rejectedRows, 3);
    EXPECT_EQ(plan.matchedPatients, 0);
    rig->coordinator->discard(QStringLiteral("nope"));  // nothing to discard is fine
}

}  // namespace
