// The problem list's store over a real clinic database: the condition document as it is written
// and read back (through every spelling of the chart number), the tag list setting, and the
// completeness of a read (exact, capped at 20,000, unreadable).

#include "runtime/json_reader.h"
#include "services/conditions/condition_store.h"
#include "services/conditions/condition_tags.h"
#include "services/conditions/problem_list.h"
#include "services/media/local_document_store.h"
#include "support/patient_clinic_database.h"

#include <gtest/gtest.h>

namespace {

JsonValue parse(const QString& text)
{
    // The reader's success flag is not looked at, so callers pass well-formed JSON and judge only
    // what the decoder makes of it.
    return JsonReader::read(text.toUtf8()).value;
}

// Builds an entry in memory without the store. The id doubles as the label, and millis sets the
// recorded time that the ordering test sorts by.
PatientCondition entry(const QString& id, const QString& patient, ConditionStatus status, qint64 millis,
                       const QString& tag = QString())
{
    PatientCondition c;
    c.id = id;
    c.patientId = patient;
    c.label = id;
    c.tag = tag;
    c.status = status;
    c.recordedAt = ClinicDateTime::fromInstant(Instant::fromMillis(millis), true);
    return c;
}

// GoogleTest builds a new fixture object for each test. The clinic is declared before the store
// because members are initialised in that order and the store is made from the clinic's database.
class ConditionStore_ : public ::testing::Test {
protected:
    PatientClinicDatabase clinic;
    ConditionStore store = ConditionStore::forLocalDb(clinic.db());

    // A stored row written straight into the table (what a peer or an older build may leave).
    // Its created_at lies in the past: the database's one-time sync set-up, which may read the
    // table at any point of a test, refuses a row dated more than a day ahead of the clock.
    void insertRow(const QString& id, const QString& patient, const QString& content, const QString& createdAt)
    {
        // Going round the store means nothing is trimmed, checked or brought to the P form, so a
        // test can leave a row whose columns disagree with its JSON.
        clinic.db().database()->execute(
            QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, file_content, "
                           "created_at) VALUES (?, ?, 'text_payload', 'x', 'condition', ?, ?)"),
            {id, patient, content, createdAt});
    }
    // The id and patient here should equal the row's columns when the entry is meant to be
    // readable. The recorded time is the same for every entry, so it cannot decide the order among
    // them.
    static QString json(const QString& id, const QString& patient)
    {
        return QStringLiteral("{\"id\":\"%1\",\"patient_id\":\"%2\",\"label\":\"Diabetes\",\"tag\":\"Diabetes\","
                              "\"onset\":\"\",\"status\":\"active\",\"recorded_at\":\"2027-01-01T00:00:00.000Z\","
                              "\"recorded_by\":\"\"}")
            .arg(id, patient);
    }
};

