/*
 * Checks the small value types of the CSV import in memory, without a database or a file. They
 * cover progress, cancellation, the names that enums are stored under, the coordinator's error
 * texts and the rules an issue draft must meet before storage. Each test stands alone. The last
 * one follows an issue into a draft, on into a stored record and back, which works only while the
 * severity is a known name.
 */
#include "runtime/argument_error.h"
#include "services/csv_import/csv_cancellation_token.h"
#include "services/csv_import/csv_delimiter.h"
#include "services/csv_import/csv_encoding_kind.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_import_coordinator_exception.h"
#include "services/csv_import/csv_import_issue_draft.h"
#include "services/csv_import/csv_import_issue_record.h"
#include "services/csv_import/csv_import_phase.h"
#include "services/csv_import/csv_import_progress.h"
#include "services/csv_import/csv_issue_severity.h"

#include "csv_test_support.h"

#include <gtest/gtest.h>
#include <thread>
#include <tuple>

namespace {

TEST(CsvImportRecords, ProgressFractionIsClampedAndZeroWithoutSize)
{
    struct Case {
        std::int64_t read, total;
        double expected;
    };
    // A total of 0 or -1 gives 0.0 instead of a division. With a real total the result is held
    // between 0 and 1: 50 of 100 gives 0.5, 150 of 100 gives 1.0 and -5 of 100 gives 0.0.
    for (const Case c : {Case{0, 0, 0.0}, Case{5, 0, 0.0}, Case{5, -1, 0.0}, Case{50, 100, 0.5}, Case{150, 100, 1.0},
                         Case{-5, 100, 0.0}}) {
        CsvImportProgress p;
        p.bytesRead = c.read;
        p.totalBytes = c.total;
        EXPECT_DOUBLE_EQ(p.fraction(), c.expected) << c.read << "/" << c.total;
    }
}

TEST(CsvImportRecords, TokenIsSharedByCopiesAndStaysCancelled)
{
    CsvCancellationToken token;
    EXPECT_NO_THROW(token.throwIfCancelled());
    // The copy is taken before anything is cancelled, so the cancellation can reach the first
    // token only through state that both share.
    CsvCancellationToken held = token;
    // Joining at once makes sure that cancel() has finished before the first token is read.
    // Without the join the next check would race with the thread.
    std::thread([held]() mutable { held.cancel(); }).join();
    EXPECT_TRUE(token.isCancelled());
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_THROW(token.throwIfCancelled(), CsvImportCancelled);
    // A new token starts with its own state, so cancelling one import does not stop the next.
    EXPECT_FALSE(CsvCancellationToken().isCancelled());
}

TEST(CsvImportRecords, PhaseNamesRoundTripAndUnknownStatesAreRefused)
{
    // The loop relies on failed being the last phase and on the values running from 0 without
    // gaps. A phase added after failed would go untested.
    for (int i = 0; i <= static_cast<int>(CsvImportPhase::failed); ++i) {
        const auto phase = static_cast<CsvImportPhase>(i);
        EXPECT_EQ(CsvImportPhaseNames::fromName(CsvImportPhaseNames::name(phase)), phase);
    }
    EXPECT_EQ(CsvImportPhaseNames::name(CsvImportPhase::readyToCommit), QStringLiteral("readyToCommit"));
    // The lookup is case-sensitive, and an unknown name yields an empty optional instead of a
    // default phase.
    EXPECT_FALSE(CsvImportPhaseNames::fromName(QStringLiteral("ReadyToCommit")));
    EXPECT_FALSE(CsvImportPhaseNames::fromName(QStringLiteral("done")));
}

// These names are stored with the session and its issues, and shown to staff.
TEST(CsvImportRecords, StoredValueNames)
{
    const std::pair<CsvIssueSeverity, const char*> severities[] = {
        {CsvIssueSeverity::repair, "repair"}, {CsvIssueSeverity::warning, "warning"}, {CsvIssueSeverity::blocking, "blocking"}};
    for (const auto& [severity, name] : severities) {
        EXPECT_EQ(CsvIssueSeverityNames::name(severity), QLatin1String(name));
        EXPECT_EQ(CsvIssueSeverityNames::fromName(QLatin1String(name)), severity);
    }
    // fromName does not trim, so "blocking " is refused here. An issue draft accepts the same text
    // because it trims before it checks.
    for (const char* bad : {"Blocking", "blocking ", "", "error"})
        EXPECT_FALSE(CsvIssueSeverityNames::fromName(QLatin1String(bad))) << bad;

    EXPECT_EQ(CsvEncodingKindNames::name(CsvEncodingKind::utf8), u"utf8");
    EXPECT_EQ(CsvEncodingKindNames::name(CsvEncodingKind::utf16LittleEndian), u"utf16LittleEndian");
    EXPECT_EQ(CsvEncodingKindNames::name(CsvEncodingKind::utf16BigEndian), u"utf16BigEndian");
    EXPECT_EQ(CsvEncodingKindNames::name(CsvEncodingKind::windows1252), u"windows1252");

    const std::tuple<CsvDelimiter, const char*, char16_t> delimiters[] = {{CsvDelimiter::comma, "comma", u','},
                                                                          {CsvDelimiter::semicolon, "semicolon", u';'},
                                                                          {CsvDelimiter::tab, "tab", u'\t'},
                                                                          {CsvDelimiter::pipe, "pipe", u'|'}};
    for (const auto& [delimiter, name, character] : delimiters) {
        EXPECT_EQ(CsvDelimiters::name(delimiter), QLatin1String(name));
        EXPECT_EQ(CsvDelimiters::character(delimiter), character) << name;
    }
}

TEST(CsvImportRecords, CoordinatorExceptionTextForm)
{
    // forCode looks up the message for a known code, while the two-argument constructor further
    // down keeps the text it is given.
    const auto e = CsvImportCoordinatorException::forCode(QStringLiteral("plan_unavailable"));
    EXPECT_EQ(e.code(), QStringLiteral("plan_unavailable"));
    EXPECT_EQ(e.toString(),
              QStringLiteral("CsvImportCoordinatorException(plan_unavailable): The CSV import plan is not ready for review."));
    const CsvImportCoordinatorException screen(QStringLiteral("session_unavailable"),
                                               QStringLiteral("The staged session is unavailable."));
    EXPECT_EQ(screen.userMessage(), QStringLiteral("The staged session is unavailable."));
    EXPECT_EQ(CsvImportCoordinatorException::messageFor(QStringLiteral("commit_failed")),
              QStringLiteral("The import could not be finalized. No partial patient changes were saved."));
}

// The code, the severity and the destination are padded or blank on purpose, so a draft that
// passes validation has also been trimmed. Message and record are left to the caller.
CsvImportIssueDraft draft(QString message, std::optional<std::int64_t> record = 1)
{
    return CsvImportIssueDraft{QStringLiteral(" invalid_age "), QStringLiteral("blocking "), std::move(message), record,
                               QStringLiteral("  ")};
}

TEST(CsvImportRecords, IssueDraftStorageRules)
{
    // 500 characters is the longest message accepted; the table of bad drafts starts with 501.
    const CsvImportIssueDraft stored = draft(QString(500, u'x')).validatedForStorage();
    EXPECT_EQ(stored.code, QStringLiteral("invalid_age"));
    EXPECT_EQ(stored.severity, QStringLiteral("blocking"));
    EXPECT_EQ(stored.message.size(), 500);
    EXPECT_FALSE(stored.destinationField);  // blank destination is stored as absent
    // No record at all is valid and marks an issue with the file as a whole. Record 0 is refused
    // below, as numbering starts at 1.
    EXPECT_FALSE(draft(QStringLiteral("File-level note."), std::nullopt).validatedForStorage().sourceRecord);

    struct Bad {
        CsvImportIssueDraft draft;
        const char* field;
    };
    // Each draft breaks one rule, so the field named by the error shows which check fired.
    // "Warning" fails because severities are not case-folded.
    const std::vector<Bad> bad = {
        {draft(QString(501, u'x')), "message"},
        {draft(QStringLiteral("Two\nlines.")), "message"},
        {draft(QStringLiteral("Carriage\rreturn.")), "message"},
        {draft(QStringLiteral("   ")), "message"},
        {draft(QStringLiteral("Record zero."), 0), "sourceRecord"},
        {CsvImportIssueDraft{QStringLiteral(" "), QStringLiteral("warning"), QStringLiteral("m."), 1, {}}, "code"},
        {CsvImportIssueDraft{QStringLiteral("c"), QStringLiteral("Warning"), QStringLiteral("m."), 1, {}}, "severity"},
    };
    for (const Bad& b : bad) {
        try {
            (void)b.draft.validatedForStorage();
            // Reached only when validation lets the draft through. Without it such a draft would
            // pass unnoticed, since the expectation sits in the catch block.
            ADD_FAILURE() << "accepted a draft with a bad " << b.field;
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.name(), QString::fromLatin1(b.field));
        }
    }
}

TEST(CsvImportRecords, IssueDraftFromIssueAndBack)
{
    const CsvIssue issue{QStringLiteral("extra_cells_joined"), CsvIssueSeverity::repair, 7,
                         QStringLiteral("patient_notes"),
                         QStringLiteral("Extra cells were joined into the confirmed trailing notes field.")};
    const CsvImportIssueDraft d = CsvImportIssueDraft::fromIssue(issue);
    EXPECT_EQ(d.severity, QStringLiteral("repair"));
    EXPECT_EQ(d.sourceRecord, 7);
    CsvImportIssueRecord record;
    // Assigning through the base reference copies just the draft part and leaves the record's own
    // members as they were. toIssue() must therefore manage with the draft's fields.
    static_cast<CsvImportIssueDraft&>(record) = d;
    EXPECT_EQ(record.toIssue(), issue);
    // "fatal" is no severity name, so the record cannot be turned back into an issue and the
    // result is empty.
    record.severity = QStringLiteral("fatal");
    EXPECT_FALSE(record.toIssue());
}

}  // namespace
