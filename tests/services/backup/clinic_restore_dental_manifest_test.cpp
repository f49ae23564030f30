/*
 * Builds dental manifest chains in memory, writes one into a database as the restored side, passes
 * another to the merge as the live side, and reads the outcome back through the setting, the
 * ledger rows, the reader floor and the snapshot. chain() makes revisions linked by hash, store()
 * writes them, stateOf() turns them into the live argument, and codeOf() reduces a refusal to its
 * code. Cases within a test share one open database, so each starts from clear() or store();
 * otherwise rows of the case before would leak in. The offline authority bundle, held under its
 * own setting, is merged and checked in the same way.
 */
#include "services/backup/clinic_restore_dental_manifest.h"

#include "runtime/format_error.h"
#include "services/dental/dental_module_manifest_codec_v2.h"
#include "services/dental/offline_bundle_fixture.h"
#include "services/local_db/local_db_test_support.h"
#include "services/sync/dental_manifest_ledger_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_row.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

// The dental module manifest chain a restore carries over: the snapshot's chain rules, the
// merge of a live and a restored chain into the restored database (longer wins, shared
// revisions must agree), and over random pairs the rule that the result never stands below the
// live chain.
namespace {

using Manifest = ClinicRestoreDentalManifest;
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// Left out of kAccepted, so a chain or bundle made for it stands for a namespace the merge does
// not carry over.
const QString kOtherTenant = QStringLiteral("7a1d2e3f-4b5c-4d6e-8f70-8192a3b4c5d6");
// Constants of one source file are initialised in order of definition, so this list has to stay
// below kTenant, which it copies.
const QStringList kAccepted{kTenant};

// The value is not computed from the claims: all revisions carry the same 64 bytes, two 32-byte
// numbers with the low byte last, so two chains differ only through their claims.
QByteArray lowSignature()
{
    QByteArray sig(64, '\0');
    sig[31] = 1;  // r = 1
    sig[63] = 1;  // s = 1
    return sig;
}

// One revision of a chain: the manifest and its ledger row.
struct Revision {
    // The encoded manifest. The settings table holds this text for the head only; earlier
    // revisions are represented by their ledger rows.
    QString text;
    Manifest::LedgerRow row;
};

// A chain whose revisions up to `trunk` are shared by every chain of the same seed and whose
// later revisions carry the branch label in their manifest id.
QList<Revision> chain(int length, int trunk = 0, const QString& branch = QStringLiteral("a"),
                      const QString& tenant = kTenant, const QString& mode = QStringLiteral("registry"))
{
    QList<Revision> out;
    // The first revision has no predecessor and carries this word where later ones carry a hash.
    // At the end of each pass the variable takes the hash just computed, so the revisions have to
    // be built in ascending order.
    QString previous = QStringLiteral("GENESIS");
    for (int i = 1; i <= length; ++i) {
        DentalModuleManifestReceiptV2 r;
        DentalModuleManifestClaimsV2& c = r.claims;
        c.tenantNamespace = tenant;
        c.revision = i;
        c.previousManifestHash = previous;
        // With length 3, trunk 1 and branch "live" the ids are manifest-trunk-rev-1,
        // manifest-live-rev-2 and manifest-live-rev-3. A chain with branch "backup" has the same
        // first revision and departs from it at revision 2. With the default trunk of 0 no
        // revision gets the trunk label.
        c.manifestId = QStringLiteral("manifest-%1-rev-%2").arg(i <= trunk ? QStringLiteral("trunk") : branch).arg(i);
        // Revision 3 is issued at 2024-05-01T09:30:03Z, the same instant the row gives as
        // acceptedAt below.
        c.issuedAt = Instant::fromMillis(1714555800000 + i * 1000);
        c.signerDeviceId = QStringLiteral("device-1");
        c.signingKeyId = QString(64, u'c');
        // The result is dereferenced unchecked, so mode must be a wire name the codec knows; the
        // tests pass "registry" and "offline".
        c.authorityMode = *DentalModuleManifestCodecV2::fromWireName(mode);
        c.authorityCertificateId = QStringLiteral("registry.clinic-1");
        // Set before encode and manifestHash, which both take the whole receipt; a later change to
        // it would leave the text and the hash describing something else.
        r.signature = lowSignature();
        Revision rev;
        rev.text = DentalModuleManifestCodecV2::encode(r);
        // The row repeats what the manifest claims, because the snapshot holds the head row
        // against the stored manifest: a signer that differs is enough for
        // dental_manifest_head_mismatch.
        Manifest::LedgerRow& row = rev.row;
        row.tenantNamespace = tenant;
        row.revision = i;
        row.manifestHash = DentalModuleManifestCodecV2::manifestHash(r);
        row.previousManifestHash = previous;
        row.manifestId = c.manifestId;
        row.signerDeviceId = c.signerDeviceId;
        row.authorityMode = mode;
        row.authorityCertificateId = c.authorityCertificateId;
        // The remainder keeps the seconds to two digits, the leading 0 being fixed. Chains here
        // have at most 6 revisions, so no time repeats within one.
        row.acceptedAt = QStringLiteral("2024-05-01T09:30:0%1.000Z").arg(i % 10);
        // Eight values in the order of the ledger's last eight columns. Index 0 is the registry
        // licence, null unless the mode is registry; tests change single entries by index, so the
        // order must hold.
        row.evidence = {mode == QLatin1String("registry") ? SqlValue(QStringLiteral("license-1")) : SqlValue(),
                        SqlValue(QString(64, u'c')), SqlValue(qint64(1)), SqlValue(QByteArray("spki-der")),
                        SqlValue(qint64(1)), SqlValue(qint64(2)), SqlValue(qint64(1000)), SqlValue(qint64(5000))};
        previous = row.manifestHash;
        out.append(rev);
    }
    return out;
}

// Needs at least one revision, since last() has no value on an empty list. An absent live chain is
// passed as an empty optional instead, never as an empty State.
Manifest::State stateOf(const QList<Revision>& revisions)
{
    Manifest::State s;
    s.tenantNamespace = revisions.last().row.tenantNamespace;
    s.manifestText = revisions.last().text;
    for (const Revision& r : revisions)
        s.rows.append(r.row);
    return s;
}

// An empty result means that no FormatError was thrown. Exceptions of other types pass through and
// fail the test, so they cannot be mistaken for a refusal.
QString codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const FormatError& e) {
        return e.code();
    }
    return QString();
}

