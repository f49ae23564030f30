// The drug catalogue over a real plain SQLite file on the shared database worker: the schema
// and its installs on every open, the search paths, custom names, and the import with its
// chunks, re-imports and failures.

#include "runtime/debug_log.h"
#include "services/prescriptions/drug_catalogue_import.h"
#include "services/prescriptions/drug_composition.h"
#include "services/prescriptions/drug_database_service.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "utils/value_text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Puts the names into one string so that a single comparison checks content, order and count
// together.
QString names(const QList<JsonObject>& rows)
{
    QStringList out;
    for (const JsonObject& row : rows)
        out << ValueText::of(row.value(QStringLiteral("name")));
    return out.join(u'|');
}

// 'n' JSON lines of synthetic medicines; every seventh has a two-ingredient composition.
QString syntheticLines(int n, const QString& suffix = {})
{
    QString text;
    text.reserve(n * 120);
    for (int i = 0; i < n; ++i) {
        const QString composition = i % 7 == 0 ? QStringLiteral("Amoxycillin + Clavulanic Acid (%1mg+125mg)").arg(250 + i % 500)
                                               : QStringLiteral("Molecule%1 (%2mg)").arg(i % 997).arg(10 + i % 90);
        text += QStringLiteral("{\"name\":\"Medicine %1%2\",\"composition\":\"%3\",\"type\":\"Tablet\","
                               "\"manufacturer\":\"Maker %4\",\"source\":\"synthetic\",\"licence\":\"test\"}\n")
                    .arg(i)
                    .arg(suffix, composition)
                    .arg(i % 31);
    }
    return text;
}

// Gives each test its own folder, factory and service. Nothing is opened in SetUp, so a test can
// still watch the first open or put an older file in place beforehand.
class DrugCatalogue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        service = std::make_unique<DrugDatabaseService>(
            DrugDatabaseService::Dependencies{[this] { return dir.path(); }, [this] { return factory; }});
    }
    void TearDown() override
    {
        // The service is null when the assertion in SetUp failed. The flag keeps TearDown from
        // asking for the database, and so opening it, in a test that never called db().
        if (service && opened)
            service->db()->close();
    }
    // Tests call this again after a close instead of keeping the reference, so they get the handle
    // that the service has open by then.
    Database& db()
    {
        opened = true;
        return *service->db();
    }
    // The catalogue's place inside the folder; tests use it to see whether the file exists and to
    // plant an older one.
    QString path() const { return QDir(dir.path()).filePath(QStringLiteral("indian_drugs.db")); }
    qint64 scalar(const QString& sql) { return db().queryValue(sql).toInteger(); }

    QTemporaryDir dir;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    // Declared after the folder and the factory, so it is destroyed before them; its callbacks
    // reach both through the fixture.
    std::unique_ptr<DrugDatabaseService> service;
    bool opened = false;
};

TEST_F(DrugCatalogue, OpensLazilyWithTheWholeSchemaAndReinstallsWhatIsMissing)
{
    EXPECT_TRUE(service->searchDrugs(QStringLiteral("   ")).isEmpty());
    // Must come before any call to db() or catalogueCount(), since either would create the file.
    EXPECT_FALSE(QFile::exists(path())) << "a blank query must not open the catalogue";
    EXPECT_EQ(service->catalogueCount(), 0);
    EXPECT_TRUE(QFile::exists(path()));
    EXPECT_EQ(db().userVersion(), 2);
    EXPECT_TRUE(DrugCatalogueImport::isIndexed(db()));
    for (const char* trigger : {"drugs_fts_ai", "drugs_fts_ad", "drugs_fts_au"})
        EXPECT_TRUE(db().objectExists(QStringLiteral("trigger"), QString::fromLatin1(trigger))) << trigger;
    EXPECT_TRUE(db().tableExists(QStringLiteral("drug_ingredients")));
    EXPECT_TRUE(db().objectExists(QStringLiteral("index"), QStringLiteral("idx_drug_ingredient_key")));
    QStringList columns;
    for (const SqlColumnInfo& c : db().tableInfo(QStringLiteral("drugs")))
        columns << c.name;
    EXPECT_EQ(columns.join(u','), QStringLiteral("id,name,composition,type,manufacturer,source,licence"));
    // SQLite runs delete triggers for rows removed by a REPLACE conflict only while this setting
    // is on. It belongs to the connection and not to the file, so it has to be set on every open.
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA recursive_triggers")), 1);

    // A later open puts back a dropped trigger and the ingredient table.
    db().execute(QStringLiteral("DROP TRIGGER drugs_fts_ad"));
    // The file still says version 2 after both drops, so the repair can't depend on the version
    // number alone.
    db().execute(QStringLiteral("DROP TABLE drug_ingredients"));
    db().close();
    EXPECT_EQ(service->catalogueCount(), 0);
    EXPECT_TRUE(db().objectExists(QStringLiteral("trigger"), QStringLiteral("drugs_fts_ad")));
    EXPECT_TRUE(db().tableExists(QStringLiteral("drug_ingredients")));
}

