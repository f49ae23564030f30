/*
 * Checks how floor rows are read and how live floors are merged into a restored database. Rows are
 * maps from column to value, made from one good row with a few columns changed. The reading test
 * hands them straight to the readers; the merge tests store one as the restored side, pass the
 * other as the live side and read the table back. A refusal is recognised by the code of its
 * FormatError, and an empty code stands for success. The cases of a test share one database, so
 * the table must be emptied before the next pair.
 */
#include "services/backup/clinic_restore_authority_floors.h"

#include "runtime/format_error.h"
#include "services/local_db/local_db_test_support.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

// The admission authority floors a restore carries over: strict and tolerant reading of a row,
// the merge's choice for each pair of live and restored floors, and over random pairs the rule
// that a merged floor never stands below either side.
namespace {

using Floors = ClinicRestoreAuthorityFloors;
constexpr qint64 kT0 = 1'800'000'000'000;
const QString kDigestA(64, u'a');
const QString kDigestB(64, u'b');

// The row the cases start from. Its times stand in the order issued at, server time, observed at,
// valid until (offsets 0, 10, 20 and 60,000 ms) and both epoch columns are above zero, so it
// reads; a case that changes one column therefore fails because of that column.
Floors::Row validRow()
{
    return Floors::Row{
        {QStringLiteral("tenant_namespace"), SqlValue(QStringLiteral("tenant-1"))},
        {QStringLiteral("license_id"), SqlValue(QStringLiteral("lic-1"))},
        {QStringLiteral("authority_certificate_id"), SqlValue(QStringLiteral("registry.lic-1"))},
        {QStringLiteral("server_revision"), SqlValue(qint64(5))},
        {QStringLiteral("issued_at_utc_ms"), SqlValue(kT0)},
        {QStringLiteral("server_time_utc_ms"), SqlValue(kT0 + 10)},
        {QStringLiteral("valid_until_utc_ms"), SqlValue(kT0 + 60'000)},
        {QStringLiteral("key_epoch_floor"), SqlValue(qint64(3))},
        {QStringLiteral("authorization_revision"), SqlValue(qint64(4))},
        {QStringLiteral("roster_digest"), SqlValue(kDigestA)},
        {QStringLiteral("observed_at_utc_ms"), SqlValue(kT0 + 20)},
        {QStringLiteral("terminal_stale"), SqlValue(qint64(0))},
    };
}

// Works on its own copy, so a row such as the newer one below can be changed again for another
// case. Inserting under a column that is already there replaces its value; a misspelt name would
// add a thirteenth entry and leave the intended column as it was.
Floors::Row with(Floors::Row row, std::initializer_list<std::pair<const char*, SqlValue>> changes)
{
    for (const auto& [column, value] : changes)
        row.insert(QString::fromLatin1(column), value);
    return row;
}

// Turns only a FormatError into a code. Exceptions of other types pass through and fail the test
// instead of counting as a refusal.
template <class F>
QString codeOf(F&& f)
{
    try {
        f();
    } catch (const FormatError& e) {
        return e.code();
    }
    return QString();
}

// A restored database whose floor table has no rule of its own, so that any stored row can be
// set up; the merge installs the table's triggers when it writes.
class AuthorityFloorMerge : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.path() + QStringLiteral("/restored.db"), local_db_test::plainOptions());
        // Thousands of small transactions: nothing here needs them on disk.
        db->queryValue(QStringLiteral("PRAGMA journal_mode = MEMORY"));
        db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
        // Beyond NOT NULL and the key this table checks nothing, so a terminal_stale of 3 can be
        // stored for the merge to refuse. The three-column key makes a live lic-1 meet the
        // restored lic-1 while lic-2 stands beside it.
        db->execute(QStringLiteral(
            "CREATE TABLE sync_admission_authority_floor (tenant_namespace TEXT NOT NULL, license_id TEXT NOT NULL, "
            "authority_certificate_id TEXT NOT NULL, server_revision INTEGER NOT NULL, issued_at_utc_ms INTEGER NOT "
            "NULL, server_time_utc_ms INTEGER NOT NULL, valid_until_utc_ms INTEGER NOT NULL, key_epoch_floor INTEGER "
            "NOT NULL, authorization_revision INTEGER NOT NULL, roster_digest TEXT NOT NULL, observed_at_utc_ms "
            "INTEGER NOT NULL, terminal_stale INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tenant_namespace, license_id, "
            "authority_certificate_id))"));
    }
    void TearDown() override { db->close(); }