class DentalManifestMerge : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file lies in the fixture's own temporary directory, and gtest builds a new fixture
        // for each test, so no test sees another's rows.
        db = factory.open(dir.path() + QStringLiteral("/restored.db"), local_db_test::plainOptions());
        db->queryValue(QStringLiteral("PRAGMA journal_mode = MEMORY"));
        db->execute(QStringLiteral("PRAGMA synchronous = OFF"));
        db->execute(QStringLiteral("CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT)"));
        // Provides the ledger and the reader floor from the production schema, while
        // device_settings above is created by hand with just its two columns.
        DentalManifestLedgerSchema::install(*db);
    }
    void TearDown() override { db->close(); }

    // Empties the floors as well, so a floor found after a merge was either written by that merge
    // or inserted by the test itself.
    void clear()
    {
        db->execute(QStringLiteral("DELETE FROM device_settings"));
        db->execute(QStringLiteral("DELETE FROM dental_module_manifest_receipt_ledger"));
        db->execute(QStringLiteral("DELETE FROM dental_module_reader_floor"));
    }
    void storeRow(const Manifest::LedgerRow& r)
    {
        QList<SqlValue> args{r.tenantNamespace, SqlValue(qint64(r.revision)), r.manifestHash, r.previousManifestHash,
                             r.manifestId, r.signerDeviceId, r.authorityMode, r.authorityCertificateId, r.acceptedAt,
                             r.sourceEventId};
        // Ten values from the row plus the eight of evidence fill the 18 placeholders. The INSERT
        // names no columns, so the order has to match the table's definition.
        args += r.evidence;
        db->execute(QStringLiteral("INSERT INTO dental_module_manifest_receipt_ledger VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                    args);
    }
    // The restored database holding this chain (none: nothing).
    void store(const QList<Revision>& revisions)
    {
        // Clearing comes first even for an empty chain: that is how a case gets a restored side
        // with nothing in it.
        clear();
        for (const Revision& r : revisions)
            storeRow(r.row);
        if (!revisions.isEmpty())
            db->execute(QStringLiteral("INSERT INTO device_settings VALUES (?, ?)"),
                        {Manifest::kManifestSetting, revisions.last().text});
    }
    QString setting()
    {
        const auto v = Manifest::readDeviceSetting(*db, Manifest::kManifestSetting);
        return v.value_or(QStringLiteral("<none>"));
    }
    qint64 count(const QString& sql) { return db->queryValue(sql).toInteger(); }
    QString floor()
    {
        // Gives tenant|mode|revision|hash|licence for each row, joined by semicolons. A NULL
        // licence reads as empty text, so such a line ends in a bare bar. The query sets no order,
        // which is enough while a test has a single floor row.
        const auto rows = db->query(QStringLiteral("SELECT tenant_namespace, authority_mode, highest_revision, "
                                                   "highest_manifest_hash, registry_license_id FROM dental_module_reader_floor"));
        QStringList out;
        for (const SqlRow& r : rows)
            out.append(r.at(0).toText() + u'|' + r.at(1).toText() + u'|' + QString::number(r.at(2).toInteger()) + u'|'
                       + r.at(3).toText() + u'|' + r.at(4).toText());
        return out.join(u';');
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

}  // namespace

TEST_F(DentalManifestMerge, TheLongerChainWinsAndTheReaderFloorNamesItsHead)
{
    const QList<Revision> five = chain(5);
    // Cut from the same chain and not built anew, so revisions 1 to 3 agree in hash and evidence
    // and length alone decides.
    const QList<Revision> three = five.mid(0, 3);
    struct Case {
        const char* name;
        QList<Revision> live;
        QList<Revision> restored;
        QList<Revision> expected;
    };
    const Case cases[] = {
        {"live 3, restored 5", three, five, five},
        {"live 5, restored 3", five, three, five},
        {"live only", three, {}, three},
        {"restored only", {}, five, five},
        {"the same chain", five, five, five},
    };
    for (const Case& c : cases) {
        store(c.restored);
        std::optional<Manifest::State> live;
        if (!c.live.isEmpty())
            live = stateOf(c.live);
        // The live side comes in as an argument and the restored side is what the database already
        // holds; the result replaces the latter in place.
        Manifest::merge(*db, kAccepted, live);
        EXPECT_EQ(setting(), c.expected.last().text) << c.name;
        // Reading back through snapshot also tests the chain rules on the result: a gap or a head
        // that does not fit the setting would throw here.
        const std::optional<Manifest::State> after = Manifest::snapshot(*db);
        ASSERT_TRUE(after) << c.name;
        ASSERT_EQ(after->rows.size(), c.expected.size()) << c.name;
        for (qsizetype i = 0; i < after->rows.size(); ++i)
            EXPECT_TRUE(after->rows.at(i).sameRevision(c.expected.at(i).row)) << c.name << " revision " << i + 1;
        // For "live 3, restored 5" this expects registry, 5, the hash of revision 5 and license-1.
        // store() wrote no floor, so the row comes from the merge.
        EXPECT_EQ(floor(), kTenant + QStringLiteral("|registry|") + QString::number(c.expected.size()) + u'|'
                               + c.expected.last().row.manifestHash + QStringLiteral("|license-1"))
            << c.name;
    }
}

TEST_F(DentalManifestMerge, NoChainOnEitherSideLeavesNoManifestAndTheFloorsAsTheyWere)
{
    clear();
    // An offline floor at revision 2 with no ledger behind it. The merge has no head to derive a
    // floor from, so the row has to come through unchanged.
    db->execute(QStringLiteral("INSERT INTO dental_module_reader_floor VALUES (?, 'offline', 'c', NULL, 2, ?)"),
                {kTenant, QString(64, u'd')});
    Manifest::merge(*db, kAccepted, std::nullopt);
    EXPECT_EQ(setting(), QStringLiteral("<none>"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger")), 0);
    EXPECT_EQ(floor(), kTenant + QStringLiteral("|offline|2|") + QString(64, u'd') + u'|');
}

TEST_F(DentalManifestMerge, ChainsThatDisagreeOrCannotBeCarriedFailWithTheirCode)
{
    // Both chains share revision 1 and part at revision 2, so even the live chain cut to two
    // revisions still overlaps the fork.
    const QList<Revision> mine = chain(3, 1, QStringLiteral("live"));
    const QList<Revision> theirs = chain(3, 1, QStringLiteral("backup"));
    // Hashes and evidence stay equal; only when and through which event a row was accepted
    // changes. Two devices may differ there without their chains disagreeing, so this case merges.
    QList<Revision> laterAcceptance = mine;
    for (Revision& r : laterAcceptance) {
        r.row.acceptedAt = QStringLiteral("2025-01-01T00:00:00.000Z");
        r.row.sourceEventId = SqlValue(QString(64, u'e'));
    }
    QList<Revision> otherEvidence = mine.mid(0, 2);
    // The manifest hash of revision 2 stays the same and one evidence value goes from 2 to 3,
    // which shows that equal hashes alone do not make a shared revision agree.
    otherEvidence[1].row.evidence[5] = SqlValue(qint64(3));
    QList<Revision> offlineLicensed = chain(2, 0, QStringLiteral("a"), kTenant, QStringLiteral("offline"));
    // chain() leaves the licence null for offline mode; setting it on the head makes evidence that
    // contradicts the mode.
    offlineLicensed.last().row.evidence[0] = SqlValue(QStringLiteral("license-1"));
    const QList<Revision> foreign = chain(2, 0, QStringLiteral("a"), kOtherTenant);

    struct Case {
        const char* name;
        QList<Revision> live;
        QList<Revision> restored;
        const char* code;  // empty: merges
    };
    const Case cases[] = {
        {"equal length, other manifests", mine, theirs, "dental_manifest_equivocation"},
        {"shorter fork", mine.mid(0, 2), theirs, "dental_manifest_equivocation"},
        {"shared revision with other evidence", mine, otherEvidence, "dental_manifest_equivocation"},
        {"only accepted at and source event differ", mine, laterAcceptance, ""},
        {"offline head with a registry licence", offlineLicensed, {}, "dental_reader_evidence_invalid"},
        {"live chain of a namespace not accepted", foreign, mine, "dental_manifest_tenant"},
    };
    for (const Case& c : cases) {
        store(c.restored);
        const QString before = setting();
        const QString code = codeOf([&] { Manifest::merge(*db, kAccepted, stateOf(c.live)); });
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.name;
        if (code.isEmpty())
            continue;
        // A refused merge changes nothing (the restore then puts the former clinic back).
        EXPECT_EQ(setting(), before) << c.name;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger")), c.restored.size())
            << c.name;
    }
}

TEST_F(DentalManifestMerge, ARestoredChainOfAnotherNamespaceGoesWithItsLedgerRows)
{
    // Without a live chain nothing takes the place of the refused one, so both the setting and the
    // ledger end up empty.
    store(chain(2, 0, QStringLiteral("a"), kOtherTenant));
    Manifest::merge(*db, kAccepted, std::nullopt);
    EXPECT_EQ(setting(), QStringLiteral("<none>"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger")), 0);

    // With a live chain, only the live tenant's rows are left.
    store(chain(2, 0, QStringLiteral("a"), kOtherTenant));
    const QList<Revision> live = chain(1);
    Manifest::merge(*db, kAccepted, stateOf(live));
    EXPECT_EQ(setting(), live.last().text);
    // The two counts belong together: one row for the live tenant and one row in total leave no
    // room for a row of the other namespace.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger WHERE tenant_namespace = '")
                    + kTenant + QStringLiteral("'")),
              1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM dental_module_manifest_receipt_ledger")), 1);
}

TEST_F(DentalManifestMerge, TheSnapshotReadsOnlyAWholeCanonicalChain)
{
    const QList<Revision> three = chain(3);
    // One blank after the first character makes the text differ from what encode writes, so that
    // case fails on form while the ledger rows are intact.
    QString spaced = three.last().text;
    spaced.insert(1, u' ');
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* code;
    };
    // Not built on store(), which would write the ledger rows too.
    const auto settingOnly = [&] {
        clear();
        db->execute(QStringLiteral("INSERT INTO device_settings VALUES (?, ?)"), {Manifest::kManifestSetting, three.last().text});
    };
    // Apart from settingOnly, each case stores the full chain and then spoils one thing, so the
    // code can be traced to that change. Renaming the signer leaves the hash columns alone: the
    // links still hold and only the comparison with the manifest fails.
    const Case cases[] = {
        {"setting without rows", settingOnly, "dental_manifest_chain_gap"},
        {"rows without setting",
         [&] {
             store(three);
             db->execute(QStringLiteral("DELETE FROM device_settings"));
         },
         "dental_manifest_chain_gap"},
        {"a missing middle revision",
         [&] {
             store(three);
             db->execute(QStringLiteral("DELETE FROM dental_module_manifest_receipt_ledger WHERE revision = 2"));
         },
         "dental_manifest_chain_gap"},
        {"a head that is not the manifest",
         [&] {
             store(three);
             db->execute(QStringLiteral("UPDATE device_settings SET value = ?"), {three.at(1).text});
         },
         "dental_manifest_chain_gap"},
        {"a head row naming another signer",
         [&] {
             store(three);
             db->execute(QStringLiteral("UPDATE dental_module_manifest_receipt_ledger SET signer_device_id = 'device-2' "
                                        "WHERE revision = 3"));
         },
         "dental_manifest_head_mismatch"},
        {"a bad ledger row",
         [&] {
             store(three);
             db->execute(QStringLiteral("UPDATE dental_module_manifest_receipt_ledger SET accepted_at = "
                                        "'not a time at all, no' WHERE revision = 1"));
         },
         "dental_manifest_ledger_invalid"},
        {"a manifest that is not canonical",
         [&] {
             store(three);
             db->execute(QStringLiteral("UPDATE device_settings SET value = ?"), {spaced});
         },
         "Dental manifest is not canonical."},
        {"a setting that is not text",
         [&] {
             store(three);
             db->execute(QStringLiteral("UPDATE device_settings SET value = ?"), {SqlValue(QByteArray("blob"))});
         },
         "device_setting_invalid"},
    };
    for (const Case& c : cases) {
        c.prepare();
        EXPECT_EQ(codeOf([&] { (void)Manifest::snapshot(*db); }), QString::fromLatin1(c.code)) << c.name;
    }
    // The unspoiled chain has to pass, or the refusals above could come from something all cases
    // have in common.
    store(three);
    const auto state = Manifest::snapshot(*db);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rows.size(), 3);
    EXPECT_EQ(state->tenantNamespace, kTenant);
}

TEST_F(DentalManifestMerge, TheLiveOfflineBundleStandsAndARestoredOneOnlyWhereItFits)
{
    using offlinebundle::Options;
    // Each variant changes one option of the default bundle, so a case shows the effect of the
    // certificate, the serial or the tenant alone.
    Options otherCertificate;
    otherCertificate.certificate = QStringLiteral("offline.cert-2");
    Options otherSerial;
    otherSerial.serial = 2;
    Options foreign;
    foreign.tenant = kOtherTenant;
    const QString mine = offlinebundle::bundle();
    struct Case {
        const char* name;
        QString live;      // empty: none
        QString restored;  // empty: none
        const char* code;
        QString expected;  // the setting after the merge
    };
    // A restored bundle gives way to the live one when its certificate differs, but one
    // certificate with two serials is a conflict. A namespace not accepted is dropped without an
    // error on the restored side and refused on the live side. Where a code is expected, the last
    // column is not read.
    const Case cases[] = {
        {"another certificate of the tenant", mine, offlinebundle::bundle(otherCertificate), "", mine},
        {"the same certificate with another serial", mine, offlinebundle::bundle(otherSerial),
         "offline_dental_authority_bundle_conflict", QString()},
        {"the same bundle", mine, mine, "", mine},
        {"restored only", QString(), mine, "", mine},
        {"restored only, of a namespace not accepted", QString(), offlinebundle::bundle(foreign), "",
         QStringLiteral("<none>")},
        {"a restored bundle that does not load", mine, QStringLiteral("{\"version\":1}"),
         "offline_dental_authority_bundle_invalid", QString()},
        {"a live bundle of a namespace not accepted", offlinebundle::bundle(foreign), QString(),
         "offline_dental_authority_bundle_tenant", QString()},
    };
    for (const Case& c : cases) {
        clear();
        if (!c.restored.isEmpty())
            db->execute(QStringLiteral("INSERT INTO device_settings VALUES (?, ?)"), {Manifest::kBundleSetting, c.restored});
        std::optional<Manifest::Bundle> live;
        if (!c.live.isEmpty()) {
            // The live argument needs the parsed anchor beside the text, so each live bundle in
            // the table, the foreign one included, must load.
            const auto anchor = OfflineDentalAuthorityBundleStore::load(c.live);
            ASSERT_TRUE(anchor) << c.name;
            live = Manifest::Bundle{c.live, *anchor};
        }
        const QString code = codeOf([&] { Manifest::mergeOfflineBundle(*db, kAccepted, live); });
        EXPECT_EQ(code, QString::fromLatin1(c.code)) << c.name;
        if (code.isEmpty())
            EXPECT_EQ(Manifest::readDeviceSetting(*db, Manifest::kBundleSetting).value_or(QStringLiteral("<none>")),
                      c.expected)
                << c.name;
    }
}

// Random live and restored chains: a trunk both share, then a branch of each (sometimes the
// same branch, sometimes another tenant, sometimes one side absent). The merge either fails with
// "dental_manifest_equivocation" exactly when the chains disagree, or leaves a chain of which
// the live chain is a prefix and the restored chain (same tenant) is a prefix too.
TEST_F(DentalManifestMerge, OverRandomPairsTheResultNeverStandsBelowTheLiveChain)
{
    // A fixed seed repeats the same pairs from run to run with the same standard library, so a
    // reported round number can be traced again.
    std::mt19937 rng(20240501);
    // Both bounds are included: pick(0, 3) gives one of four values, so the same branch comes up
    // in about a quarter of the rounds.
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int merged = 0, refused = 0;
    for (int round = 0; round < 1000; ++round) {
        const int trunk = pick(0, 3);
        const bool sameBranch = pick(0, 3) == 0;
        const int liveLength = trunk + pick(0, 3);
        const int restoredLength = trunk + pick(0, 3);
        const QString restoredTenant = pick(0, 9) == 0 ? kOtherTenant : kTenant;
        const QList<Revision> live =
            liveLength > 0 ? chain(liveLength, trunk, QStringLiteral("x")) : QList<Revision>{};
        const QList<Revision> restored = restoredLength > 0
                                             ? chain(restoredLength, trunk, sameBranch ? QStringLiteral("x") : QStringLiteral("y"),
                                                     restoredTenant)
                                             : QList<Revision>{};
        // Also runs for an empty chain, since the result of the previous round has to be cleared
        // away.
        store(restored);
        std::optional<Manifest::State> liveState;
        if (!live.isEmpty())
            liveState = stateOf(live);

        // A restored chain of the other tenant is dropped and not compared, so it can never be the
        // cause of a refusal.
        const bool comparable = !live.isEmpty() && !restored.isEmpty() && restoredTenant == kTenant;
        const int shared = std::min(liveLength, restoredLength);
        // Trunk 2, live 4 and restored 3 on different branches share three positions, and the
        // third differs: refused. With live 2 and restored 5 the two shared positions are both
        // trunk, so the longer chain is taken.
        const bool disagree = comparable && !sameBranch && shared > trunk;
        const bool equalButDifferent = comparable && liveLength == restoredLength && !sameBranch && liveLength > trunk;
        const QString code = codeOf([&] { Manifest::merge(*db, kAccepted, liveState); });
        if (disagree || equalButDifferent) {
            EXPECT_EQ(code, QStringLiteral("dental_manifest_equivocation")) << "round " << round;
            ++refused;
            continue;
        }
        ASSERT_EQ(code, QString()) << "round " << round;
        ++merged;
        const std::optional<Manifest::State> after = Manifest::snapshot(*db);
        if (live.isEmpty() && (restored.isEmpty() || restoredTenant != kTenant)) {
            EXPECT_FALSE(after) << "round " << round;
            continue;
        }
        ASSERT_TRUE(after) << "round " << round;
        EXPECT_EQ(after->tenantNamespace, kTenant);
        // The index is tested before at(), so a result that is too short fails the assertion and
        // is not read past its end. Having both chains as prefixes means the result is at least as
        // long as the longer one.
        for (qsizetype i = 0; i < live.size(); ++i)
            ASSERT_TRUE(i < after->rows.size() && after->rows.at(i).sameRevision(live.at(i).row)) << "round " << round;
        if (restoredTenant == kTenant)
            for (qsizetype i = 0; i < restored.size(); ++i)
                ASSERT_TRUE(i < after->rows.size() && after->rows.at(i).sameRevision(restored.at(i).row))
                    << "round " << round;
        EXPECT_EQ(count(QStringLiteral("SELECT highest_revision FROM dental_module_reader_floor")), after->rows.size());
    }
    // About 38 in 100 rounds should be refused: both chains pass the trunk (9/16), on different
    // branches (3/4), with the same tenant (9/10). The bounds lie well below the expected 620 and
    // 380 and fail if one outcome is hardly ever reached.
    EXPECT_GT(merged, 300);
    EXPECT_GT(refused, 100);
}
