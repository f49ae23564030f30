/*
 * Checks the reading of dental floors and the merge of live floors into a restored table. A case
 * is a plain set of values that starts out valid; the fixture writes it as a row and lets the code
 * under test read it back, so live floors are also made by way of the table. The merge helper
 * therefore reads the live side first, stores the restored side after it and only then merges,
 * returning the refusal code or an empty string. Results are judged against listed values or, for
 * random pairs, by a comparison written here.
 */
#include "services/backup/clinic_restore_dental_authority_floors.h"

#include "runtime/format_error.h"
#include "services/local_db/local_db_test_support.h"
#include "services/sync/sync_apply_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_row.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

// The dental module authority floors a restore carries over: the strict row reading, the merge
// of each pair of live and restored floors, and over random pairs the rule that a merged floor
// never stands below either side.
namespace {

using Floors = ClinicRestoreDentalAuthorityFloors;
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kRoot(64, u'a');
const QString kSnapshot(64, u'b');

// One table row as plain values, valid as it stands, so that a case states only what it changes.
// The ids are kept as JSON text, which lets a case hold text that is not a valid list.
struct Values {
    QString tenant = kTenant;
    QString certificate = QStringLiteral("offline.cert-1");
    QString root = kRoot;
    qint64 serial = 2;
    qint64 revision = 3;
    qint64 revocationRevision = 4;
    QString snapshot = kSnapshot;
    QString ids = QStringLiteral("[\"d1\",\"d2\"]");
    qint64 observed = 100;
    qint64 expired = 0;
};

class DentalAuthorityFloorMerge : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = factory.open(dir.path() + QStringLiteral("/restored.db"), local_db_test::plainOptions());
        // Thousands of small transactions: nothing here needs them on disk.
        db->queryValue(QStringLiteral("PRAGMA journal_mode = MEMORY"));
        db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
        db->execute(SyncApplySchema::dentalModuleAuthorityAntiRollbackTable());
    }
    void TearDown() override { db->close(); }

    // The statement names no columns, so the ten values must be bound in the order in which the
    // schema declares them. Rows under other keys stay, unlike in a store that clears first: the
    // tenant check further down needs two rows at once.
    void store(const Values& v)
    {
        db->execute(QStringLiteral("INSERT OR REPLACE INTO dental_module_authority_anti_rollback VALUES (?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?, ?)"),
                    {v.tenant, v.certificate, v.root, v.serial, v.revision, v.revocationRevision, v.snapshot, v.ids,
                     v.observed, v.expired});
    }
    // Makes a floor out of values by storing them alone and taking the only floor of the snapshot.
    // The table is emptied before and after, so whatever a caller still needs from it must be
    // fetched first. Values that do not read make this throw.
    Floors::Floor read(const Values& v)
    {
        db->execute(QStringLiteral("DELETE FROM dental_module_authority_anti_rollback"));
        store(v);
        const Floors::Floor f = Floors::snapshot(*db).first();
        db->execute(QStringLiteral("DELETE FROM dental_module_authority_anti_rollback"));
        return f;
    }
    // The live side has to be read before the restored row is stored, because reading empties the
    // table. Only the merge stands inside the try, so a live row that does not read fails the test
    // instead of passing for a merge refusal.
    QString merge(const std::optional<Values>& restored, const Values& live)
    {
        const Floors::Floor mine = read(live);
        if (restored)
            store(*restored);
        try {
            Floors::merge(*db, {kTenant}, {mine});
        } catch (const FormatError& e) {
            return e.code();
        }
        return QString();
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

// True when a is at least b in every respect compared: it revokes all the ids b revokes, no number
// is lower, and it is expired if b is. A floor with d1 and d2 dominates one with d1, not the
// reverse. Root digest and snapshot are not compared.
bool dominates(const Floors::Floor& a, const Floors::Floor& b)
{
    QSet<QString> ids(a.revokedDelegationIds.cbegin(), a.revokedDelegationIds.cend());
    for (const QString& id : b.revokedDelegationIds)
        if (!ids.contains(id))
            return false;
    return a.rootSerial >= b.rootSerial && a.rootRevision >= b.rootRevision
           && a.revocationRevision >= b.revocationRevision && a.observedAtUtcMs >= b.observedAtUtcMs
           && (a.terminalExpired || !b.terminalExpired);
}

}  // namespace