TEST_F(DrugCatalogue, AVersionOneFileGetsItsIndexRebuiltFromTheRows)
{
    {
        DatabaseOpenOptions plain;
        auto old = factory->open(path(), std::move(plain));
        // The older table has no source or licence column and no index beside it.
        old->execute(QStringLiteral("CREATE TABLE drugs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                                    "composition TEXT, type TEXT, manufacturer TEXT)"));
        old->execute(QStringLiteral("INSERT INTO drugs (name, composition) VALUES ('Crocin', 'Paracetamol (500mg)')"));
        old->setUserVersion(1);
        // Closed before the service opens the same path, so the two handles never overlap.
        old->close();
    }
    // The word occurs only in the composition of a row inserted before there was an index, so a
    // hit shows that the index was filled from existing rows.
    EXPECT_EQ(names(service->searchDrugs(QStringLiteral("paracetamol"))), QStringLiteral("Crocin"));
    EXPECT_EQ(db().userVersion(), 2);
}

// Follows one small catalogue through both kinds of search: the index for longer queries and LIKE
// for one or two characters.
TEST_F(DrugCatalogue, SearchPaths)
{
    const auto report = service->importCatalogue(QStringLiteral(
        "[{\"name\":\"Dolo 650\",\"composition\":\"Paracetamol (650mg)\",\"type\":\"Tablet\"},"
        "{\"name\":\"Paracip\",\"composition\":\"Paracetamol (500mg)\"},"
        "{\"name\":\"paracip \"},"  // differs only by case and a space: shown once
        "{\"name\":\"PARACIP\"},"
        "{\"name\":\"Augmentin\",\"composition\":\"Amoxycillin + Clavulanic Acid (500mg+125mg)\"},"
        "{\"name\":\"Zi_nc 50%\",\"composition\":\"Zinc (20mg)\"},"
        "{\"name\":\"  \"}]"));
    ASSERT_TRUE(report.ok()) << report.failure->toStdString();
    // Seven objects are given; the one with a blank name is skipped.
    EXPECT_EQ(report.imported, 6);
    // "paracip " was trimmed to "paracip": three spellings stay as rows, one shows.
    EXPECT_EQ(service->catalogueCount(), 6);

    // 3+ characters: the trigram index, in name or composition, ASCII case ignored.
    const QList<JsonObject> parac = service->searchDrugs(QStringLiteral("parac"));
    // Four rows match, but the three spellings of Paracip fold into one.
    EXPECT_EQ(parac.size(), 2);
    EXPECT_TRUE(names(parac).contains(QStringLiteral("Dolo 650")));
    // The indexed search returns these five columns; the short search further down returns licence
    // as well.
    EXPECT_EQ(parac.first().keys(), (QStringList{"id", "name", "composition", "type", "manufacturer"}));
    // Every piece must match; quotes are removed; pieces under 3 characters are dropped.
    EXPECT_EQ(names(service->searchDrugs(QStringLiteral("para \"650\""))), QStringLiteral("Dolo 650"));
    // The whole query is long enough for the index, but both pieces are under 3 characters, so
    // nothing is left to look for.
    EXPECT_TRUE(service->searchDrugs(QStringLiteral("pa ra")).isEmpty());
    EXPECT_TRUE(service->searchDrugs(QStringLiteral("xyzzy")).isEmpty());
    // 1-2 characters: LIKE over every column, wildcards as typed, by name.
    const QList<JsonObject> short2 = service->searchDrugs(QStringLiteral("AM"));
    // "am" is found in the compositions (Amoxycillin, Paracetamol) and not in these names. The two
    // other Paracip spellings have no composition and don't match.
    EXPECT_EQ(names(short2), QStringLiteral("Augmentin|Dolo 650|Paracip"));
    EXPECT_TRUE(short2.first().contains(QStringLiteral("licence")));
    // The underscore stands for any one character, so the "in" of Augmentin matches as well as the
    // literal "_n".
    EXPECT_EQ(names(service->searchDrugs(QStringLiteral("_n"))), QStringLiteral("Augmentin|Zi_nc 50%"));
    // All six rows match; three separators mean four distinct names.
    EXPECT_EQ(names(service->searchDrugs(QStringLiteral("%"))).count(u'|'), 3);

    // A handle closed meanwhile is opened again by the next search.
    db().close();
    EXPECT_EQ(names(service->searchDrugs(QStringLiteral("Dolo"))), QStringLiteral("Dolo 650"));

    // The best bm25 rank comes first: more occurrences in a shorter text.
    ASSERT_TRUE(service->importCatalogue(QStringLiteral(
                                             "{\"name\":\"Ferrous tablet with folic acid and vitamins\",\"composition\":\"Ferrous (100mg)\"}\n"
                                             "{\"name\":\"Ferrous\",\"composition\":\"Ferrous (50mg) + Ferrous (25mg)\"}\n"))
                    .ok());
    EXPECT_EQ(names(service->searchDrugs(QStringLiteral("ferrous"))),
              QStringLiteral("Ferrous|Ferrous tablet with folic acid and vitamins"));
}

// Rows from the second list come before those of the first, and folding ignores case and extra
// spaces.
TEST_F(DrugCatalogue, MergeKeepsTheFirstOfEachFoldedNameAndStopsAtFifty)
{
    QList<JsonObject> catalogue;
    for (int i = 0; i < 60; ++i)
        catalogue << JsonObject{{"name", QStringLiteral("Drug %1").arg(i)}};
    catalogue.insert(1, JsonObject{{"name", QStringLiteral("  drug   0 ")}});
    catalogue.insert(2, JsonObject{{"name", QStringLiteral(" ")}});
    // With the two inserts above, three entries that must not appear: a second spelling of "Drug
    // 0", a blank name and no name at all.
    catalogue.insert(3, JsonObject{{"id", 4}});
    const QList<JsonObject> merged = DrugDatabaseService::mergeDrugMatches({JsonObject{{"name", "Built in"}}}, catalogue);
    // Sixty usable catalogue names fill the limit on their own, so "Built in" is cut off.
    EXPECT_EQ(merged.size(), 50);
    EXPECT_EQ(ValueText::of(merged.at(0).value(QStringLiteral("name"))), QStringLiteral("Drug 0"));
    EXPECT_EQ(ValueText::of(merged.at(1).value(QStringLiteral("name"))), QStringLiteral("Drug 1"));
    // Folding serves only the comparison: the surviving row keeps its name as written, trailing
    // space included.
    EXPECT_EQ(names(DrugDatabaseService::mergeDrugMatches({JsonObject{{"name", "b"}}}, {JsonObject{{"name", "B "}}})),
              QStringLiteral("B "));
}

// The name is trimmed before it is compared, but case counts: four calls leave two rows, "Syrup Z"
// and "syrup z".
TEST_F(DrugCatalogue, CustomNamesAreAddedOnceByExactName)
{
    service->addCustomDrug(QStringLiteral("  Syrup Z  "));
    service->addCustomDrug(QStringLiteral("Syrup Z"));
    service->addCustomDrug(QStringLiteral("syrup z"));
    service->addCustomDrug(QStringLiteral("   "));
    EXPECT_EQ(service->catalogueCount(), 2);
    const auto rows = db().query(QStringLiteral("SELECT name, composition, type, manufacturer, source FROM drugs ORDER BY id"));
    EXPECT_EQ(rows.first().at(0).toText(), QStringLiteral("Syrup Z"));
    EXPECT_EQ(rows.first().at(1).toText(), QStringLiteral("Custom"));
    EXPECT_EQ(rows.first().at(2).toText(), QString());
    EXPECT_EQ(rows.first().at(3).toText(), QStringLiteral("Custom"));
    EXPECT_EQ(rows.first().at(4).toText(), QString());
    // "Custom" in the composition column is a marker, so it must not be split into an ingredient.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM drug_ingredients")), 0);
}

TEST_F(DrugCatalogue, ParseReadsArraysAndJsonLines)
{
    // Covers a byte order mark, all three line endings, blank lines, broken JSON and a line that
    // is valid JSON but no object. Only the two objects survive.
    const QString lines = QStringLiteral("\uFEFF{\"name\":\"A\",\"manufacturer\":1234}\r\n\n   \nnot json\n[1]\r{\"name\":\"B\"}");
    const QList<JsonObject> read = DrugCatalogueImport::parse(lines);
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(ValueText::of(read.at(1).value(QStringLiteral("name"))), QStringLiteral("B"));
    // The first character that is neither space nor byte order mark decides the format; in an
    // array, elements that aren't objects are dropped.
    EXPECT_EQ(DrugCatalogueImport::parse(QStringLiteral(" \uFEFF [ {\"name\":\"A\"}, 3, \"x\" ] ")).size(), 1);
    // An array cut short throws, unlike a bad line in the line format, which is skipped.
    // importCatalogue turns the exception into the failure text checked below.
    EXPECT_THROW(DrugCatalogueImport::parse(QStringLiteral("\uFEFF[{\"name\":")), std::exception);
    const auto unreadable = service->importCatalogue(QStringLiteral("[{\"name\":"));
    EXPECT_EQ(unreadable.imported, 0);
    EXPECT_EQ(unreadable.failure, QStringLiteral("That file could not be read as a drug catalogue."));
    EXPECT_EQ(service->catalogueCount(), 0);
    const auto empty = service->importCatalogue(QStringLiteral("[1, 2]"));
    // A readable file without any medicine is a success with a count of zero, not a failure.
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.imported, 0);

    ASSERT_TRUE(service->importCatalogue(lines).ok());
    // A number in the file is stored as its text.
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT manufacturer FROM drugs WHERE name = 'A'")).toText(),
              QStringLiteral("1234"));
}

