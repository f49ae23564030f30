/*
 * Checks the admission roster together with the SQLite store that keeps its floor, the newest
 * authority snapshot accepted so far. An adoption passes through the bound store first, and a
 * snapshot the store refuses leaves the roster as it was. The tests follow that path from plain
 * peer lookup and the store's own rules to adoption, expiry, forgetting and the steps of a
 * restore. A drain leaves the roster waiting until the rebind is cancelled or moved to another
 * store. Time comes from a settable clock, so expiry is tested without waiting.
 */
#include "services/local_db/local_db_test_support.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
constexpr std::int64_t kT0 = 1'800'000'000'000;  // ms

// The defaults let a test change one field and keep the rest equal. floorAt(5, kT0) has the times
// kT0-1000, kT0 and kT0+120000, epoch 2, authorization revision 3 and a digest of 64 times "a".
SyncAdmissionAuthorityFloor floorAt(std::int64_t revision, std::int64_t serverMs, QChar digest = u'a',
                                    std::int64_t epoch = 2, std::int64_t authorization = 3)
{
    return SyncAdmissionAuthorityFloor{kTenant, QStringLiteral("lic-1"), QStringLiteral("registry.lic-1"), revision,
                                       serverMs - 1000, serverMs, serverMs + 120'000, epoch, authorization,
                                       QString(64, digest)};
}

// Key id and key bytes are built from the alias, so a lookup can be traced to its peer: AAAA0001
// gives "key-AAAA0001" and "spki-AAAA0001".
SyncAdmissionPeer peer(const QString& id, const QString& alias, bool admin = false)
{
    SyncAdmissionPeer p;
    p.deviceId = id;
    p.localDeviceId = alias;
    p.signingKeyId = QStringLiteral("key-") + alias;
    p.keyGeneration = 1;
    p.signingKeySpkiDer = QByteArray("spki-") + alias.toLatin1();
    p.isAdmin = admin;
    return p;
}

// Epoch and authorization revision of the peers are copied from the floor, so the two halves of
// the snapshot agree. Of the two peers only reg-a is an administrator.
SyncAdmissionAuthorityRoster rosterAt(const SyncAdmissionAuthorityFloor& floor)
{
    SyncAdmissionAuthorityRoster r;
    r.peers = std::make_shared<SyncAdmissionRosterPeers>(
        QList<SyncAdmissionPeer>{peer(QStringLiteral("reg-a"), QStringLiteral("AAAA0001"), true),
                                 peer(QStringLiteral("reg-b"), QStringLiteral("BBBB0002"))},
        floor.keyEpochFloor, floor.authorizationRevision);
    r.floor = floor;
    return r;
}

// Each test gets a fresh fixture. Members are destroyed in reverse order, so the roster goes
// before the clock it was built with and before the directory that holds the database files.
struct RosterTest : ::testing::Test {
    QTemporaryDir dir;
    DatabaseFactory factory;
    SettableClock clock{Instant::fromMicros(kT0 * 1000)};
    SyncAdmissionRoster roster{clock};

    // The same name opens the same file again, which is how a test looks at a floor after closing
    // its database.
    std::shared_ptr<Database> open(const QString& name)
    {
        auto db = factory.open(dir.filePath(name), local_db_test::plainOptions());
        db->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        return db;
    }
    // Each call makes a new store object, even for the same database. The roster tells stores
    // apart by object, so a test that rebinds or cancels must keep the pointer it bound.
    std::shared_ptr<SqliteSyncAdmissionAuthorityFloorStore> store(const std::shared_ptr<Database>& db)
    {
        return std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db);
    }
};