TEST_F(DentalAuthorityFloorMerge, RowsAreReadStrictly)
{
    struct Case {
        const char* name;
        Values v;
        bool reads;
    };
    const auto with = [](auto change) {
        Values v;
        change(v);
        return v;
    };
    // GENESIS reads only together with revocation revision 0 and the expired mark; dropping the
    // mark or using revision 1 is refused. Ids must be in ascending order without repeats, so d2
    // before d1 fails just as d1 twice does. The refusals share one code, which is why a case
    // needs only a yes or no.
    const Case cases[] = {
        {"valid", Values{}, true},
        {"no revoked ids", with([](Values& v) { v.ids = QStringLiteral("[]"); }), true},
        {"genesis, terminally expired at revision 0",
         with([](Values& v) { v.snapshot = QStringLiteral("GENESIS"); v.revocationRevision = 0; v.expired = 1; }), true},
        {"genesis while not expired", with([](Values& v) { v.snapshot = QStringLiteral("GENESIS"); v.revocationRevision = 0; }), false},
        {"genesis at revision 1",
         with([](Values& v) { v.snapshot = QStringLiteral("GENESIS"); v.revocationRevision = 1; v.expired = 1; }), false},
        {"ids out of order", with([](Values& v) { v.ids = QStringLiteral("[\"d2\",\"d1\"]"); }), false},
        {"duplicate id", with([](Values& v) { v.ids = QStringLiteral("[\"d1\",\"d1\"]"); }), false},
        {"id with a space", with([](Values& v) { v.ids = QStringLiteral("[\"d 1\"]"); }), false},
        {"ids not an array", with([](Values& v) { v.ids = QStringLiteral("{}"); }), false},
        {"root serial 0", with([](Values& v) { v.serial = 0; }), false},
        {"certificate starting with a dot", with([](Values& v) { v.certificate = QStringLiteral(".cert"); }), false},
        {"upper-case root digest", with([](Values& v) { v.root = QString(64, u'A'); }), false},
    };
    for (const Case& c : cases) {
        db->execute(QStringLiteral("DELETE FROM dental_module_authority_anti_rollback"));
        // Stored outside the try: a bad row has to get past the table's own constraints to reach
        // the reader, and a failure to insert it would end the test.
        store(c.v);
        QString code;
        try {
            (void)Floors::snapshot(*db);
        } catch (const FormatError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.reads ? QString() : QStringLiteral("dental_authority_floor_invalid")) << c.name;
    }
}

TEST_F(DentalAuthorityFloorMerge, EachPairEndsWithTheNewerStateOrItsCode)
{
    struct Case {
        const char* name;
        std::optional<Values> restored;
        Values live;
        const char* code;
        qint64 serial = 0, revision = 0, revocation = 0;
        const char* ids = "";
        bool expired = false;
    };
    const auto with = [](auto change) {
        Values v;
        change(v);
        return v;
    };
    // Root and revocation state are chosen separately. Restored 5/6 with revocation 1 against live
    // 2/3 with revocation 4 gives 5/6 with 4 and the live ids, a mix of both sides. The expired
    // mark holds if either side has it. Serial 3 with revision 2 against 2 with 3 points both ways
    // and is refused. A higher revocation revision must keep the earlier ids: revision 9 with only
    // d1 would lose d2, so it is incomparable, while the same shorter list at the equal revision 4
    // is equivocation.
    const Case cases[] = {
        {"nothing restored", std::nullopt, Values{}, "", 2, 3, 4, "[\"d1\",\"d2\"]"},
        {"restored root newer, live revocation newer",
         with([](Values& v) { v.serial = 5; v.revision = 6; v.revocationRevision = 1; v.ids = QStringLiteral("[\"d1\"]"); }),
         Values{}, "", 5, 6, 4, "[\"d1\",\"d2\"]"},
        {"restored revocation newer", with([](Values& v) { v.revocationRevision = 9; v.ids = QStringLiteral("[\"d1\",\"d2\",\"d3\"]"); }),
         Values{}, "", 2, 3, 9, "[\"d1\",\"d2\",\"d3\"]"},
        {"either side expired", with([](Values& v) { v.expired = 1; }), Values{}, "", 2, 3, 4, "[\"d1\",\"d2\"]", true},
        {"other root digest", with([](Values& v) { v.root = QString(64, u'c'); }), Values{}, "dental_authority_floor_equivocation"},
        {"serial up, revision down", with([](Values& v) { v.serial = 3; v.revision = 2; }), Values{},
         "dental_authority_floor_incomparable"},
        {"same revocation revision, other snapshot", with([](Values& v) { v.snapshot = QString(64, u'd'); }), Values{},
         "dental_authority_floor_equivocation"},
        {"same revocation revision, other set", with([](Values& v) { v.ids = QStringLiteral("[\"d1\"]"); }), Values{},
         "dental_authority_floor_equivocation"},
        {"newer revision that dropped a revocation",
         with([](Values& v) { v.revocationRevision = 9; v.ids = QStringLiteral("[\"d1\"]"); }), Values{},
         "dental_authority_floor_incomparable"},
        {"live of another tenant", std::nullopt, with([](Values& v) { v.tenant = QStringLiteral("other-tenant"); }),
         "dental_authority_floor_tenant"},
    };
    for (const Case& c : cases) {
        db->execute(QStringLiteral("DELETE FROM dental_module_authority_anti_rollback"));
        const QString code = merge(c.restored, c.live);
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.name;
        const QList<SqlRow> rows = db->query(QStringLiteral("SELECT * FROM dental_module_authority_anti_rollback"));
        if (!code.isEmpty()) {
            EXPECT_EQ(rows.size(), c.restored ? 1 : 0) << c.name;  // the transaction went back
            continue;
        }
        ASSERT_EQ(rows.size(), 1) << c.name;
        const Floors::Floor f = Floors::fromRow(rows.first());
        EXPECT_EQ(f.rootSerial, c.serial) << c.name;
        EXPECT_EQ(f.rootRevision, c.revision) << c.name;
        EXPECT_EQ(f.revocationRevision, c.revocation) << c.name;
        // Compares the JSON text itself, so the order of the ids and the compact form without
        // spaces count as well.
        EXPECT_EQ(rows.first().value(QStringLiteral("revoked_delegation_ids_json")).toText(), QString::fromLatin1(c.ids))
            << c.name;
        EXPECT_EQ(f.terminalExpired, c.expired) << c.name;
    }
    // A restored floor of a namespace this device does not accept goes; one without a live
    // counterpart stays.
    db->execute(QStringLiteral("DELETE FROM dental_module_authority_anti_rollback"));
    store(with([](Values& v) { v.tenant = QStringLiteral("other-tenant"); }));
    store(with([](Values& v) { v.certificate = QStringLiteral("offline.cert-2"); }));
    // An empty live list still does work here: the row of the tenant outside the accepted list is
    // removed. The query joins all the remaining keys into one string, so a second surviving row
    // would show in it.
    Floors::merge(*db, {kTenant}, {});
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT group_concat(tenant_namespace || '/' || certificate_id) FROM "
                                            "dental_module_authority_anti_rollback"))
                  .toText(),
              kTenant + QStringLiteral("/offline.cert-2"));
}

