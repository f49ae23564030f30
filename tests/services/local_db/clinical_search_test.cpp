/*
 * Checks the clinic search against real SQLite files: triggers carry bills, appointments,
 * documents and messages into clinical_search_index, patients enter it by an explicit call, and
 * queries and timelines read it back. From the index the text goes on to the full-text table
 * clinical_search, and its size to clinical_search_length, so a test writes a source row and then
 * looks at one of these or at a query's answer. Cases on the ClinicalSearchTest fixture run once
 * per matching mode. The ranking cases take a plain SQL statement as their yardstick and demand
 * the same hits, order and total.
 */
#include "local_db_test_support.h"

#include "runtime/state_error.h"
#include "services/clinical_search/clinical_search.h"
#include "services/sync/sync_stored_row.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace local_db_test;

namespace {

// Trigram finds a fragment of three or more characters anywhere in the text, and shorter ones need
// a LIKE scan. Word-prefix finds the beginnings of words, at any length.
enum class Mode { trigram, wordPrefix };

QStringList ids(const QList<ClinicalSearchHit>& hits)
{
    QStringList out;
    for (const auto& h : hits)
        out.append(h.entityId);
    return out;
}

// Sorted, so that a check on which rows match does not depend on how they rank.
QStringList sortedIds(const ClinicalSearchResults& results)
{
    QStringList out = ids(results.hits);
    out.sort();
    return out;
}

// A clinic database with its search installed, in trigram mode or (with the trigram tokenizer
// refused, as on a SQLite build without it) in word-prefix mode.
class ClinicalSearchTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        DatabaseOpenOptions options = plainOptions();
        // The refusal has to be in place while the connection is configured, because the tokenizer
        // is chosen when the search table is created. Set later, it would leave a trigram table.
        if (GetParam() == Mode::wordPrefix)
            options.onConfigure = [](Database& db) { refuseTokenizer(db, "trigram"); };
        db = openClinic(factory, dir.filePath("search.db"), installers, std::move(options));
    }
    bool trigram() const { return GetParam() == Mode::trigram; }

    // Writes the source row and leaves indexing to the triggers. Phone, invoice number and amount
    // end up in the searchable text too, so a query with digits can match through them as well as
    // through the description.
    void bill(const QString& id, const QString& patient, const QString& name, const QString& description,
              const QString& date, double amount = 500)
    {
        db->execute("INSERT INTO bills (id, patientId, patientName, patientPhone, amount, description, date, createdBy, invoiceNo) "
                    "VALUES (?, ?, ?, '+919845012345', ?, ?, ?, 'desk', ?)",
                    {id, patient, name, amount, description, date, QStringLiteral("INV-") + id});
    }

    // Patients are indexed by this call and not by a trigger, so no patient row is stored.
    // Projecting the same number again replaces its entry. Mind the argument order: projectPatient
    // takes the clinical text before the number.
    void patient(const QString& number, const SyncStoredRow& row, const QString& clinicalText = {})
    {
        db->transaction([&](Database& tx) { ClinicalSearch::projectPatient(tx, clinicalText, number, row); });
    }

    QSet<QString> kindsOf(const ClinicalSearchResults& results)
    {
        QSet<QString> out;
        for (const auto& h : results.hits)
            out.insert(ClinicalSearchEntityWire::wireName(h.entity));
        return out;
    }

    // Members are destroyed in reverse order, so the database handle goes before the folder that
    // holds its file. Keep dir first.
    QTemporaryDir dir;
    DatabaseFactory factory;
    LocalDbInstallerRegistry installers;
    std::shared_ptr<Database> db;
};

// The combinations are made when the test program starts, so the TEST_P cases further down, also
// those outside the unnamed namespace, run in both modes as well.
INSTANTIATE_TEST_SUITE_P(Tokenizers, ClinicalSearchTest, ::testing::Values(Mode::trigram, Mode::wordPrefix),
                         [](const auto& info) { return info.param == Mode::trigram ? "trigram" : "wordPrefix"; });

TEST_P(ClinicalSearchTest, TheStoredTableDecidesTheMode)
{
    EXPECT_EQ(ClinicalSearch::isSubstringCapable(*db), trigram());
    const QString sql = db->queryValue("SELECT sql FROM sqlite_master WHERE name = 'clinical_search'").toText();
    EXPECT_EQ(sql.contains("tokenize='unicode61', prefix='2 3 4'"), !trigram());
    // Reopened where trigram works, an existing word-prefix table stays as it is.
    const QString file = db->path();
    db->close();
    // Opened without the refusal, so a new table would get trigrams. The mode must still be the
    // parameter's, because it is read from the existing table and not from what this SQLite can
    // do.
    db = openClinic(factory, file, installers);
    EXPECT_EQ(ClinicalSearch::isSubstringCapable(*db), trigram());
}

TEST(ClinicalSearchFallback, RefusedTrigramIsLoggedAndFallsBack)
{
    // Has to exist before the database is opened, as the line is logged during installation.
    DebugCapture log;
    QTemporaryDir dir;
    DatabaseFactory factory;
    LocalDbInstallerRegistry installers;
    DatabaseOpenOptions options = plainOptions();
    options.onConfigure = [](Database& db) { refuseTokenizer(db, "trigram"); };
    auto db = openClinic(factory, dir.filePath("fallback.db"), installers, std::move(options));
    EXPECT_FALSE(ClinicalSearch::isSubstringCapable(*db));
    bool logged = false;
    // The brackets hold the reason, which may vary, so the fixed beginning and end are compared.
    for (const auto& line : log.lines())
        logged |= line.startsWith("[Search] trigram tokenizer unavailable (") && line.endsWith("); falling back to word-prefix matching.");
    EXPECT_TRUE(logged);
}