TEST(SyncAdmissionRosterPeers, AdmitsByRegistryIdOrAliasAndAnEmptyRegistryAdmitsEveryone)
{
    // An empty result means admitted and a string is the reason for refusal. This holds for the
    // peer list alone: a roster that has forgotten its peers admits nobody.
    const SyncAdmissionRosterPeers empty;
    EXPECT_EQ(empty.admit(QStringLiteral("anyone")), std::nullopt);
    const SyncAdmissionRosterPeers peers({peer(QStringLiteral("reg-a"), QStringLiteral("AAAA0001"))}, 1, 1);
    EXPECT_EQ(peers.admit(QStringLiteral("reg-a")), std::nullopt);
    EXPECT_EQ(peers.admit(QStringLiteral("AAAA0001")), std::nullopt);
    EXPECT_EQ(peers.admit(QStringLiteral("CCCC0003")), QStringLiteral("admission_unknown_device"));
    EXPECT_EQ(peers.admit(QString()), QStringLiteral("admission_unknown_device"));
    ASSERT_TRUE(peers.peer(QStringLiteral("AAAA0001")).has_value());
    // A lookup by alias returns the full entry, including the registry id.
    EXPECT_EQ(peers.peer(QStringLiteral("AAAA0001"))->deviceId, QStringLiteral("reg-a"));
    EXPECT_EQ(peers.peer(QStringLiteral("AAAA0001"))->signingPublicKey, QByteArray("spki-AAAA0001"));
}

TEST_F(RosterTest, TheFloorNeverGoesBackAndAnEqualRevisionMustBeTheSameSnapshot)
{
    auto db = open("floor.db");
    auto s = store(db);
    ASSERT_TRUE(s->accept(floorAt(5, kT0), kT0));
    struct Case {
        const char* name;
        SyncAdmissionAuthorityFloor candidate;
        bool accepted;
    };
    auto laterTimes = floorAt(5, kT0 + 10);
    // The cases share one row and run in order. The refused ones come first, all measured against
    // revision 5 at kT0; the accepted ones then move the server time to kT0+10 and the revision to
    // 7. Revision 7 keeps epoch 2, so an equal epoch is enough, while epoch 1 is refused even
    // under a newer revision.
    const Case cases[] = {
        {"lower server revision", floorAt(4, kT0 + 5000), false},
        {"same revision, other digest", floorAt(5, kT0, u'b'), false},
        {"same revision, other key epoch", floorAt(5, kT0, u'a', 3), false},
        {"same revision, other authorization revision", floorAt(5, kT0, u'a', 2, 4), false},
        {"newer revision, older server time", floorAt(6, kT0 - 1), false},
        {"newer revision, lower key epoch", floorAt(6, kT0 + 10, u'c', 1), false},
        {"the same snapshot again", floorAt(5, kT0), true},
        {"same snapshot seen later", laterTimes, true},
        {"newer revision", floorAt(7, kT0 + 20, u'd', 2, 3), true},
    };
    for (const Case& c : cases) {
        // Loaded anew for each case, because an accepted candidate may have moved the floor.
        const auto before = s->load(floorAt(0, 0));
        EXPECT_EQ(s->accept(c.candidate, kT0 + 30), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(s->load(floorAt(0, 0))->serverRevision, before->serverRevision) << c.name;
        }
    }
    // The floor outlives the handle.
    db->close();
    // The store s was built from this pointer and is still in scope, so dropping the pointer alone
    // could not be relied on to close the file.
    db.reset();
    auto reopened = open("floor.db");
    const auto stored = store(reopened)->load(floorAt(0, 0));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->serverRevision, 7);
    EXPECT_EQ(stored->rosterDigest, QString(64, u'd'));
    // A floor of another authority certificate is its own row.
    auto other = floorAt(1, kT0);
    // Revision 1 is far below the 7 stored for the first certificate, so it can pass only if the
    // two are compared separately.
    other.authorityCertificateId = QStringLiteral("registry.lic-2");
    EXPECT_TRUE(store(reopened)->accept(other, kT0));
}

