// Who the roster admits to a LAN handshake, and when the roster is read again: a real roster over
// a plain floor store, a clock whose steady time the test moves, and roster reads counted inline.

#include "runtime/clock.h"
#include "services/lan/lan_peer_admission.h"
#include "services/local_db/local_db_test_support.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>

namespace {

class SteppedClock final : public Clock {
public:
    Instant now() const override { return Instant::fromMillis(1'767'225'600'000); }
    std::int64_t monotonicMillis() const override { return steady.load(); }
    std::atomic<std::int64_t> steady{1'000'000};
};

SyncAdmissionPeer listed(const QString& device, const QString& local)
{
    SyncAdmissionPeer p;
    p.deviceId = device;
    p.localDeviceId = local;
    p.signingKeyId = QStringLiteral("key-") + device;
    p.keyGeneration = 3;
    p.signingKeySpkiDer = QByteArray("spki-") + device.toLatin1();
    return p;
}

LanHandshake::Side sideOf(const SyncAdmissionPeer& p)
{
    LanHandshake::Side side;
    side.deviceId = p.deviceId;
    side.localDeviceId = p.localDeviceId;
    side.keyId = *p.signingKeyId;
    side.keyGeneration = p.keyGeneration;
    return side;
}

class LanPeerAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        floorDb = factory.open(dir.filePath(QStringLiteral("floor.db")), local_db_test::plainOptions());
        floorDb->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        ASSERT_TRUE(roster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(floorDb)));
    }
    void TearDown() override { floorDb->close(); }

    void adopt(const QList<SyncAdmissionPeer>& peers, std::int64_t keyEpoch = 1)
    {
        ++revision;
        SyncAdmissionAuthorityRoster r;
        r.peers = std::make_shared<SyncAdmissionRosterPeers>(peers, keyEpoch, revision);
        const std::int64_t now = clock.now().millis();
        r.floor = SyncAdmissionAuthorityFloor{"t", "l", "c", revision, now - 1000, now, now + 60'000, 1, revision,
                                              QString(64, QChar(u'a' + int(revision % 6)))};
        ASSERT_TRUE(roster->adoptVerifiedAuthority(r));
    }

    LanPeerAdmission admission(std::chrono::milliseconds age = std::chrono::milliseconds(1'800'000))
    {
        LanPeerAdmission::Dependencies d;
        d.roster = roster;
        d.clock = &clock;
        d.refreshRoster = [this] {
            ++reads;
            return true;
        };
        d.rosterRefreshAge = age;
        d.startWorker = [](std::function<void()> job) { job(); };
        LanPeerAdmission a(std::move(d));
        a.restart(QStringLiteral("REG-SELF"), QStringLiteral("local-self"));
        return a;
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> floorDb;
    SteppedClock clock;
    std::shared_ptr<SyncAdmissionRoster> roster = std::make_shared<SyncAdmissionRoster>(clock);
    std::int64_t revision = 0;
    int reads = 0;
};

}  // namespace

// A side is admitted only exactly as the roster lists it; the admitted key is the listed one and
// the session is named by the peer's local id.
TEST_F(LanPeerAdmissionTest, ASideIsAdmittedOnlyAsTheRosterListsIt)
{
    const SyncAdmissionPeer b = listed(QStringLiteral("REG-B"), QStringLiteral("local-b"));
    SyncAdmissionPeer unlistedLocal = listed(QStringLiteral("REG-C"), QString());
    const SyncAdmissionPeer d = listed(QStringLiteral("REG-D"), QStringLiteral("local-d"));
    const SyncAdmissionPeer self = listed(QStringLiteral("REG-SELF"), QStringLiteral("local-self"));
    adopt({b, unlistedLocal, d, self});
    const LanPeerAdmission a = admission();

    struct Case {
        const char* name;
        LanHandshake::Side side;
        bool admitted;
    };
    LanHandshake::Side wrongKey = sideOf(b);
    wrongKey.keyId = QStringLiteral("key-other");
    LanHandshake::Side oldGeneration = sideOf(b);
    oldGeneration.keyGeneration = 2;
    LanHandshake::Side otherLocal = sideOf(b);
    otherLocal.localDeviceId = QStringLiteral("local-x");
    LanHandshake::Side cFree = sideOf(unlistedLocal);
    cFree.localDeviceId = QStringLiteral("local-c");
    LanHandshake::Side cClaimsD = sideOf(unlistedLocal);
    cClaimsD.localDeviceId = QStringLiteral("local-d");
    LanHandshake::Side claimsMyLocal = sideOf(b);
    claimsMyLocal.localDeviceId = QStringLiteral("local-self");
    LanHandshake::Side unknown = sideOf(b);
    unknown.deviceId = QStringLiteral("REG-Z");
    const Case cases[] = {
        {"as listed", sideOf(b), true},
        {"another key id", wrongKey, false},
        {"another key generation", oldGeneration, false},
        {"another local id than listed", otherLocal, false},
        {"no local id listed, one no other device answers to", cFree, true},
        {"no local id listed, another device's local id", cClaimsD, false},
        {"this device's own registry id", sideOf(self), false},
        {"this device's own local id", claimsMyLocal, false},
        {"not listed", unknown, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto admitted = a.admit(c.side);
        ASSERT_EQ(admitted.has_value(), c.admitted);
        if (admitted) {
            EXPECT_EQ(admitted->sessionPeerId, c.side.localDeviceId);
            const SyncAdmissionPeer& p = c.side.deviceId == b.deviceId ? b : unlistedLocal;
            EXPECT_EQ(admitted->signingKeySpki, *p.signingKeySpkiDer);
        }
    }
}

// No roster, an empty one or one of key epoch 0 admits nobody.
TEST_F(LanPeerAdmissionTest, WithoutARosterOfPeersNobodyIsAdmitted)
{
    const SyncAdmissionPeer b = listed(QStringLiteral("REG-B"), QStringLiteral("local-b"));
    EXPECT_FALSE(admission().admit(sideOf(b)));
    adopt({b}, 0);
    EXPECT_FALSE(admission().admit(sideOf(b)));
    adopt({b}, 1);
    EXPECT_TRUE(admission().admit(sideOf(b)));
}

// The roster is read at start, again only once it is older than its age or empty, and soon after
// a peer is refused as unknown: at most once in ten seconds however many are refused.
TEST_F(LanPeerAdmissionTest, TheRosterIsReadWhenDueAndRefusedPeersCannotMakeItReadAtWill)
{
    adopt({listed(QStringLiteral("REG-B"), QStringLiteral("local-b"))});
    LanPeerAdmission a = admission(std::chrono::minutes(30));
    a.refreshIfDue(true);
    EXPECT_EQ(reads, 1);
    a.refreshIfDue(false);
    EXPECT_EQ(reads, 1);  // fresh, not empty, nobody refused

    for (int i = 0; i < 5; ++i)
        a.unknownPeerRefused();
    EXPECT_EQ(reads, 1);  // within ten seconds of the last read: remembered for the next tick
    a.refreshIfDue(false);
    EXPECT_EQ(reads, 2);  // the tick reads it
    clock.steady += 10'000;
    a.unknownPeerRefused();
    EXPECT_EQ(reads, 3);
    a.unknownPeerRefused();
    EXPECT_EQ(reads, 3);

    clock.steady += 30 * 60'000;
    a.refreshIfDue(false);
    EXPECT_EQ(reads, 4);  // old
    roster->forget();
    a.refreshIfDue(false);
    EXPECT_EQ(reads, 5);  // empty
}