TEST_P(ClinicalSearchTest, TriggersKeepEveryTriggerSourceCurrent)
{
    bill("B-1", "P0001-7K3M9QXD", "Ananya Sharma", "Root canal", "2024-03-05", 1500);
    // Gives patient, title, subtitle, date and haystack in that order, or an empty list when there
    // is no entry, so isEmpty() stands for not indexed.
    auto row = [&](const QString& kind, const QString& id) {
        const auto rows = db->query("SELECT patient_id, title, subtitle, occurred_at, haystack FROM clinical_search_index "
                                    "WHERE entity_type = ? AND entity_id = ?",
                                    {kind, id});
        return rows.isEmpty() ? QStringList() : QStringList{rows[0].at(0).toText(), rows[0].at(1).toText(), rows[0].at(2).toText(),
                                                          rows[0].at(3).toText(), rows[0].at(4).toText()};
    };
    // Blank columns keep their separators, hence the runs of empty fields. Pending is not written
    // by bill() but supplied by the database, and the amount is stored as a real number, so 1500
    // reads 1500.0.
    EXPECT_EQ(row("bill", "B-1"), (QStringList{"P0001-7K3M9QXD", "Ananya Sharma", "Root canal", "2024-03-05",
                                               "Ananya Sharma | +919845012345 | Root canal | INV-B-1 |  |  |  | Pending |  |  | 1500.0"}));

    // A soft delete removes the entry, undeleting restores it, a changed id moves it.
    db->execute("UPDATE bills SET deleted_at = '2024-03-06T10:00:00.000Z' WHERE id = 'B-1'");
    EXPECT_TRUE(row("bill", "B-1").isEmpty());
    EXPECT_EQ(ClinicalSearch::query(*db, "Root canal").total, 0);
    // Undeleting and changing the text in one statement checks that the entry is built from the
    // new values and not brought back with the old ones.
    db->execute("UPDATE bills SET deleted_at = NULL, description = 'Crown fitting' WHERE id = 'B-1'");
    EXPECT_EQ(row("bill", "B-1").value(2), "Crown fitting");
    EXPECT_EQ(ClinicalSearch::query(*db, "Root canal").total, 0);  // the FTS table followed the update
    EXPECT_EQ(ClinicalSearch::query(*db, "Crown").total, 1);
    // The id is part of the entry's key, so the entry under the old id has to be removed as well;
    // otherwise one bill would be found twice.
    db->execute("UPDATE bills SET id = 'B-2' WHERE id = 'B-1'");
    EXPECT_TRUE(row("bill", "B-1").isEmpty());
    EXPECT_FALSE(row("bill", "B-2").isEmpty());
    db->execute("DELETE FROM bills WHERE id = 'B-2'");
    EXPECT_TRUE(row("bill", "B-2").isEmpty());
    EXPECT_EQ(ClinicalSearch::query(*db, "Crown").total, 0);

    // Appointments show the assessment, or the notes while it is blank.
    db->execute("INSERT INTO appointments (id, patient_id, patient_name, patient_mobile, appointment_date, notes, note_assessment) "
                "VALUES ('A-1', 'P0001-7K3M9QXD', 'Ananya Sharma', '+919845012345', '2024-03-07', 'Review swelling', '   ')");
    EXPECT_EQ(row("appointment", "A-1").value(2), "Review swelling");
    db->execute("UPDATE appointments SET note_assessment = 'Periapical abscess' WHERE id = 'A-1'");
    EXPECT_EQ(row("appointment", "A-1").value(2), "Periapical abscess");
    // The notes stay searchable after the assessment has taken their place as subtitle.
    EXPECT_EQ(row("appointment", "A-1").value(4),
              "Ananya Sharma | +919845012345 | Review swelling | 2024-03-07 |  |  | Periapical abscess | ");
    // Signing changes no column of the entry: the entry (and its full-text rows) stays as it is,
    // and the next change of an indexed column still reaches it.
    const auto entryRowid = [&] {
        return db->queryValue("SELECT rowid FROM clinical_search_index WHERE entity_type = 'appointment' AND entity_id = 'A-1'")
            .toInteger();
    };
    db->execute("INSERT INTO appointments (id, patient_id, patient_name, appointment_date) "
                "VALUES ('A-2', 'P0001-7K3M9QXD', 'Ananya Sharma', '2024-03-08')");  // a rewrite would move A-1 past it
    // SQLite normally gives a new row the highest rowid plus one. With A-1 alone at 1, deleting
    // and inserting it again would yield 1 and hide the rewrite; with A-2 at 2 it would yield 3.
    const qint64 before = entryRowid();
    db->execute("UPDATE appointments SET note_signed_at = '2024-03-07T05:00:00.000Z', note_signed_by = 'Dr. A', "
                "note_content_hash = 'ab', updated_at = '2024-03-07T05:00:00.000Z' WHERE id = 'A-1'");
    EXPECT_EQ(entryRowid(), before) << "an update outside the entry's columns rewrote it";
    db->execute("UPDATE appointments SET patient_name = 'Ananya S' WHERE id = 'A-1'");
    EXPECT_EQ(row("appointment", "A-1").value(1), "Ananya S");
    EXPECT_EQ(ClinicalSearch::query(*db, "Periapical").total, 1);

    // file_content is NULL and must turn into an empty last field, because joining NULL with || in
    // SQL makes the whole text NULL.
    db->execute("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at, search_tags, file_content) "
                "VALUES ('D-1', 'P0001-7K3M9QXD', 'x/y.pdf', 'opg.pdf', 'xray', '2024-03-08T09:00:00.000Z', 'panoramic', NULL)");
    EXPECT_EQ(row("document", "D-1"), (QStringList{"P0001-7K3M9QXD", "opg.pdf", "xray", "2024-03-08T09:00:00.000Z",
                                                   "opg.pdf | xray | panoramic | "}));
    // No id is given, so the row's number becomes the entity id as text. The patient is taken from
    // target_id.
    db->execute("INSERT INTO message_logs (target_id, message_type, message_text, status, sent_at) VALUES "
                "('P0001-7K3M9QXD', 'reminder', 'Your visit is tomorrow', 'sent', '2024-03-09')");
    EXPECT_EQ(row("message", "1"), (QStringList{"P0001-7K3M9QXD", "reminder", "Your visit is tomorrow", "2024-03-09",
                                                "reminder | Your visit is tomorrow | sent"}));
    // A row inserted already deleted is never indexed.
    db->execute("INSERT INTO message_logs (target_id, message_type, sent_at, deleted_at) VALUES ('P0001-7K3M9QXD', 'recall', '2024-03-10', 'x')");
    EXPECT_TRUE(row("message", "2").isEmpty());
}