TEST(ConditionJson, ReadsBackUnderTheReaderRules)
{
    // When decodes is false the loop stops before the last two fields, which is why those cases
    // leave them empty.
    struct Case {
        const char* name;
        QString json;
        bool decodes;
        ConditionStatus status;
        QString tag;
    };
    // The id, patient and label carry outer spaces in every case, and the patient is in lower
    // case, so each decoded entry also proves the trimming and the change from p7 to P7.
    const QString base = QStringLiteral(
        "{\"id\":\" c1 \",\"patient_id\":\" p7 \",\"label\":\" Asthma \",\"tag\":%1,\"status\":%2,"
        "\"recorded_at\":%3%4}");
    const QString at = QStringLiteral("\"2027-03-01T10:00:00.000Z\"");
    // Status is trimmed but compared with its case: " resolved " is resolved, while "Resolved "
    // falls back to active. A missing status is forgiven in the same way, but a time that is
    // missing or cannot be parsed rejects the whole entry.
    const QList<Case> cases{
        {"resolved with spaces", base.arg("\"Asthma\"", "\" resolved \"", at, ""), true, ConditionStatus::resolved, "Asthma"},
        {"capital Resolved is active", base.arg("\"Asthma\"", "\"Resolved \"", at, ""), true, ConditionStatus::active, "Asthma"},
        {"missing status is active", base.arg("\"Asthma\"", "null", at, ""), true, ConditionStatus::active, "Asthma"},
        {"blank tag reads empty", base.arg("\"   \"", "\"active\"", at, ""), true, ConditionStatus::active, ""},
        {"unparsable time", base.arg("\"Asthma\"", "\"active\"", "\"yesterday\"", ""), false, {}, {}},
        {"missing time", base.arg("\"Asthma\"", "\"active\"", "null", ""), false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PatientCondition> read = PatientCondition::tryFromJson(parse(c.json));
        ASSERT_EQ(read.has_value(), c.decodes);
        if (!read)
            continue;
        EXPECT_EQ(read->id, QStringLiteral("c1"));
        EXPECT_EQ(read->patientId, QStringLiteral("P7"));
        EXPECT_EQ(read->label, QStringLiteral("Asthma"));
        EXPECT_EQ(read->status, c.status);
        EXPECT_EQ(read->tag, c.tag);
        // The JSON has neither an onset nor a recorder; absent optional text reads as empty and
        // does not reject the entry.
        EXPECT_TRUE(read->onset.isEmpty());
        EXPECT_TRUE(read->recordedBy.isEmpty());
    }
    // The value must be an object, and an id or label that is blank after trimming rejects the
    // entry just as a missing time does.
    EXPECT_FALSE(PatientCondition::tryFromJson(parse(QStringLiteral("[1]"))));
    EXPECT_FALSE(PatientCondition::tryFromJson(parse(QStringLiteral(
        "{\"id\":\"  \",\"patient_id\":\"P1\",\"label\":\"A\",\"recorded_at\":\"2027-03-01T10:00:00Z\"}"))));
    EXPECT_FALSE(PatientCondition::tryFromJson(parse(QStringLiteral(
        "{\"id\":\"c\",\"patient_id\":\"P1\",\"label\":\"  \",\"recorded_at\":\"2027-03-01T10:00:00Z\"}"))));
}

TEST(ConditionTagsSetting, FallsBackToTheShippedListAndKeepsTheFirstSpelling)
{
    ASSERT_EQ(ConditionTags::shipped().size(), 20);
    EXPECT_EQ(ConditionTags::shipped().first(), QStringLiteral("Diabetes"));
    EXPECT_EQ(ConditionTags::shipped().last(), QStringLiteral("Pregnancy"));
    // An absent setting, blank text, broken JSON, a value that is not an array and an array
    // without one usable string all give the shipped list. In the last case the outer spaces go,
    // ASTHMA is dropped as a repeat of Asthma, and the double space inside the third tag stays.
    const QList<std::pair<std::optional<QString>, QStringList>> cases{
        {std::nullopt, ConditionTags::shipped()},
        {QStringLiteral("  "), ConditionTags::shipped()},
        {QStringLiteral("[]"), ConditionTags::shipped()},
        {QStringLiteral("[\" \", null, 3]"), ConditionTags::shipped()},
        {QStringLiteral("{\"a\":1}"), ConditionTags::shipped()},
        {QStringLiteral("[\"Asthma\""), ConditionTags::shipped()},
        {QStringLiteral("[\" Asthma \", \"ASTHMA\", \"Chronic  kidney\"]"), {QStringLiteral("Asthma"), QStringLiteral("Chronic  kidney")}},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.value_or(QStringLiteral("<absent>")).toStdString());
        EXPECT_EQ(ConditionTags::fromSetting(stored), expected);
    }
    // The normalised form lowers the case and folds each run of white space to one space. It
    // differs from the stored spelling, which keeps its inner spaces.
    EXPECT_EQ(ConditionTags::normalise(QStringLiteral("  Chronic \t Kidney  ")), QStringLiteral("chronic kidney"));
}