    void store(const Floors::Row& row)
    {
        // One pass fills both lists, so the n-th question mark is bound to the n-th column in
        // whatever order the map yields them.
        QStringList columns;
        QList<SqlValue> values;
        for (auto it = row.cbegin(); it != row.cend(); ++it) {
            columns.append(it.key());
            values.append(it.value());
        }
        db->execute(QStringLiteral("DELETE FROM sync_admission_authority_floor"));
        // A merge in an earlier case may have left this trigger behind, and it would then judge
        // the row being set up here. Without the drop, a row that the merge itself is meant to
        // refuse might not get into the table.
        db->execute(QStringLiteral("DROP TRIGGER IF EXISTS sync_admission_authority_floor_validate_insert"));
        db->execute(QStringLiteral("INSERT INTO sync_admission_authority_floor (%1) VALUES (%2)")
                        .arg(columns.join(u','), QStringList(columns.size(), QStringLiteral("?")).join(u',')),
                    values);
    }
    QList<Floors::Floor> stored() { return Floors::snapshot(*db); }
    // Gives the columns as stored, with no floor reader in between: rows that do not read can
    // still be compared, and a zero epoch column shows as 0 where the tolerant reader would give
    // 1. The fixed order lets two results be compared by index.
    QList<SqlRow> rawRows()
    {
        return db->query(QStringLiteral("SELECT * FROM sync_admission_authority_floor ORDER BY license_id"));
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

}  // namespace

TEST(AuthorityFloorReading, RowsAreReadStrictlyAndTheImmediatelyPriorShapeTolerantly)
{
    struct Case {
        const char* name;
        Floors::Row row;
        const char* code;  // empty: reads
        qint64 keyEpoch = 0;
        qint64 authorization = 0;
    };
    // The tolerance covers only a row with both epoch columns at zero, which reads as 1 and 1; one
    // zero alone is refused, and so is a bad digest beside two zeros. The window counts from
    // issued at: valid until at kT0 + 300,001 is one ms over, though only 299,991 ms after the
    // server time. A valid until of 2^53 overruns the window as well, yet the code expected names
    // the column, so its range is judged before the times are compared. Issued at as text holds
    // the right digits and is still refused, not converted.
    const Case cases[] = {
        {"valid", validRow(), "", 3, 4},
        {"migrated before the epoch columns", with(validRow(), {{"key_epoch_floor", qint64(0)}, {"authorization_revision", qint64(0)}}), "", 1, 1},
        {"only the epoch column zero", with(validRow(), {{"key_epoch_floor", qint64(0)}, {"authorization_revision", qint64(2)}}),
         "authority_floor_key_epoch_floor"},
        {"zero columns over a bad digest", with(validRow(), {{"key_epoch_floor", qint64(0)}, {"authorization_revision", qint64(0)}, {"roster_digest", SqlValue(QString(64, u'A'))}}),
         "authority_floor_roster_digest"},
        {"window of five minutes", with(validRow(), {{"valid_until_utc_ms", kT0 + 300'000}}), "", 3, 4},
        {"window one ms too long", with(validRow(), {{"valid_until_utc_ms", kT0 + 300'001}}), "authority_floor_timestamp"},
        {"server time after valid until", with(validRow(), {{"server_time_utc_ms", kT0 + 70'000}}), "authority_floor_timestamp"},
        {"issued at as text", with(validRow(), {{"issued_at_utc_ms", SqlValue(QStringLiteral("1800000000000"))}}),
         "authority_floor_issued_at_utc_ms"},
        {"valid until beyond 2^53 - 1", with(validRow(), {{"valid_until_utc_ms", qint64(9007199254740992)}}),
         "authority_floor_valid_until_utc_ms"},
        {"terminal stale 2", with(validRow(), {{"terminal_stale", qint64(2)}}), "authority_floor_terminal_stale"},
        {"padded tenant", with(validRow(), {{"tenant_namespace", SqlValue(QStringLiteral(" tenant-1"))}}),
         "authority_floor_tenant_namespace"},
        {"licence of 129 characters", with(validRow(), {{"license_id", SqlValue(QString(129, u'l'))}}), "authority_floor_license_id"},
        {"empty certificate", with(validRow(), {{"authority_certificate_id", SqlValue(QString())}}),
         "authority_floor_authority_certificate_id"},
        {"server revision 0", with(validRow(), {{"server_revision", qint64(0)}}), "authority_floor_server_revision"},
        {"observed at missing", with(validRow(), {{"observed_at_utc_ms", SqlValue()}}), "authority_floor_observed_at_utc_ms"},
    };
    for (const Case& c : cases) {
        QString code;
        Floors::Floor floor;
        try {
            floor = Floors::fromCurrentOrImmediatelyPriorRow(c.row);
        } catch (const FormatError& e) {
            code = e.code();
        }
        // Success leaves a null string and the table holds an empty one; QString compares the two
        // as equal, so one check serves both outcomes.
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.name;
        if (code.isEmpty()) {
            EXPECT_EQ(floor.value.keyEpochFloor, c.keyEpoch) << c.name;
            EXPECT_EQ(floor.value.authorizationRevision, c.authorization) << c.name;
        }
    }
    // The strict reading alone refuses the migrated shape.
    EXPECT_EQ(codeOf([] { (void)Floors::fromRow(with(validRow(), {{"key_epoch_floor", qint64(0)}, {"authorization_revision", qint64(0)}})); }),
              QStringLiteral("authority_floor_key_epoch_floor"));
}

TEST_F(AuthorityFloorMerge, EachPairEndsWithTheNewerFloorOrItsCode)
{
    struct Case {
        const char* name;
        std::optional<Floors::Row> restored;
        Floors::Row live;
        const char* code;
        std::optional<Floors::Row> expected;  // the stored row afterwards (when no code)
    };
    const Floors::Row live = validRow();
    const Floors::Row newer = with(validRow(), {{"server_revision", qint64(6)}, {"observed_at_utc_ms", kT0 + 30}});
    const Floors::Row stale = with(validRow(), {{"terminal_stale", qint64(1)}});
    // At equal values the stale mark survives from either side, but a strictly newer floor
    // replaces a stale one without taking the mark over. Equal revisions must carry equal values:
    // epoch 2 against the live 3 at revision 5 is equivocation, even though the live side is also
    // observed later. Revision 7 observed at 100 against revision 6 observed at 200 has no newer
    // side and is refused. A prior-shape row that wins stays as stored, zeros included, while one
    // that is equal once read ends up holding 1 and 1.
    const Case cases[] = {
        {"nothing restored", std::nullopt, live, "", live},
        {"equal, restored terminally stale", stale, live, "", stale},
        {"equal, live terminally stale", live, stale, "", stale},
        {"live strictly newer than a stale restored floor", stale, newer, "", newer},
        {"restored strictly newer", newer, live, "", newer},
        {"restored of the immediately prior shape, equal once read",
         with(validRow(), {{"key_epoch_floor", qint64(0)}, {"authorization_revision", qint64(0)}}),
         with(validRow(), {{"key_epoch_floor", qint64(1)}, {"authorization_revision", qint64(1)}}), "",
         with(validRow(), {{"key_epoch_floor", qint64(1)}, {"authorization_revision", qint64(1)}})},
        {"restored of the immediately prior shape and newer",
         with(newer, {{"key_epoch_floor", qint64(0)}, {"authorization_revision", qint64(0)}}),
         with(validRow(), {{"key_epoch_floor", qint64(1)}, {"authorization_revision", qint64(1)}}), "",
         with(newer, {{"key_epoch_floor", qint64(0)}, {"authorization_revision", qint64(0)}})},
        {"same revision, other digest", with(validRow(), {{"roster_digest", SqlValue(kDigestB)}}), live,
         "authority_floor_equivocation", std::nullopt},
        {"same revision, other key epoch", with(validRow(), {{"key_epoch_floor", qint64(2)}, {"observed_at_utc_ms", kT0 + 5}}),
         live, "authority_floor_equivocation", std::nullopt},
        {"live revision 7 seen earlier than restored revision 6",
         with(validRow(), {{"server_revision", qint64(6)}, {"observed_at_utc_ms", qint64(200)}}),
         with(validRow(), {{"server_revision", qint64(7)}, {"observed_at_utc_ms", qint64(100)}}),
         "authority_floor_incomparable", std::nullopt},
        {"restored row that does not read", with(validRow(), {{"terminal_stale", qint64(3)}}), live,
         "authority_floor_terminal_stale", std::nullopt},
    };
    for (const Case& c : cases) {
        db->execute(QStringLiteral("DELETE FROM sync_admission_authority_floor"));
        if (c.restored)
            store(*c.restored);
        const QList<SqlRow> before = rawRows();
        const QString code = codeOf([&] { Floors::merge(*db, {Floors::fromCurrentOrImmediatelyPriorRow(c.live)}); });
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.name;
        const QList<SqlRow> after = rawRows();
        if (!code.isEmpty()) {
            ASSERT_EQ(after.size(), before.size()) << c.name;
            for (qsizetype i = 0; i < after.size(); ++i)
                EXPECT_EQ(after[i].values(), before[i].values()) << c.name;  // the transaction went back
            continue;
        }
        ASSERT_EQ(after.size(), 1) << c.name;
        // Goes through all twelve columns, so a result that mixed values of the two sides would
        // show, as would a kept row whose zeros had been rewritten.
        for (auto it = c.expected->cbegin(); it != c.expected->cend(); ++it)
            EXPECT_EQ(after[0].value(it.key()), it.value()) << c.name << " " << it.key().toStdString();
    }
}

TEST_F(AuthorityFloorMerge, NoLiveFloorsLeaveTheRestoredTableAsStored)
{
    // This digest would not pass the floor reading. The merge has to return without an error and
    // without touching the row, so an empty live list must not lead to the stored rows being
    // judged.
    store(with(validRow(), {{"roster_digest", SqlValue(QStringLiteral("not a digest"))}}));
    Floors::merge(*db, {});
    const QList<SqlRow> rows = rawRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value(QStringLiteral("roster_digest")).toText(), QStringLiteral("not a digest"));
}

TEST_F(AuthorityFloorMerge, OverRandomPairsTheResultDominatesBothSidesOrTheMergeFails)
{
    std::mt19937_64 random(61);
    const auto pick = [&](qint64 lo, qint64 hi) { return std::uniform_int_distribution<qint64>(lo, hi)(random); };
    // Every row drawn here reads: server time is at or after issued at, valid until is 1 or 2 ms
    // later, and the window is at most 4 ms. The narrow ranges make ties and contradictions
    // frequent; the other digest comes up about one time in five. Draws inside the braces run from
    // left to right, so their order is fixed.
    const auto randomRow = [&](const QString& licence) {
        const qint64 issued = kT0 + pick(0, 2);
        const qint64 server = issued + pick(0, 2);
        return with(validRow(), {{"license_id", SqlValue(licence)},
                                 {"server_revision", pick(1, 3)},
                                 {"issued_at_utc_ms", issued},
                                 {"server_time_utc_ms", server},
                                 {"valid_until_utc_ms", server + pick(1, 2)},
                                 {"key_epoch_floor", pick(1, 2)},
                                 {"authorization_revision", pick(1, 2)},
                                 {"roster_digest", SqlValue(pick(0, 4) == 0 ? kDigestB : kDigestA)},
                                 {"observed_at_utc_ms", kT0 + pick(0, 2)},
                                 {"terminal_stale", pick(0, 1)}});
    };
    int merged = 0, refused = 0;
    for (int i = 0; i < 1000; ++i) {
        db->execute(QStringLiteral("DELETE FROM sync_admission_authority_floor"));
        // About one round in ten has nothing restored. The restored row is drawn even then, so
        // that both kinds of round make the same calls to the generator.
        const bool withRestored = pick(0, 9) != 0;
        const Floors::Row restoredRow = randomRow(QStringLiteral("lic-1"));
        if (withRestored)
            store(restoredRow);
        // A second live floor under another key is inserted whatever happens to the first.
        const Floors::Floor live = Floors::fromRow(randomRow(QStringLiteral("lic-1")));
        const Floors::Floor other = Floors::fromRow(randomRow(QStringLiteral("lic-2")));
        const QString code = codeOf([&] { Floors::merge(*db, {live, other}); });
        const QList<Floors::Floor> after = stored();
        if (!code.isEmpty()) {
            ++refused;
            EXPECT_TRUE(code == QLatin1String("authority_floor_equivocation")
                        || code == QLatin1String("authority_floor_incomparable"))
                << code.toStdString();
            // Had lic-2 been inserted before lic-1 was refused and then kept, there would be one
            // row more. The count shows that the floors of one call are merged together or not at
            // all.
            EXPECT_EQ(after.size(), withRestored ? 1 : 0) << i;
            continue;
        }
        ++merged;
        ASSERT_EQ(after.size(), 2) << i;
        // Picks the row by its licence, since nothing here relies on the order in which the
        // snapshot lists floors.
        const Floors::Floor& result = after[0].value.licenseId == QLatin1String("lic-1") ? after[0] : after[1];
        EXPECT_TRUE(result.dominates(live)) << i;
        if (withRestored) {
            const Floors::Floor restored = Floors::fromRow(restoredRow);
            EXPECT_TRUE(result.dominates(restored)) << i;
            // A floor that was terminally stale on either side at the same values stays so.
            if (live.dominates(restored) && restored.dominates(live)) {
                EXPECT_EQ(result.value.terminalStale, live.value.terminalStale || restored.value.terminalStale) << i;
            }
        }
    }
    // The checks above depend on which way a round went. These bounds keep the test from passing
    // when nearly all of the 1000 rounds end the same way.
    EXPECT_GT(merged, 100);
    EXPECT_GT(refused, 100);
}