TEST_P(ClinicalSearchTest, QueriesMatchAsTheTokenizerDoes)
{
    // The names overlap: Sharma and Sharmila share Shar and rm, Rao and Ramesh share Ra. Dates
    // rise from P0001 to P0003, so newest first is the reverse of the id order.
    patient("P0001-7K3M9QXD", {{"patient_name", "Ananya Sharma"}, {"mobile_number", "+919845012345"}, {"city", "Pune"},
                               {"updated_at", "2024-01-01"}});
    patient("P0002-7K3M9QXD", {{"patient_name", "Sharmila Rao"}, {"mobile_number", "+919900011122"}, {"city", "Mysuru"},
                               {"updated_at", "2024-02-01"}});
    patient("P0003-7K3M9QXD", {{"patient_name", "Ramesh Iyer"}, {"mobile_number", "+918012398765"}, {"city", "Chennai"},
                               {"updated_at", "2024-03-01"}});

    // Words are joined by AND and may lie in different fields: sharma pune finds P0001 by name and
    // city, Sharma Chennai finds nobody. In trigram mode Rao goes to the full-text table, while 91
    // is too short for a trigram and is checked with LIKE. In word-prefix mode 91 matches the
    // start of the phone number, as the plus sign is not part of a word, but 12398 lies in the
    // middle of one and fails.
    const struct {
        const char* query;
        QStringList trigram;
        QStringList wordPrefix;
    } cases[] = {
        {"arma", {"P0001-7K3M9QXD"}, {}},  // inside a word only with trigrams
        {"Shar", {"P0001-7K3M9QXD", "P0002-7K3M9QXD"}, {"P0001-7K3M9QXD", "P0002-7K3M9QXD"}},
        {"sharma pune", {"P0001-7K3M9QXD"}, {"P0001-7K3M9QXD"}},
        {"Ra", {"P0002-7K3M9QXD", "P0003-7K3M9QXD"}, {"P0002-7K3M9QXD", "P0003-7K3M9QXD"}},
        {"rm", {"P0001-7K3M9QXD", "P0002-7K3M9QXD"}, {}},
        {"Rao 91", {"P0002-7K3M9QXD"}, {"P0002-7K3M9QXD"}},
        {"Iy Ramesh", {"P0003-7K3M9QXD"}, {"P0003-7K3M9QXD"}},
        {"  \"Ramesh\"  ", {"P0003-7K3M9QXD"}, {"P0003-7K3M9QXD"}},
        {"12398", {"P0003-7K3M9QXD"}, {}},
        {"Sharma Chennai", {}, {}},
    };
    for (const auto& c : cases) {
        const auto results = ClinicalSearch::query(*db, QString::fromUtf8(c.query));
        const QStringList& expected = trigram() ? c.trigram : c.wordPrefix;
        EXPECT_EQ(sortedIds(results), expected) << c.query;
        EXPECT_EQ(results.total, expected.size()) << c.query;
    }
    // Only short tokens in trigram mode: the whole text by LIKE, newest first.
    if (trigram()) {
        // Without a full-text match there is no rank, so the date decides: P0002 from February
        // comes before P0001 from January.
        EXPECT_EQ(ids(ClinicalSearch::query(*db, "rm").hits), (QStringList{"P0002-7K3M9QXD", "P0001-7K3M9QXD"}));
    }
}

TEST_P(ClinicalSearchTest, LikeCharactersMatchThemselves)
{
    // Unescaped, 5% would become the pattern %5%%, which matches all six bills through the 5 in
    // their phone number. Likewise _1 would match any character followed by 1, such as the 91 near
    // the start of the phone.
    bill("B-1", "P1", "Kavya Nair", "discount 5% applied", "2024-01-01");
    bill("B-2", "P1", "Kavya Nair", "discount 50 applied", "2024-01-02");
    bill("B-3", "P1", "Kavya Nair", "code a_1", "2024-01-03");
    bill("B-4", "P1", "Kavya Nair", "code ab1", "2024-01-04");
    bill("B-5", "P1", "Kavya Nair", "path C:\\scans", "2024-01-05");
    bill("B-6", "P1", "Kavya Nair", "He said \"\"urgent\"\"", "2024-01-06");
    // In word-prefix mode unicode61 treats these signs as separators, so 5% would look for words
    // starting with 5 and find 50 and 500 too. The exact matches hold in trigram mode.
    if (trigram()) {
        EXPECT_EQ(sortedIds(ClinicalSearch::query(*db, "5%")), QStringList{"B-1"});
        EXPECT_EQ(sortedIds(ClinicalSearch::query(*db, "_1")), QStringList{"B-3"});
        EXPECT_EQ(sortedIds(ClinicalSearch::query(*db, "\\")), QStringList{"B-5"});
        // Kavya goes to the full-text match and 5% becomes an extra LIKE condition, so that path
        // needs the escaping as well.
        EXPECT_EQ(sortedIds(ClinicalSearch::query(*db, "Kavya 5%")), QStringList{"B-1"});
    }
    // No token at all (only quotes): the quotes themselves are searched, in both modes.
    const auto quotes = ClinicalSearch::query(*db, "\"\"");
    EXPECT_EQ(sortedIds(quotes), QStringList{"B-6"});
    // Each backslash, percent sign and underscore gets one backslash in front: in plain characters
    // a\b%c_d becomes a\\b\%c\_d. The C++ literals double every backslash once more.
    EXPECT_EQ(ClinicalSearch::escapeLike("a\\b%c_d"), "a\\\\b\\%c\\_d");
}

TEST_P(ClinicalSearchTest, KindFilterAndTotalBeyondTheHitCap)
{
    // Padded ids keep the texts equally long, so the bills share one rank and the date decides.
    // Days run from 01 to 28 and start again: i = 30 falls on day 03.
    for (int i = 0; i < 70; ++i)
        bill(QStringLiteral("B-%1").arg(i, 2, 10, QLatin1Char('0')), "P0001-7K3M9QXD", "Ananya Sharma", "Scaling",
             QStringLiteral("2024-01-%1").arg(i % 28 + 1, 2, 10, QLatin1Char('0')));
    db->execute("INSERT INTO appointments (id, patient_id, patient_name, appointment_date) VALUES ('A-1', 'P0001-7K3M9QXD', 'Ananya Sharma', '2024-05-01')");
    patient("P0001-7K3M9QXD", {{"patient_name", "Ananya Sharma"}});

    const auto all = ClinicalSearch::query(*db, "Sharma");
    // 70 bills, one appointment and one patient make 72. The page stops at 60, but the total is
    // counted without that limit.
    EXPECT_EQ(all.hits.size(), 60);
    EXPECT_EQ(all.total, 72);
    // An empty set means no filter, not an empty result.
    EXPECT_EQ(ClinicalSearch::query(*db, "Sharma", {}).total, 72);
    const auto onlyAppointments = ClinicalSearch::query(*db, "Sharma", {ClinicalSearchEntity::appointment});
    EXPECT_EQ(kindsOf(onlyAppointments), QSet<QString>{"appointment"});
    EXPECT_EQ(onlyAppointments.total, 1);
    const auto two = ClinicalSearch::query(*db, "Sharma", {ClinicalSearchEntity::patient, ClinicalSearchEntity::appointment});
    EXPECT_EQ(two.total, 2);
    EXPECT_EQ(kindsOf(two), (QSet<QString>{"appointment", "patient"}));
    // Among equal ranks the later date comes first.
    const auto bills = ClinicalSearch::query(*db, "Scaling", {ClinicalSearchEntity::bill});
    for (int i = 1; i < bills.hits.size(); ++i)
        EXPECT_GE(bills.hits[i - 1].occurredAt, bills.hits[i].occurredAt);
}