TEST(ProblemListViews, OrdersActiveFirstNewestFirstAndCountsPatientsPerTag)
{
    const QList<PatientCondition> entries{
        entry(QStringLiteral("b"), QStringLiteral("P2"), ConditionStatus::resolved, 9000, QStringLiteral(" diabetes ")),
        entry(QStringLiteral("a"), QStringLiteral("P1"), ConditionStatus::active, 1000, QStringLiteral("Diabetes")),
        entry(QStringLiteral("c"), QStringLiteral("P1"), ConditionStatus::active, 5000, QStringLiteral("DIABETES")),
        entry(QStringLiteral("d"), QStringLiteral("P3"), ConditionStatus::active, 5000, QStringLiteral("Asthma")),
    };
    QStringList ids;
    for (const PatientCondition& c : ProblemList::ordered(entries))
        ids << c.id;
    // Status outranks time: b is the newest at 9000 but comes last because it is resolved. Among
    // the active ones, c and d share 5000 and precede a at 1000.
    EXPECT_EQ(ids, (QStringList{"c", "d", "a", "b"}));
    EXPECT_EQ(ProblemList::active(entries).size(), 3);
    // P1 twice under one tag counts once; the resolved P2 gives the label only.
    const auto sizes = ProblemList::cohortSizes(entries);
    ASSERT_EQ(sizes.size(), 2);
    // The three spellings of the tag form one group, labelled with the trimmed spelling of the
    // first entry in the list, even though that entry is resolved and adds nothing to the count.
    EXPECT_EQ(sizes[0], (std::pair<QString, int>{QStringLiteral("diabetes"), 1}));
    EXPECT_EQ(sizes[1], (std::pair<QString, int>{QStringLiteral("Asthma"), 1}));
}

TEST_F(ConditionStore_, SavesTheEntryAsAConditionDocumentAndReadsItThroughEveryAlias)
{
    // No id is given, so the store makes one. The outer spaces and the bare chart number are there
    // to show below what is tidied before writing.
    const auto saved = store.save(std::nullopt, QStringLiteral("  Asthma  "), QStringLiteral(" childhood "),
                                  QStringLiteral("1234"), ConditionStatus::active, QStringLiteral(" Asthma "),
                                  QStringLiteral("Dr Mehta"));
    ASSERT_TRUE(saved);
    const auto row = clinic.db().localDocuments().getDocumentById(saved->id);
    ASSERT_TRUE(row);
    auto text = [&](const char* column) { return row->value(QString::fromLatin1(column)).json().toString(); };
    EXPECT_EQ(text("doc_type"), QStringLiteral("condition"));
    EXPECT_EQ(text("patient_id"), QStringLiteral("P1234"));
    EXPECT_EQ(text("file_name"), QStringLiteral("Asthma"));
    EXPECT_EQ(text("file_path"), QStringLiteral("text_payload"));
    // The search text is the document type, the label, the tag and the tag's normalised form,
    // which is why Asthma appears three times. Without a tag it ends after the label, as the back
    // pain entry shows.
    EXPECT_EQ(text("search_tags"), QStringLiteral("condition Asthma Asthma asthma"));
    const JsonObject stored = parse(text("file_content")).toObject();
    // The list comparison fixes the order of the keys as well as their names.
    EXPECT_EQ(stored.keys(), (QStringList{"id", "patient_id", "label", "tag", "onset", "status", "recorded_at", "recorded_by"}));
    EXPECT_EQ(stored.value(QStringLiteral("onset")).toString(), QStringLiteral("childhood"));
    EXPECT_TRUE(stored.value(QStringLiteral("recorded_at")).toString().endsWith(u'Z'));
    EXPECT_EQ(saved->id, saved->id.toLower());

    const auto plain = store.save(std::nullopt, QStringLiteral("Back pain"), QString(), QStringLiteral("P1234"),
                                  ConditionStatus::active, QString());
    ASSERT_TRUE(plain);
    EXPECT_EQ(clinic.db().localDocuments().getDocumentById(plain->id)->value(QStringLiteral("search_tags")).json().toString(),
              QStringLiteral("condition Back pain"));

    // An entry filed under the bare digits by an older build is read with the others.
    insertRow(QStringLiteral("old-1"), QStringLiteral("1234"), json(QStringLiteral("old-1"), QStringLiteral("1234")),
              QStringLiteral("2025-01-01T00:00:00.000"));
    // Each spelling must find all three rows: the two saved under P1234 and the old one filed
    // under 1234. Matching the column against one spelling alone would lose some of them without
    // any error.
    for (const QString& spelling : {QStringLiteral("P1234"), QStringLiteral("1234"), QStringLiteral(" p1234 ")}) {
        const ConditionReadResult read = store.forPatientResult(spelling);
        EXPECT_EQ(read.completeness, ConditionReadCompleteness::exact);
        EXPECT_EQ(read.total, 3);
        EXPECT_EQ(read.readCount, 3);
        ASSERT_EQ(read.items.size(), 3);
    }

    // Resolving keeps the onset and the recorder and moves it after the active ones.
    ASSERT_TRUE(store.resolve(*saved));
    // There are still three entries, so resolving rewrote the document under its own id and did
    // not add a second one.
    const ConditionReadResult after = store.forPatientResult(QStringLiteral("P1234"));
    ASSERT_EQ(after.items.size(), 3);
    EXPECT_EQ(after.items.last().id, saved->id);
    EXPECT_EQ(after.items.last().status, ConditionStatus::resolved);
    EXPECT_EQ(after.items.last().recordedBy, QStringLiteral("Dr Mehta"));
    EXPECT_EQ(after.items.last().onset, QStringLiteral("childhood"));

    // Refused input writes nothing.
    EXPECT_FALSE(store.save(std::nullopt, QStringLiteral("   "), QString(), QStringLiteral("P1"), ConditionStatus::active, {}));
    EXPECT_FALSE(store.save(std::nullopt, QStringLiteral("A"), QString(), QStringLiteral("  "), ConditionStatus::active, {}));
    // An id that is given but blank is refused; only an absent id asks for a new one.
    EXPECT_FALSE(store.save(QStringLiteral(" "), QStringLiteral("A"), QString(), QStringLiteral("P1"), ConditionStatus::active, {}));
    // The earlier rows belong to P1234 or 1234, so a row counted here could only come from one of
    // the refused calls.
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE patient_id = 'P1'")), 0);
}