// Chunks are cut by entries given, before blank names are dropped. The blank one at index 5 takes
// a place in the first 2000, which therefore commits 1999 rows; the two left over bring the
// running total to 2001.
TEST_F(DrugCatalogue, ChunksOfTwoThousandEachCommittedOnItsOwn)
{
    QList<JsonObject> medicines;
    for (int i = 0; i < 2001; ++i)
        medicines << JsonObject{{"name", QStringLiteral("M%1").arg(i)}, {"composition", "Paracetamol (500mg)"}};
    medicines.insert(5, JsonObject{{"name", "   "}});
    QList<int> chunks;
    // The callback receives the total committed so far, not the size of the chunk.
    const auto report = DrugCatalogueImport::import(db(), medicines, [&](int committed) { chunks << committed; });
    EXPECT_EQ(report.imported, 2001);
    EXPECT_EQ(chunks, (QList<int>{1999, 2001}));
}

TEST_F(DrugCatalogue, AFailedImportSaysWhatWasCommittedBeforeIt)
{
    QList<JsonObject> medicines;
    // Chunks of 2000, 2000 and 500: M4100 falls in the third, after M4000 to M4099 have already
    // been inserted, and those must be undone with it.
    for (int i = 0; i < 4500; ++i)
        medicines << JsonObject{{"name", QStringLiteral("M%1").arg(i)}};
    // The third chunk meets a refusal: its rows roll back, the first two stay.
    db().execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON drugs WHEN new.name = 'M4100' "
                                "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
    QStringList logged;
    // The sink refers to a local list, so it has to be removed before the test ends; the enabled
    // flag is put back too, since both outlive this test.
    DebugLog::setSink([&](const QString& line) { logged << line; });
    const bool wasEnabled = DebugLog::isEnabled();
    DebugLog::setEnabled(true);
    const auto report = DrugCatalogueImport::import(db(), medicines);
    DebugLog::setEnabled(wasEnabled);
    DebugLog::setSink({});
    EXPECT_EQ(report.imported, 4000);
    // The trigger's message reaches the report unchanged.
    EXPECT_EQ(report.failure, QStringLiteral("refused by test"));
    EXPECT_EQ(service->catalogueCount(), 4000);
    EXPECT_TRUE(logged.join(u'\n').contains(QStringLiteral("[DrugCatalogue] import failed: refused by test")));
}