TEST_P(ClinicalSearchTest, BlankQueryRunsNoSql)
{
    // With the database closed a statement would throw, so a normal return shows that none was
    // run. The text also holds U+3000, the ideographic space, which must count as blank.
    db->close();
    const auto results = ClinicalSearch::query(*db, QStringLiteral(" \t\u3000 "));
    EXPECT_TRUE(results.hits.isEmpty());
    EXPECT_EQ(results.total, 0);
    EXPECT_THROW(ClinicalSearch::query(*db, "x"), StateError);  // a real query would have needed the database
}

TEST_P(ClinicalSearchTest, TimelineListsAPatientsRecordsNewestFirst)
{
    bill("B-1", "P0001-7K3M9QXD", "Ananya Sharma", "Scaling", "2024-01-10");
    // An empty date sorts below any date text, so B-2 comes last in descending order.
    bill("B-2", "P0001-7K3M9QXD", "Ananya Sharma", "Filling", "");
    bill("B-3", "P0002-7K3M9QXD", "Ravi Kumar", "Scaling", "2024-01-11");
    db->execute("INSERT INTO appointments (id, patient_id, patient_name, appointment_date) VALUES ('A-1', 'P0001-7K3M9QXD', 'Ananya Sharma', '2024-02-01')");
    db->execute("INSERT INTO message_logs (target_id, message_type, sent_at) VALUES ('P0001-7K3M9QXD', 'reminder', '2023-12-31')");
    // The patient entry has the latest date of all and would head the timeline if it were let in.
    patient("P0001-7K3M9QXD", {{"patient_name", "Ananya Sharma"}, {"updated_at", "2025-01-01"}});

    const auto timeline = ClinicalSearch::timelineFor(*db, "P0001-7K3M9QXD");
    EXPECT_EQ(ids(timeline), (QStringList{"A-1", "B-1", "1", "B-2"}));  // undated last; the patient itself never
    EXPECT_EQ(timeline[0].entity, ClinicalSearchEntity::appointment);
    EXPECT_EQ(ids(ClinicalSearch::timelineFor(*db, "P0001-7K3M9QXD", 2)), (QStringList{"A-1", "B-1"}));
    EXPECT_EQ(ids(ClinicalSearch::timelineFor(*db, "P0001-7K3M9QXD", 500, {ClinicalSearchEntity::bill})), (QStringList{"B-1", "B-2"}));
    // If the patient kind were merely dropped from the filter, the filter would be empty and let
    // every kind through, so this case needs an empty answer of its own.
    EXPECT_TRUE(ClinicalSearch::timelineFor(*db, "P0001-7K3M9QXD", 500, {ClinicalSearchEntity::patient}).isEmpty());
    EXPECT_TRUE(ClinicalSearch::timelineFor(*db, "  ").isEmpty());
    // An unknown kind reads as a document in a timeline and as a patient in a search.
    db->execute("INSERT INTO clinical_search_index (entity_type, entity_id, patient_id, haystack, occurred_at) VALUES "
                "('bill', 'X-1', 'P0009', 'zzqqxx', '1')");
    db->execute("UPDATE clinical_search_index SET entity_type = 'note' WHERE entity_id = 'X-1'");
    EXPECT_TRUE(ClinicalSearch::timelineFor(*db, "P0009").isEmpty());  // 'note' is not a timeline kind
    const auto hits = ClinicalSearch::query(*db, "zzqqxx").hits;
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits[0].entity, ClinicalSearchEntity::patient);
}

TEST_P(ClinicalSearchTest, PatientProjectionKeepsOnlyItsFields)
{
    // The row shows the states a field can be in: blank, null, with a trailing space, and a
    // number. Blank and null ones vanish together with their separators, unlike in the entries the
    // triggers build.
    const SyncStoredRow row = {{"patient_name", "Meera Pillai"},
                               {"mobile_number", "+919876543210"},
                               {"contact_number", "  "},
                               {"secondary_mobile", JsonValue()},
                               {"locality", "Indiranagar "},
                               {"city", "Bengaluru"},
                               {"pincode", 560038},
                               {"national_id", "123456789012"},
                               {"blood_group", "B+"},
                               {"gender", "F"},
                               {"date_of_birth", "1988-07-14"},
                               {"email_address", "meera@example.in"},
                               {"created_at", "2024-01-01T00:00:00.000Z"}};
    patient("P0005-7K3M9QXD", row, "Diabetic | On metformin");
    const auto stored = db->query("SELECT entity_id, patient_id, title, subtitle, occurred_at, haystack FROM clinical_search_index "
                                  "WHERE entity_type = 'patient'");
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].at(0).toText(), "P0005-7K3M9QXD");
    EXPECT_EQ(stored[0].at(1).toText(), "P0005-7K3M9QXD");
    EXPECT_EQ(stored[0].at(2).toText(), "Meera Pillai");
    EXPECT_EQ(stored[0].at(3).toText(), "+919876543210");
    EXPECT_EQ(stored[0].at(4).toText(), "2024-01-01T00:00:00.000Z");  // no updated_at: the creation time
    // The locality keeps its trailing space, hence two spaces before the bar. The postal code
    // becomes text, the national identifier is cut to its last four digits, 9012, and the clinical
    // text comes last.
    EXPECT_EQ(stored[0].at(5).toText(), "Meera Pillai | +919876543210 | P0005-7K3M9QXD | Indiranagar  | Bengaluru | 560038 | 9012 | B+ | F | "
                                        "1988-07-14 | Diabetic | On metformin");
    EXPECT_EQ(ClinicalSearch::query(*db, "meera@example").total, 0);  // e-mail is not indexed

    // A national identifier of another shape is left out; the patient is still indexed.
    patient("P0005-7K3M9QXD", {{"patient_name", "Meera Pillai"}, {"national_id", "12345"}});
    EXPECT_EQ(db->queryValue("SELECT haystack FROM clinical_search_index WHERE entity_type = 'patient'").toText(),
              "Meera Pillai | P0005-7K3M9QXD");
    // Any non-empty deleted_at removes the entry.
    patient("P0005-7K3M9QXD", {{"patient_name", "Meera Pillai"}, {"deleted_at", " "}});
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM clinical_search_index WHERE entity_type = 'patient'").toInteger(), 0);

    // With a batch the statement waits for the caller to apply it.
    SqlBatch batch;
    db->transaction([&](Database& tx) {
        // The count is still 0 within the same transaction because the statement is merely queued;
        // tx.batch runs it. A caller that passes a batch and never applies it leaves the patient
        // out of the search.
        ClinicalSearch::projectPatient(tx, {}, "P0006-7K3M9QXD", {{"patient_name", "Arjun Reddy"}}, &batch);
        EXPECT_EQ(tx.queryValue("SELECT count(*) FROM clinical_search_index WHERE entity_type = 'patient'").toInteger(), 0);
        tx.batch(batch);
    });
    EXPECT_EQ(ClinicalSearch::query(*db, "Arjun").total, 1);
}