TEST_F(RosterTest, AdoptionNeedsABoundStoreAndAFloorAtOrAboveTheStoredOne)
{
    EXPECT_FALSE(roster.adoptVerifiedAuthority(rosterAt(floorAt(5, kT0))));  // no store yet
    auto db = open("roster.db");
    ASSERT_TRUE(roster.configureAuthorityFloorStore(store(db)));
    // Counts the listener calls. It must stay at 1 through the refused adoptions below, since they
    // change nothing a listener could read.
    int heard = 0;
    roster.addWriteListener([&] { ++heard; });
    ASSERT_TRUE(roster.adoptVerifiedAuthority(rosterAt(floorAt(5, kT0))));
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(roster.isAdmitted(QStringLiteral("AAAA0001")));
    EXPECT_TRUE(roster.isAdmitted(QStringLiteral("reg-b")));
    EXPECT_FALSE(roster.isAdmitted(QStringLiteral("CCCC0003")));
    EXPECT_TRUE(roster.isAdministrator(QStringLiteral("AAAA0001")));
    EXPECT_FALSE(roster.isAdministrator(QStringLiteral("BBBB0002")));

    // An older snapshot, or an equivocating one, is refused and the adopted one stays.
    EXPECT_FALSE(roster.adoptVerifiedAuthority(rosterAt(floorAt(4, kT0 + 1))));
    // Same revision and a later-looking digest: at an equal revision the digest must match,
    // whatever its value.
    EXPECT_FALSE(roster.adoptVerifiedAuthority(rosterAt(floorAt(5, kT0, u'e'))));
    EXPECT_EQ(roster.currentAuthority()->floor.serverRevision, 5);
    EXPECT_EQ(heard, 1);

    // A roster stops counting 6 hours after adoption (and when the clock goes back before it).
    clock.set(Instant::fromMicros((kT0 + 6 * 3600 * 1000 - 1) * 1000));
    EXPECT_EQ(roster.current()->peerCount(), 2);
    // Six hours are 21,600,000 ms and the end is exclusive: one millisecond earlier both peers
    // count, at the exact limit none do. The floor's last time, kT0+120000, has long passed by
    // then, so it does not end the peers' admission.
    clock.set(Instant::fromMicros((kT0 + 6 * 3600 * 1000) * 1000));
    EXPECT_EQ(roster.current()->peerCount(), 0);
    EXPECT_FALSE(roster.isAdmitted(QStringLiteral("AAAA0001")));
    // One millisecond before adoption the age is negative. It is under six hours, yet it must not
    // count as fresh.
    clock.set(Instant::fromMicros((kT0 - 1) * 1000));
    EXPECT_FALSE(roster.isAdmitted(QStringLiteral("AAAA0001")));
}

TEST_F(RosterTest, ForgetClearsPeersAndAuthorityWhileForgetAuthorityOnlyKeepsPeers)
{
    ASSERT_TRUE(roster.configureAuthorityFloorStore(store(open("roster.db"))));
    ASSERT_TRUE(roster.adoptVerifiedAuthority(rosterAt(floorAt(5, kT0))));
    int heard = 0;
    roster.addWriteListener([&] { ++heard; });
    // The counters are compared with their values after adoption, so the test does not depend on
    // where they start.
    const auto authority = roster.authorityRevision();
    const auto rosterRevision = roster.rosterRevision();

    roster.forgetAuthorityOnly();
    EXPECT_EQ(roster.authorityRevision(), authority + 1);
    EXPECT_EQ(roster.rosterRevision(), rosterRevision);
    EXPECT_FALSE(roster.currentAuthority().has_value());
    EXPECT_TRUE(roster.isAdmitted(QStringLiteral("AAAA0001")));
    // The peers are unchanged, so the listeners stay silent; only a change of the roster itself
    // calls them.
    EXPECT_EQ(heard, 0);

    roster.forget();
    // The authority was already gone, yet forget counts up again, so this revision counts the
    // calls and not only real losses.
    EXPECT_EQ(roster.authorityRevision(), authority + 2);
    EXPECT_EQ(roster.rosterRevision(), rosterRevision + 1);
    EXPECT_EQ(roster.current()->peerCount(), 0);
    EXPECT_EQ(roster.current()->keyEpoch(), 0);
    EXPECT_EQ(roster.current()->authorizationRevision(), 0);
    EXPECT_FALSE(roster.isAdmitted(QStringLiteral("AAAA0001")));
    EXPECT_EQ(heard, 1);
}