TEST_F(ConditionStore_, AnEntryThatDoesNotDecodeMakesTheReadUnreadableButKeepsTheOthers)
{
    ASSERT_TRUE(store.save(std::nullopt, QStringLiteral("Diabetes"), QString(), QStringLiteral("P9"), ConditionStatus::active,
                           QStringLiteral("Diabetes")));
    struct Bad {
        const char* name;
        QString id;
        QString content;
    };
    // Valid JSON is not enough: its id and patient must also agree with the row that holds it. In
    // the last case both ids are " x6", but decoding trims the one in the JSON to "x6", which no
    // longer equals the row's.
    const QList<Bad> bad{
        {"json id differs", QStringLiteral("x1"), json(QStringLiteral("x2"), QStringLiteral("P9"))},
        {"json patient differs", QStringLiteral("x3"), json(QStringLiteral("x3"), QStringLiteral("P8"))},
        {"not json", QStringLiteral("x4"), QStringLiteral("{oops")},
        {"blank content", QStringLiteral("x5"), QStringLiteral("  ")},
        {"row id with spaces", QStringLiteral(" x6"), json(QStringLiteral(" x6"), QStringLiteral("P9"))},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        insertRow(b.id, QStringLiteral("P9"), b.content, QStringLiteral("2025-02-01T00:00:00.000"));
        const ConditionReadResult read = store.forPatientResult(QStringLiteral("P9"));
        EXPECT_EQ(read.completeness, ConditionReadCompleteness::unreadable);
        // The total counts rows and readCount counts decoded entries, so one good and one bad row
        // give 2 and 1. The gap tells a caller that something in the chart could not be shown.
        EXPECT_EQ(read.total, 2);
        EXPECT_EQ(read.readCount, 1);
        EXPECT_EQ(read.items.size(), 1);
        // Removing the bad row returns the patient to one good entry, so the same numbers hold for
        // the next case.
        clinic.db().database()->execute(QStringLiteral("DELETE FROM local_documents WHERE id = ?"), {b.id});
    }
    // The clinic-wide read gives nothing once one row does not decode.
    insertRow(QStringLiteral("x9"), QStringLiteral("P9"), QStringLiteral("{oops"), QStringLiteral("2025-02-01"));
    // Unlike the read for one patient, this one drops the good entry too and leaves the total
    // unset, so its empty list must not be taken for a clinic without conditions.
    const ConditionReadResult all = store.allResult();
    EXPECT_EQ(all.completeness, ConditionReadCompleteness::unreadable);
    EXPECT_TRUE(all.items.isEmpty());
    EXPECT_FALSE(all.total);
}