TEST_P(ClinicalSearchTest, InstallingAgainKeepsOneSetOfTriggersAndTheFtsTable)
{
    bill("B-1", "P1", "Kavya Nair", "Scaling", "2024-01-01");
    const auto before = masterSnapshot(*db);
    // clinical_search_data is the shadow table in which FTS5 keeps its index. A table dropped and
    // created anew can have the same SQL text, so its root page is compared as well.
    const qint64 ftsRootpage = db->queryValue("SELECT rootpage FROM sqlite_master WHERE name = 'clinical_search_data'").toInteger();
    db->transaction([](Database& tx) { ClinicalSearch::install(tx); });
    db->transaction([](Database& tx) { ClinicalSearch::install(tx); });
    EXPECT_EQ(masterSnapshot(*db), before);
    EXPECT_EQ(db->queryValue("SELECT rootpage FROM sqlite_master WHERE name = 'clinical_search_data'").toInteger(), ftsRootpage);
    // The search's own triggers (the two national-ID reduction marks of the core schema aside).
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name NOT LIKE "
                             "'patients_national_id_unreduced_%'")
                  .toInteger(),
              18);
    EXPECT_EQ(ClinicalSearch::query(*db, "Kavya").total, 1);
}

TEST(ClinicalSearchRules, CanonicalPayloadTableNeverFeedsSearch)
{
    QList<ClinicalSearchSource> sources = ClinicalSearch::sources();
    EXPECT_NO_THROW(ClinicalSearch::validateCanonicalPayloadExclusion(sources));
    // Keeps the other properties of an accepted source, so the table name is what gets it refused.
    ClinicalSearchSource resources = sources.first();
    resources.table = "clinical_resources";
    sources.append(resources);
    try {
        ClinicalSearch::validateCanonicalPayloadExclusion(sources);
        FAIL();
    } catch (const StateError& error) {
        EXPECT_EQ(error.code(), "Raw canonical payload table clinical_resources cannot feed broad search.");
    }
}

TEST(ClinicalSearchRules, TokensAndMatchExpressions)
{
    // Quotes are removed wherever they stand, even within a word. Each token then gets quotes of
    // its own, so that FTS5 reads it as text and not as an operator; the star of a prefix search
    // has to stay outside them.
    const struct {
        const char* text;
        QStringList tokens;
        const char* trigram;
        const char* wordPrefix;
    } cases[] = {
        {"ab  sharma", {"ab", "sharma"}, "\"ab\" AND \"sharma\"", "\"ab\"* AND \"sharma\"*"},
        {"\"ra\"mesh\" iyer", {"ramesh", "iyer"}, "\"ramesh\" AND \"iyer\"", "\"ramesh\"* AND \"iyer\"*"},
        {"\"\" \"", {}, "", ""},
        {"a\u00a0b\tc", {"a", "b", "c"}, "\"a\" AND \"b\" AND \"c\"", "\"a\"* AND \"b\"* AND \"c\"*"},
    };
    for (const auto& c : cases) {
        const QStringList tokens = ClinicalSearch::tokenize(QString::fromUtf8(c.text));
        EXPECT_EQ(tokens, c.tokens) << c.text;
        // No tokens give an empty expression. query() then searches for the text itself, as the
        // case with only quotes shows.
        EXPECT_EQ(ClinicalSearch::matchExpression(tokens, true), QString::fromUtf8(c.trigram));
        EXPECT_EQ(ClinicalSearch::matchExpression(tokens, false), QString::fromUtf8(c.wordPrefix));
    }
    // The index stores kinds as text, so each name must survive the round trip. Reading is
    // case-sensitive: Bill is unknown.
    for (auto e : {ClinicalSearchEntity::patient, ClinicalSearchEntity::bill, ClinicalSearchEntity::appointment,
                   ClinicalSearchEntity::document, ClinicalSearchEntity::message})
        EXPECT_EQ(ClinicalSearchEntityWire::fromWire(ClinicalSearchEntityWire::wireName(e)), e);
    EXPECT_FALSE(ClinicalSearchEntityWire::fromWire("Bill").has_value());
}

}  // namespace

// The ranked query reads the full-text table first and the index rows of the best matches only;
// its answer is the one-pass query's: the same hits in the same order and the same total, also
// when more rows tie with the sixtieth than fit in the page.
TEST_P(ClinicalSearchTest, TheTwoPassRankingAnswersAsTheOnePassQuery)
{
    // Month, day and minute repeat together every 420 rows, the least common multiple of 12, 28
    // and 60, so 140 rows have 140 different times. Of these rows sharma matches 94 and scaling
    // all 140, more than a page holds; rao matches 46, which fits, and nobody matches none.
    for (int i = 0; i < 140; ++i) {
        const QString day = QStringLiteral("2024-%1-%2").arg(1 + i % 12, 2, 10, QChar('0')).arg(1 + i % 28, 2, 10, QChar('0'));
        // Three shapes of name, so that many rows share a rank; every date differs by the time.
        const QString name = i % 3 == 0 ? QStringLiteral("Ramesh Sharma") : i % 3 == 1 ? QStringLiteral("Ramesh Kumar Sharma")
                                                                                    : QStringLiteral("Sharmila Rao");
        bill(QStringLiteral("b%1").arg(i), QStringLiteral("P%1").arg(i), name, QStringLiteral("Scaling"),
             day + QStringLiteral("T10:%1:00").arg(i % 60, 2, 10, QChar('0')));
    }
    for (const QString& text : {QStringLiteral("sharma"), QStringLiteral("ramesh sharma"), QStringLiteral("rao"),
                                QStringLiteral("scaling"), QStringLiteral("nobody")}) {
        const ClinicalSearchResults results = ClinicalSearch::query(*db, text);
        // Each word here has at least three letters, so in both modes the expression covers the
        // whole query and the yardstick needs no LIKE condition.
        const QString match = ClinicalSearch::matchExpression(ClinicalSearch::tokenize(text), trigram());
        QStringList expected;
        // bm25 gives smaller values to better matches, so ascending order puts the best first, and
        // between equals the later date wins.
        for (const auto& row : db->query(QStringLiteral("SELECT s.entity_id FROM clinical_search f JOIN clinical_search_index s "
                                                        "ON s.rowid = f.rowid WHERE clinical_search MATCH ? "
                                                        "ORDER BY bm25(clinical_search), s.occurred_at DESC, s.entity_id LIMIT 60"),
                                         {match}))
            expected << row.at(0).toText();
        const qint64 total = db->queryValue(QStringLiteral("SELECT count(*) FROM clinical_search f JOIN clinical_search_index s "
                                                           "ON s.rowid = f.rowid WHERE clinical_search MATCH ?"),
                                            {match})
                                 .toInteger();
        QStringList got;
        for (const auto& h : results.hits)
            got << h.entityId;
        EXPECT_EQ(results.total, total) << text.toStdString();
        // Rows equal in rank and time may come in either order; none are here apart from those.
        EXPECT_EQ(got, expected) << text.toStdString();
    }
}