TEST_F(DrugCatalogue, AFileOverTheLimitIsRefusedUnread)
{
    const QString big = dir.filePath(QStringLiteral("big.jsonl"));
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(DrugDatabaseService::maxFileBytes + 1));  // sparse
    file.close();
    const auto report = service->importCatalogueFile(big);
    EXPECT_EQ(report.failure, DrugDatabaseService::unreadableMessage());
    // A missing file gives the same message as one that is too large.
    EXPECT_EQ(service->importCatalogueFile(dir.filePath(QStringLiteral("missing.json"))).failure,
              DrugDatabaseService::unreadableMessage());
}

TEST_F(DrugCatalogue, HundredThousandLinesImportedTwiceStayConsistent)
{
    const QString text = syntheticLines(100000);
    const auto first = service->importCatalogue(text);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.imported, 100000);
    // Kept to tell the rows of the two imports apart, since the names are identical.
    const qint64 firstMax = scalar(QStringLiteral("SELECT max(id) FROM drugs"));
    const auto second = service->importCatalogue(text);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.imported, 100000);

    EXPECT_NO_THROW(db().execute(QStringLiteral("INSERT INTO drugs_fts(drugs_fts) VALUES('integrity-check')")));
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM drugs")), 100000);
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(DISTINCT name) FROM drugs")), 100000);
    // The lowest id lying just above the first import's highest shows that every earlier row was
    // replaced, not updated in place.
    EXPECT_EQ(scalar(QStringLiteral("SELECT min(id) FROM drugs")), firstMax + 1) << "a re-import gives new row ids";
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM drug_ingredients WHERE drug_id <= %1").arg(firstMax)), 0);
    // One row for each medicine plus a second for every seventh, counted from zero and rounded up:
    // 100000 + 14286.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM drug_ingredients")), 100000 + (100000 + 6) / 7);
    // The index answers for the new rows only, one hit per row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM drugs_fts WHERE drugs_fts MATCH '\"Medicine 4242\"'")), 11);

    // Every stored ingredient row is what the composition parser makes of its medicine.
    const auto rows = db().query(QStringLiteral(
        "SELECT d.composition, i.ordinal, i.ingredient, i.ingredient_key, i.strength, i.unit, i.confident FROM "
        "drug_ingredients i JOIN drugs d ON d.id = i.drug_id ORDER BY i.drug_id, i.ordinal"));
    // Counted and checked once at the end, so a parser change gives one failure instead of one for
    // each of the 114286 rows.
    int mismatches = 0;
    for (const SqlRow& row : rows) {
        const DrugComposition parsed = DrugComposition::parse(row.at(0).toText());
        const int ordinal = int(row.at(1).toInteger());
        // Ordinals start at zero and index the parsed list. One past its end yields an empty
        // ingredient, which then differs from the stored name and is counted.
        const DrugIngredient& expected = parsed.ingredients.value(ordinal);
        // The key column holds the ingredient's name in lower case, so it is derived here from the
        // same parse.
        if (expected.name != row.at(2).toText() || expected.name.toLower() != row.at(3).toText() ||
            expected.strength != row.at(4).toText() || expected.unit != row.at(5).toText() ||
            (parsed.confident ? 1 : 0) != row.at(6).toInteger())
            ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