TEST_F(DentalAuthorityFloorMerge, OverRandomPairsTheResultDominatesBothSidesOrTheMergeFails)
{
    std::mt19937_64 random(210);
    const auto pick = [&](qint64 lo, qint64 hi) { return std::uniform_int_distribution<qint64>(lo, hi)(random); };
    const QStringList pool{QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3")};
    const auto randomValues = [&] {
        Values v;
        v.root = pick(0, 9) == 0 ? QString(64, u'c') : kRoot;
        v.serial = pick(1, 3);
        v.revision = pick(1, 3);
        v.revocationRevision = pick(1, 3);
        v.snapshot = pick(0, 9) == 0 ? QString(64, u'e') : kSnapshot;
        QStringList ids;
        for (const QString& id : pool)
            if (pick(0, 1) == 1)
                ids.append(id);
        // Gives [] for no ids and [\"d1\",\"d3\"] for two. The ids are taken from the pool in its
        // order, so the list is ascending as the reader demands.
        v.ids = QStringLiteral("[") + (ids.isEmpty() ? QString() : QStringLiteral("\"") + ids.join(QStringLiteral("\",\"")) + u'"')
                + u']';
        v.observed = pick(0, 3);
        v.expired = pick(0, 1);
        return v;
    };
    int merged = 0, refused = 0;
    for (int i = 0; i < 1000; ++i) {
        db->execute(QStringLiteral("DELETE FROM dental_module_authority_anti_rollback"));
        const Values restored = randomValues();
        const Values live = randomValues();
        const QString code = merge(restored, live);
        // Taken before the domination checks, because reading either side again empties the table.
        // Both sides share one key, so one row is left either way: the merged floor, or the
        // restored one after a refusal.
        const QList<Floors::Floor> after = Floors::snapshot(*db);
        ASSERT_EQ(after.size(), 1) << i;
        if (!code.isEmpty()) {
            ++refused;
            EXPECT_TRUE(code == QLatin1String("dental_authority_floor_equivocation")
                        || code == QLatin1String("dental_authority_floor_incomparable"))
                << code.toStdString();
            continue;
        }
        ++merged;
        EXPECT_TRUE(dominates(after.first(), read(live))) << i;
        EXPECT_TRUE(dominates(after.first(), read(restored))) << i;
    }
    EXPECT_GT(merged, 100);
    EXPECT_GT(refused, 100);
}