// Thousands of matches holding the fragment once are ranked by walking the entry lengths
// shortest first, and rows holding it twice are ranked one by one: the answer is still the
// one-pass query's, also when the length table has lost an entry or holds one longer than its
// row (the ranking then falls back to the one-pass query).
TEST_P(ClinicalSearchTest, RankingManyMatchesByLengthAnswersAsTheOnePassQuery)
{
    db->transaction([&](Database& tx) {
        for (int i = 0; i < 3200; ++i) {
            // Each row gets its own stamp, so rank and date settle the order without a further
            // key. Row 1000 gets 2024-05-28T02:40:16. Month and day run through 336 pairs before
            // the hour moves on.
            const QString stamp = QStringLiteral("2024-%1-%2T%3:%4:%5")
                                      .arg(1 + i % 12, 2, 10, QChar('0'))
                                      .arg(1 + (i / 12) % 28, 2, 10, QChar('0'))
                                      .arg(i / 336 % 24, 2, 10, QChar('0'))
                                      .arg(i % 60, 2, 10, QChar('0'))
                                      .arg(i / 60 % 60, 2, 10, QChar('0'));
            // Names and descriptions of many lengths; every ninth row names the patient twice.
            const QString name = QStringLiteral("Ananya ") + QString(QChar(u'a' + i % 26)).repeated(1 + i % 17);
            // Row 1 reads Ananya bb with ScalingScaling. Row 9 has Ananya in both columns, as do
            // 356 rows in all. Rows with one occurrence differ in rank by length alone, shorter
            // ones first; a second occurrence changes the rank, so length cannot place those rows.
            const QString description = i % 9 == 0 ? QStringLiteral("Ananya review") : QStringLiteral("Scaling").repeated(1 + i % 5);
            tx.execute("INSERT INTO bills (id, patientId, patientName, patientPhone, amount, description, date, createdBy, invoiceNo) "
                       "VALUES (?, ?, ?, '+919845012345', 500, ?, ?, 'desk', ?)",
                       {QStringLiteral("m%1").arg(i), QStringLiteral("P%1").arg(i), name, description, stamp,
                        QStringLiteral("INV-m%1").arg(i)});
        }
    });
    // Runs after each change to the length table. The expected answer is computed afresh from the
    // full-text table and the index, so damage to the lengths cannot reach it.
    auto check = [&](const char* when) {
        for (const QString& text : {QStringLiteral("ana"), QStringLiteral("ananya"), QStringLiteral("ananya review"),
                                    QStringLiteral("scal"), QStringLiteral("ananya scaling")}) {
            const QString match = ClinicalSearch::matchExpression(ClinicalSearch::tokenize(text), trigram());
            QStringList expected;
            for (const auto& row : db->query(QStringLiteral("SELECT s.entity_id FROM clinical_search f JOIN clinical_search_index s "
                                                            "ON s.rowid = f.rowid WHERE clinical_search MATCH ? "
                                                            "ORDER BY bm25(clinical_search), s.occurred_at DESC LIMIT 60"),
                                             {match}))
                expected << row.at(0).toText();
            const qint64 total = db->queryValue(QStringLiteral("SELECT count(*) FROM clinical_search WHERE clinical_search MATCH ?"),
                                                {match})
                                     .toInteger();
            const ClinicalSearchResults results = ClinicalSearch::query(*db, text);
            EXPECT_EQ(results.total, total) << when << ": " << text.toStdString();
            EXPECT_EQ(ids(results.hits), expected) << when << ": " << text.toStdString();
        }
    };
    check("as written");
    // One entry per index row, the trigram count of its text.
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM clinical_search_length").toInteger(),
              db->queryValue("SELECT count(*) FROM clinical_search_index").toInteger());
    // A short row holding the fragment once, which the walk reaches early.
    const qint64 shortOnce = db->queryValue("SELECT s.rowid FROM clinical_search_index s WHERE s.entity_id = 'm1'").toInteger();
    // Row m1 is among the short ones, and 50 extra puts its entry far behind its real place in the
    // walk. The ranking has to notice that the length does not fit the row, or m1 would come too
    // late.
    db->execute("UPDATE clinical_search_length SET tokens = tokens + 50 WHERE entry = ?", {shortOnce});
    check("with a length above its row's size");
    // A walk over the lengths cannot meet a row that has no entry, so m1 would silently drop out
    // of the hits if the gap went unnoticed.
    db->execute("DELETE FROM clinical_search_length WHERE entry = ?", {shortOnce});
    check("with a length entry missing");
}