TEST_F(RosterTest, RestoreOrderDrainSecuresATerminalFloorThenCancelOrRebind)
{
    auto live = open("live.db");
    auto liveStore = store(live);
    ASSERT_TRUE(roster.configureAuthorityFloorStore(liveStore));
    EXPECT_TRUE(roster.configureAuthorityFloorStore(liveStore));  // already bound
    ASSERT_TRUE(roster.adoptVerifiedAuthority(rosterAt(floorAt(5, kT0))));
    // A different store cannot replace the bound one through configure; that takes a drain
    // followed by a rebind.
    EXPECT_FALSE(roster.configureAuthorityFloorStore(store(open("other.db"))));

    // Step 4: the dropped authority's floor is stored terminally stale in the live database.
    ASSERT_TRUE(roster.forgetAndDrainAuthority());
    EXPECT_FALSE(roster.currentAuthority().has_value());
    EXPECT_TRUE(liveStore->load(floorAt(0, 0))->terminalStale);
    // Nothing is adopted while the rebind is pending.
    EXPECT_FALSE(roster.adoptVerifiedAuthority(rosterAt(floorAt(6, kT0 + 10))));

    // The restore failed before closing: the rebind is cancelled on the store remembered.
    EXPECT_FALSE(roster.cancelAuthorityFloorStoreRebind(store(live)));  // not the bound store
    EXPECT_TRUE(roster.cancelAuthorityFloorStoreRebind(liveStore));
    // The first cancel used up the pending state, so a second has nothing to undo.
    EXPECT_FALSE(roster.cancelAuthorityFloorStoreRebind(liveStore));  // nothing pending any more
    // The snapshot that was secured can never come back; a newer one can.
    EXPECT_FALSE(roster.adoptVerifiedAuthority(rosterAt(floorAt(5, kT0))));
    // The drain left revision 5 terminal, so even the identical snapshot is refused, and revision
    // 6 is the first that can pass.
    ASSERT_TRUE(roster.adoptVerifiedAuthority(rosterAt(floorAt(6, kT0 + 10))));

    // A restore that closed and reopened: the open rebinds from the store bound before.
    ASSERT_TRUE(roster.forgetAndDrainAuthority());
    // A new file with an empty floor table stands in for the restored database.
    auto restored = open("restored.db");
    auto restoredStore = store(restored);
    EXPECT_FALSE(roster.rebindAuthorityFloorStore(store(live), restoredStore));  // not the bound one
    // The rebind needs the old store as proof of what was bound, and it ends the pending state, so
    // the cancel below finds nothing.
    ASSERT_TRUE(roster.rebindAuthorityFloorStore(liveStore, restoredStore));
    EXPECT_EQ(roster.boundFloorStore(), restoredStore);
    EXPECT_FALSE(roster.cancelAuthorityFloorStoreRebind(restoredStore));
    roster.forget();
    // Revision 6 was made terminal in the live store by the second drain. That it is adopted here
    // shows that the restored store now decides.
    EXPECT_TRUE(roster.adoptVerifiedAuthority(rosterAt(floorAt(6, kT0 + 10))));
    // Rebinding while an authority is held is refused.
    EXPECT_FALSE(roster.rebindAuthorityFloorStore(restoredStore, store(open("third.db"))));
}

TEST_F(RosterTest, DrainWithoutAStoreForAnAdoptedAuthorityCannotSecureIt)
{
    // No authority: nothing to secure.
    EXPECT_TRUE(roster.forgetAndDrainAuthority());
    // A null store cancels nothing, even right after a drain that succeeded.
    EXPECT_TRUE(roster.cancelAuthorityFloorStoreRebind(nullptr) == false);

    auto db = open("roster.db");
    // A separate roster is used because the fixture's own has just been drained.
    SyncAdmissionRoster fresh(clock);
    ASSERT_TRUE(fresh.configureAuthorityFloorStore(store(db)));
    ASSERT_TRUE(fresh.adoptVerifiedAuthority(rosterAt(floorAt(5, kT0))));
    // The store's table is gone: the terminal floor cannot be written.
    db->execute(QStringLiteral("DROP TABLE sync_admission_authority_floor"));
    // The failed write comes back as false and not as an exception, so a caller must check the
    // result before going on with a restore.
    EXPECT_FALSE(fresh.forgetAndDrainAuthority());
}

}  // namespace
