// The admission roster as the program's sync composition keeps it current: it is read again
// when the transport lease is confirmed and when a peer's event names a device it does not
// list, and what was refused as from an unknown device is applied once the roster lists it.

#include "lan_test_device.h"
#include "services/patients/patient_records.h"
#include "services/sync/sync_admission_roster_reads.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "support/settable_clock.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using namespace lantest;

namespace {

template <typename P>
void waitFor(P predicate)
{
    // No deadline of its own: a wait that never ends is a hang ctest reports.
    while (!predicate()) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
}

class LanAdmissionRosterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        a = std::make_unique<Device>(dir.path() + QStringLiteral("/a"),
                                     Identity{QStringLiteral("1a000000-0000-4000-8000-00000000000a"), QStringLiteral("DEVA1234")},
                                     clock);
        b = std::make_unique<Device>(dir.path() + QStringLiteral("/b"),
                                     Identity{QStringLiteral("2b000000-0000-4000-8000-00000000000b"), QStringLiteral("DEVB5678")},
                                     clock);
    }
    void TearDown() override
    {
        if (a)
            a->stop();
        if (b)
            b->stop();
        b.reset();
        a.reset();
    }

    qint64 heldOnA()
    {
        return a->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE error_code = 'admission_unknown_device' "
                                       "AND status IN ('pending', 'needs_attention')"));
    }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    ClinicalTransportAuthorization authorization{*clock};
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
};

}  // namespace

// Device B was approved after A last read the roster: B's record reaches A, is refused and held;
// A's confirmation of its lease reads the roster, which now lists B, and the record is applied
// without B sending it again.
TEST_F(LanAdmissionRosterTest, ARecordOfADeviceApprovedSinceTheLastReadIsAppliedAfterTheLeaseIsConfirmed)
{
    a->adopt({a->asPeer(true)}, 1);
    // The registry lists B once B is approved.
    std::atomic<bool> approved{false};
    std::atomic<std::int64_t> revision{1};
    a->refreshRoster = [&] {
        if (!approved)
            return false;
        a->adopt({a->asPeer(true), b->asPeer(false)}, ++revision);
        return true;
    };
    authorization.activateStrict(300s, 1, {});
    a->start(authorization);
    ASSERT_TRUE(a->sync->rosterReads());
    authorization.revoke();

    // B's patient, as B's device sent it, refused by A's apply and held.
    b->service->patients().createPatient(SyncStoredRow{{QStringLiteral("patient_name"), QStringLiteral("Asha Rao")}});
    const SyncEventRecord fromB = b->outboxEvents().last();
    const SyncApplyResult refused = a->service->inboundApply().applySyncEvent(
        fromB, SyncInboundQuarantine::writer(fromB.id(), kTenant, QStringLiteral("lan:DEVB5678:") + fromB.id(),
                                             QStringLiteral("lan"), [this] { return clock->now(); }));
    ASSERT_EQ(refused.errorCode().value_or(QString()), QStringLiteral("admission_unknown_device"));
    EXPECT_EQ(a->service->inboundApply().heldAdmissionRefusals(), 1);

    // B is approved; the registry confirms A's authorization: the roster is read, and the held
    // record applied.
    approved = true;
    authorization.activateStrict(300s, 1, {});
    waitFor([&] { return revision.load() > 1; });
    waitFor([&] { return a->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = 'Asha Rao'")) == 1; });
    EXPECT_EQ(heldOnA(), 0);
    EXPECT_EQ(a->service->inboundApply().heldAdmissionRefusals(), 0);
}

// Over the LAN: the roster lists B without B's local event-source id, so the handshake admits B
// but A's apply refuses B's pushes; that refusal reads the roster again (which now carries the
// id), and the pushed record is applied on A without a restart.
TEST_F(LanAdmissionRosterTest, APushRefusedAsFromAnUnknownDeviceIsAppliedOnceTheRosterIsReadAgain)
{
    SyncAdmissionPeer bWithoutAlias = b->asPeer(false);
    bWithoutAlias.localDeviceId.clear();
    const QList<SyncAdmissionPeer> complete{a->asPeer(true), b->asPeer(false)};
    a->adopt({a->asPeer(true), bWithoutAlias}, 1);
    b->adopt(complete, 1);
    // The registry carries B's local id from the second read on (the first is the one at LAN's start).
    std::atomic<int> reads{0};
    a->refreshRoster = [&] {
        if (++reads < 2)
            return false;
        a->adopt(complete, reads.load());
        return true;
    };
    authorization.activateStrict(300s, 1, {});
    a->start(authorization);
    b->start(authorization);
    a->lan().connectTo(QHostAddress::LocalHost, b->lan().sessionPort());
    waitFor([&] { return a->peers() == 1 && b->peers() == 1; });

    b->service->patients().createPatient(SyncStoredRow{{QStringLiteral("patient_name"), QStringLiteral("Kiran Das")}});
    waitFor([&] { return a->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name = 'Kiran Das'")) == 1; });
    EXPECT_GE(reads.load(), 2);
    EXPECT_EQ(heldOnA(), 0);
    // The roster A holds now names B by its local id too.
    EXPECT_TRUE(a->roster->isAdmitted(b->identity.localId));
}

// A peer's word that the clinic's device list changed (sent after a device was approved or
// revoked there) has this device read the roster again; it changes no standing by itself.
TEST_F(LanAdmissionRosterTest, APeersDeviceListUpdateHasTheRosterReadAgain)
{
    const QList<SyncAdmissionPeer> both{a->asPeer(true), b->asPeer(false)};
    a->adopt(both, 1);
    b->adopt(both, 1);
    std::atomic<int> reads{0};
    b->refreshRoster = [&] {
        ++reads;
        return false;
    };
    authorization.activateStrict(300s, 1, {});
    a->start(authorization);
    b->start(authorization);
    a->lan().connectTo(QHostAddress::LocalHost, b->lan().sessionPort());
    waitFor([&] { return a->peers() == 1 && b->peers() == 1; });
    waitFor([&] { return b->sync->rosterReads()->completedReads() >= 1; });  // the one at LAN's start
    const int before = reads.load();

    a->sync->p2p().broadcastUpdate(QStringLiteral("device_list_update"), JsonObject{{QStringLiteral("devices"), JsonValue(JsonArray{})}});
    waitFor([&] { return reads.load() > before; });
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM authorized_devices")), 0);
    EXPECT_TRUE(b->roster->isAdmitted(a->identity.localId));
}