// A clinic's worth of rows that tie: names of equal length, a handful of dates, fixed-width ids,
// so that hundreds of matches share both their rank and their date, and the sixtieth place
// falls inside such a group. The answer is the one-pass query's as SQLite gives it (rows equal in
// rank and date in the order its scan meets them), hit for hit and field for field: for
// fragments matching most rows, a strong minority and two words (ranked from the full-text
// table first), and with a kind filter, short fragments beside a long one, and short fragments
// alone (the plain substring search).
TEST_P(ClinicalSearchTest, ManyTiedMatchesRankAsTheOnePassQuery)
{
    // The fragment ana occurs once in Ananya Rao and twice in Ananya Anand. In trigram mode it
    // also occurs once inside Root canal and twice inside Banana split, so the ranks fall into
    // several groups.
    const QStringList names = {QStringLiteral("Ananya Rao"),  QStringLiteral("Ananya Sen"),  QStringLiteral("Ramesh Das"),
                               QStringLiteral("Vikram Rao"),  QStringLiteral("Ananya Anand"), QStringLiteral("Shanta Rama")};
    const QStringList descriptions = {QStringLiteral("Scaling"), QStringLiteral("Root canal"), QStringLiteral("Review"),
                                      QStringLiteral("Banana split")};
    const QStringList days = {QStringLiteral("2024-03-05"), QStringLiteral("2024-03-06"), QStringLiteral("2023-11-30"),
                              QStringLiteral("")};
    db->transaction([&](Database& tx) {
        for (int i = 0; i < 3600; ++i) {
            const QString id = QStringLiteral("t%1").arg(i, 5, 10, QChar('0'));
            // Names, dates and descriptions cycle after 6, 12 and 28 rows, so a combination
            // returns at least every 84 rows and occurs 42 times or more. Row 100, for instance,
            // is t00100 for P0100: Ananya Anand, Review, 2024-03-06.
            tx.execute("INSERT INTO bills (id, patientId, patientName, patientPhone, amount, description, date, createdBy, invoiceNo) "
                       "VALUES (?, ?, ?, '+919845012345', 500, ?, ?, 'desk', ?)",
                       {id, QStringLiteral("P%1").arg(i % 700, 4, 10, QChar('0')), names.at(i % names.size()),
                        descriptions.at((i / 7) % descriptions.size()), days.at((i / 3) % days.size()),
                        QStringLiteral("INV-") + id});
        }
    });
    // The one-pass statements, built as the search builds them.
    const auto onePass = [&](const QString& text, const QList<ClinicalSearchEntity>& kinds) {
        // Tokens under three characters cannot use the trigram table and go to LIKE. In
        // word-prefix mode the condition is false at any length, so all tokens go to the full-text
        // table.
        QStringList long_;
        QStringList short_;
        for (const auto& token : ClinicalSearch::tokenize(text))
            (trigram() && token.size() < 3 ? short_ : long_).append(token);
        QString where;
        QList<SqlValue> args;
        QString from;
        QString order;
        if (!long_.isEmpty()) {
            from = QStringLiteral(" FROM clinical_search f JOIN clinical_search_index s ON s.rowid = f.rowid");
            where = QStringLiteral(" WHERE clinical_search MATCH ?");
            // Arguments are bound by position, so they are appended in the order of their question
            // marks: match expression or pattern first, then the kinds, then the short tokens.
            args.append(ClinicalSearch::matchExpression(long_, trigram()));
            order = QStringLiteral(" ORDER BY bm25(clinical_search), s.occurred_at DESC LIMIT 60");
        } else {
            from = QStringLiteral(" FROM clinical_search_index s");
            where = QStringLiteral(" WHERE s.haystack LIKE ? ESCAPE '\\'");
            // With short tokens alone the whole text is one fragment, spaces included: t ca is
            // found inside Root canal and not as two separate pieces.
            args.append(QStringLiteral("%") + ClinicalSearch::escapeLike(text) + QStringLiteral("%"));
            order = QStringLiteral(" ORDER BY s.occurred_at DESC LIMIT 60");
        }
        if (!kinds.isEmpty()) {
            QStringList marks;
            for (auto kind : kinds) {
                marks.append(QStringLiteral("?"));
                args.append(ClinicalSearchEntityWire::wireName(kind));
            }
            where += QStringLiteral(" AND s.entity_type IN (") + marks.join(QStringLiteral(", ")) + QStringLiteral(")");
        }
        if (!long_.isEmpty())
            for (const auto& token : short_) {
                where += QStringLiteral(" AND s.haystack LIKE ? ESCAPE '\\'");
                args.append(QStringLiteral("%") + ClinicalSearch::escapeLike(token) + QStringLiteral("%"));
            }
        ClinicalSearchResults expected;
        for (const auto& row : db->query(QStringLiteral("SELECT s.entity_type, s.entity_id, s.patient_id, s.title, s.subtitle, "
                                                        "s.occurred_at")
                                             + from + where + order,
                                         args)) {
            ClinicalSearchHit hit;
            hit.entity = ClinicalSearchEntityWire::fromWire(row.at(0).toText()).value_or(ClinicalSearchEntity::patient);
            hit.entityId = row.at(1).toText();
            hit.patientId = row.at(2).toText();
            hit.title = row.at(3).toText();
            hit.subtitle = row.at(4).toText();
            hit.occurredAt = row.at(5).toText();
            expected.hits.append(hit);
        }
        // Same conditions and arguments without order and limit, so matches beyond the page of 60
        // are counted.
        expected.total = db->queryValue(QStringLiteral("SELECT count(*)") + from + where, args).toInteger();
        return expected;
    };
    const QList<ClinicalSearchEntity> none;
    const QList<ClinicalSearchEntity> bills = {ClinicalSearchEntity::bill};
    const QList<ClinicalSearchEntity> billsAndMessages = {ClinicalSearchEntity::bill, ClinicalSearchEntity::message};
    // kinds is a reference, so the three lists above must outlive the table. No message is stored
    // in this test; the filter on bills and messages adds a second question mark but no rows.
    const struct {
        const char* text;
        const QList<ClinicalSearchEntity>& kinds;
    } cases[] = {
        {"ana", none},          {"ram", none},   {"ananya", none},         {"anand", none},  {"ananya rao", none},
        {"rao scal", none},     {"review", none}, {"ana", bills},          {"ananya rao", billsAndMessages},
        {"ana r", none},        {"t ca", none},   {"an", none},            {"a r", bills},   {"an", billsAndMessages},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const ClinicalSearchResults expected = onePass(text, c.kinds);
        const ClinicalSearchResults results =
            ClinicalSearch::query(*db, text, QSet<ClinicalSearchEntity>(c.kinds.begin(), c.kinds.end()));
        const std::string what = text.toStdString() + (c.kinds.isEmpty() ? "" : " (kinds)");
        EXPECT_EQ(results.total, expected.total) << what;
        // Ends the test when the sizes differ, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(results.hits.size(), expected.hits.size()) << what;
        // Two empty answers would agree on everything, so each case has to find something.
        EXPECT_GT(results.hits.size(), 0) << what;
        for (qsizetype i = 0; i < expected.hits.size(); ++i) {
            const ClinicalSearchHit& got = results.hits.at(i);
            const ClinicalSearchHit& want = expected.hits.at(i);
            EXPECT_TRUE(got.entity == want.entity && got.entityId == want.entityId && got.patientId == want.patientId
                        && got.title == want.title && got.subtitle == want.subtitle && got.occurredAt == want.occurredAt)
                << what << " at " << i << ": " << got.entityId.toStdString() << " for " << want.entityId.toStdString();
        }
    }
}