TEST_F(ConditionStore_, TheClinicWideReadStopsAtTwentyThousand)
{
    // Adds rows for the half-open range from..to, so a second call can carry on where the first
    // stopped without repeating an id. For i = 42 the id is c000042 and the patient P42.
    auto fill = [&](int from, int to) {
        auto db = clinic.db().database();
        // One transaction around the loop spares a separate commit for each of the 20,000 inserts.
        db->execute(QStringLiteral("BEGIN"));
        for (int i = from; i < to; ++i) {
            const QString id = QStringLiteral("c%1").arg(i, 6, 10, QLatin1Char('0'));
            const QString patient = QStringLiteral("P%1").arg(i % 500);
            insertRow(id, patient, json(id, patient), QStringLiteral("2025-01-01T00:00:00.000"));
        }
        db->execute(QStringLiteral("COMMIT"));
    };
    fill(0, ConditionStore::kClinicCap);
    // A clinic with exactly as many entries as the cap is still a complete read; reaching the
    // limit does not by itself make the result capped.
    ConditionReadResult exact = store.allResult();
    EXPECT_EQ(exact.completeness, ConditionReadCompleteness::exact);
    EXPECT_EQ(exact.total, 20000);
    EXPECT_EQ(exact.items.size(), 20000);
    // One more row, c020000, passes the cap. The read then returns 20,000 entries and leaves the
    // total unset, because the number returned is no longer the number stored.
    fill(ConditionStore::kClinicCap, ConditionStore::kClinicCap + 1);
    ConditionReadResult capped = store.allResult();
    EXPECT_TRUE(capped.isCapped());
    EXPECT_FALSE(capped.total);
    EXPECT_EQ(capped.readCount, 20000);
    EXPECT_EQ(capped.items.size(), 20000);
}

TEST_F(ConditionStore_, OnePatientsListPastTheCapIsCappedAndUsesTheFirstEntries)
{
    // The second argument lowers the cap for one patient's list to 3, so four rows are enough to
    // pass it. This store works on the same database as the fixture's own.
    const ConditionStore small = ConditionStore::forLocalDb(clinic.db(), 3);
    for (int i = 0; i < 3; ++i)
        insertRow(QStringLiteral("c%1").arg(i), QStringLiteral("P5"), json(QStringLiteral("c%1").arg(i), QStringLiteral("P5")),
                  QStringLiteral("2025-01-0%1T00:00:00.000").arg(i + 1));
    EXPECT_EQ(small.forPatientResult(QStringLiteral("P5")).completeness, ConditionReadCompleteness::exact);
    // The fourth row has the latest created_at and the highest id, and it is the one left out
    // below.
    insertRow(QStringLiteral("c3"), QStringLiteral("P5"), json(QStringLiteral("c3"), QStringLiteral("P5")),
              QStringLiteral("2025-01-09T00:00:00.000"));
    const ConditionReadResult read = small.forPatientResult(QStringLiteral("P5"));
    EXPECT_TRUE(read.isCapped());
    EXPECT_FALSE(read.total);
    EXPECT_EQ(read.readCount, 3);
    QStringList ids;
    for (const PatientCondition& c : read.items)
        ids << c.id;
    // All entries share one recorded time, so the test sorts the ids and checks only which entries
    // were kept, not their order.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"c0", "c1", "c2"}));
}

TEST_F(ConditionStore_, SavingTheTagListKeepsTheFirstSpellingAndAnEmptyListBringsBackTheShippedOne)
{
    // "asthma " repeats the first tag once case and outer spaces are ignored, and the null string
    // is blank, so two of the four tags are stored.
    store.saveTags({QStringLiteral("Asthma"), QStringLiteral("asthma "), QStringLiteral("Chronic  kidney"), QString()});
    EXPECT_EQ(clinic.db().getSetting(ConditionTags::kSettingKey), QStringLiteral("[\"Asthma\",\"Chronic  kidney\"]"));
    EXPECT_EQ(store.tags(), (QStringList{QStringLiteral("Asthma"), QStringLiteral("Chronic  kidney")}));
    store.saveTags({});
    // Saving an empty list stores an empty array and does not remove the setting. The shipped tags
    // come back on reading, by the same fallback that an absent setting takes.
    EXPECT_EQ(clinic.db().getSetting(ConditionTags::kSettingKey), QStringLiteral("[]"));
    EXPECT_EQ(store.tags(), ConditionTags::shipped());
}

}  // namespace