TEST_P(ClinicalSearchTest, EntryLengthsFollowEveryWriteAndTheRebuild)
{
    bill("b1", "P1", "Ramesh Sharma", "Scaling", "2024-01-02");
    auto lengthOf = [&](const QString& id) {
        return db->queryValue("SELECT l.tokens FROM clinical_search_length l JOIN clinical_search_index s ON s.rowid = l.entry "
                              "WHERE s.entity_id = ?",
                              {id});
    };
    // A text of n characters has n - 2 trigrams: Sharma with 6 gives 4, and two characters or
    // fewer give 0 instead of a negative number. The same count is kept in word-prefix mode.
    auto haystackLength = [&](const QString& id) {
        return db->queryValue("SELECT max(length(haystack) - 2, 0) FROM clinical_search_index WHERE entity_id = ?", {id}).toInteger();
    };
    EXPECT_EQ(lengthOf("b1").toInteger(), haystackLength("b1"));
    db->execute("UPDATE bills SET description = 'Root canal treatment, second sitting' WHERE id = 'b1'");
    EXPECT_EQ(lengthOf("b1").toInteger(), haystackLength("b1"));
    db->execute("DELETE FROM bills WHERE id = 'b1'");
    EXPECT_TRUE(lengthOf("b1").isNull());
    // lengthOf is NULL as soon as the index row is gone, because it joins the two tables. A length
    // entry left behind without its row would show up in this count alone.
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM clinical_search_length").toInteger(), 0);

    bill("b2", "P2", "Meera Nair", "Scaling", "2024-01-03");
    // Emptied by hand while the bill stays as it is, so the rebuild has to restore the length
    // along with the entry.
    db->execute("DELETE FROM clinical_search_length");
    db->transaction([&](Database& tx) { ClinicalSearch::rebuildTriggerOwned(tx); });
    EXPECT_EQ(lengthOf("b2").toInteger(), haystackLength("b2"));
}

// A query learns the FTS table's mode once per connection and keeps it while the schema stays
// as it was: the table replaced in the same connection or by another one, and a replacement
// rolled back and then made again the same number of steps later, are each queried in the mode
// the table has at that moment. "ha" tells the modes apart: trigram mode finds it inside
// "Sharma" (LIKE), word-prefix mode finds no word that starts with it.
TEST(ClinicalSearchModeCache, FollowsTheTableThroughReplacementsRollbacksAndOtherConnections)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    LocalDbInstallerRegistry installers;
    auto db = openClinic(factory, dir.filePath("modes.db"), installers);
    // The steps below switch between both modes, so the test cannot go on without trigrams.
    ASSERT_TRUE(ClinicalSearch::isSubstringCapable(*db)) << "this SQLite has no trigram tokenizer";
    db->execute("INSERT INTO bills (id, patientId, patientName, patientPhone, amount, description, date, createdBy, invoiceNo) "
                "VALUES ('B-1', 'P1', 'Ananya Sharma', '+919845012345', 500, 'Scaling', '2024-03-05', 'desk', 'INV-1')");
    // The new table starts without an index of the existing rows; the rebuild command reads them
    // in again from clinical_search_index. The tokenizer argument may carry further options after
    // its closing quote, which is how the word-prefix variant adds its prefix setting. Callers run
    // this in a transaction, so the steps take effect together or not at all.
    const auto replace = [](Database& tx, const char* tokenizer) {
        tx.execute("DROP TABLE clinical_search");
        tx.execute(QStringLiteral("CREATE VIRTUAL TABLE clinical_search USING fts5(haystack, content='clinical_search_index', "
                                  "content_rowid='rowid', tokenize=%1)")
                       .arg(QLatin1String(tokenizer)));
        tx.execute("INSERT INTO clinical_search(clinical_search) VALUES ('rebuild')");
    };
    const char* const wordPrefix = "'unicode61', prefix='2 3 4'";
    const char* const trigram = "'trigram'";
    // Makes the connection learn trigram mode first, so the steps below have a remembered answer
    // to overturn.
    EXPECT_EQ(ClinicalSearch::query(*db, "ha").total, 1);

    // Replaced inside a transaction that is rolled back: word-prefix inside, trigram after.
    struct Undo {};
    // Undo is a type of its own, so a database error cannot satisfy this check. The exception
    // rolls the transaction back, and the query before it has to see the uncommitted table.
    EXPECT_THROW(db->transaction([&](Database& tx) {
        replace(tx, wordPrefix);
        EXPECT_EQ(ClinicalSearch::query(tx, "ha").total, 0);
        throw Undo{};
    }),
                 Undo);
    // The same steps again, committed, to a trigram table: the schema now stands where the
    // rolled-back replacement stood, and the mode is the one the file holds.
    db->transaction([&](Database& tx) { replace(tx, trigram); });
    // Suppose the schema stood at 40 and a replacement took it to 42: it went back to 40 and is at
    // 42 again. A mode remembered under 42 alone would say word-prefix and give 0 here.
    EXPECT_EQ(ClinicalSearch::query(*db, "ha").total, 1);
    db->transaction([&](Database& tx) { replace(tx, wordPrefix); });
    EXPECT_EQ(ClinicalSearch::query(*db, "ha").total, 0);
    // Finding Sharma by its beginning shows that the 0 above comes from the mode and not from an
    // empty table.
    EXPECT_EQ(ClinicalSearch::query(*db, "sha").total, 1);

    // Another connection to the file replaces the table; this one follows.
    auto other = factory.open(db->path(), plainOptions());
    // The first connection runs no schema statement itself here, so it has to learn of the change
    // from the file.
    other->transaction([&](Database& tx) { replace(tx, trigram); });
    EXPECT_EQ(ClinicalSearch::query(*db, "ha").total, 1);
    other->close();

    // Closed, and a word-prefix clinic opened after it: queried in its own mode.
    db->close();
    // A closed connection's memory can be given to the next one, so what was remembered for db
    // must not answer for next. The last mode seen was trigram and the new file is word-prefix: a
    // stale answer would give 1 for ha.
    DatabaseOpenOptions options = plainOptions();
    options.onConfigure = [](Database& d) { refuseTokenizer(d, "trigram"); };
    auto next = openClinic(factory, dir.filePath("next.db"), installers, std::move(options));
    next->execute("INSERT INTO bills (id, patientId, patientName, patientPhone, amount, description, date, createdBy, invoiceNo) "
                  "VALUES ('B-1', 'P1', 'Ananya Sharma', '+919845012345', 500, 'Scaling', '2024-03-05', 'desk', 'INV-1')");
    EXPECT_EQ(ClinicalSearch::query(*next, "ha").total, 0);
    EXPECT_EQ(ClinicalSearch::query(*next, "sharma").total, 1);
}
