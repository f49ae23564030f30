#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/lan/lan_frame_reader.h"
#include "services/lan/lan_handshake.h"
#include "services/lan/lan_session_cipher.h"
#include "services/lan/lan_sync_service.h"
#include "services/local_db/local_db_test_support.h"
#include "services/security/device_key_gateway.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTcpSocket>
#include <QtEndian>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

// A clock whose wall time and steady time the test moves by hand.
class TestClock final : public Clock {
public:
    Instant now() const override { return Instant::fromMicros(_micros.load()); }
    std::int64_t monotonicMillis() const override { return _steady.load(); }
    void advance(std::chrono::milliseconds d)
    {
        _micros += d.count() * 1000;
        _steady += d.count();
    }

private:
    std::atomic<std::int64_t> _micros{1'800'000'000'000'000};
    std::atomic<std::int64_t> _steady{1'000'000};
};

// A device signing key in memory (the software key holder's signature form).
class TestKeys final : public DeviceKeyGateway {
public:
    explicit TestKeys(char seed) : scalar(QByteArray(31, '\0') + seed) {}
    QByteArray spki() const { return P256PublicKey::forScalar(scalar).spki(); }
    DeviceCryptoCapabilities capabilities() override { return {true, false}; }
    DevicePublicKeyBundle ensureKeyBundle() override { throw std::runtime_error("unused"); }
    QByteArray signDeviceMessage(QByteArrayView m) override { return P256Ecdsa::signDeterministic(scalar, m); }
    UserPresenceSignature signWithUserPresence(QByteArrayView, const QString&, std::chrono::microseconds) override
    {
        throw std::runtime_error("unused");
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override { throw std::runtime_error("unused"); }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { throw std::runtime_error("unused"); }
    QByteArray scalar;
};

template <typename P>
bool eventually(P predicate)
{
    // Waits, with no deadline of its own, for a condition the network threads will reach: how
    // long that takes depends on the load, and a wait that never ends is a hang ctest reports.
    while (!predicate())
        std::this_thread::sleep_for(2ms);
    return true;
}

struct Device {
    QString registryId;
    QString localId;
    std::shared_ptr<TestKeys> keys;
};

struct Node {
    std::unique_ptr<LanSyncService> service;
    std::mutex mutex;
    QList<std::pair<QString, JsonObject>> messages;
    QStringList closed;
    QList<JsonObject> accessRequests;
    QStringList connectedPeers;
    std::function<bool(const JsonObject&)> sender;  // the last session's, as the sync engine gets it
    std::function<void()> beforeConnected;            // set before connecting: runs in the callback first

    // The service's workers call into the members above until it is gone: it goes first.
    ~Node() { service.reset(); }

    QList<std::pair<QString, JsonObject>> received()
    {
        std::lock_guard lock(mutex);
        return messages;
    }
    QStringList closedCodes()
    {
        std::lock_guard lock(mutex);
        return closed;
    }
};

struct LanSyncServiceTest : ::testing::Test {
    QTemporaryDir dir;
    DatabaseFactory factory;
    TestClock clock;
    PointyCastleProtocolV2Crypto crypto;
    ClinicalTransportAuthorization authorization{clock};
    std::shared_ptr<SyncAdmissionRoster> roster = std::make_shared<SyncAdmissionRoster>(clock);
    std::shared_ptr<Database> db;
    Device a{"1a000000-0000-4000-8000-00000000000a", "AAAA0001", std::make_shared<TestKeys>('\x0a')};
    Device b{"2b000000-0000-4000-8000-00000000000b", "BBBB0002", std::make_shared<TestKeys>('\x0b')};
    Device e{"3e000000-0000-4000-8000-00000000000e", "EEEE0005", std::make_shared<TestKeys>('\x0e')};

    void SetUp() override
    {
        authorization.activateStrict(300s, 1, {});
        db = factory.open(dir.filePath("floor.db"), local_db_test::plainOptions());
        db->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        ASSERT_TRUE(roster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db)));
        adoptRoster({a, b}, 5);
    }

    void adoptRoster(const QList<Device>& listed, std::int64_t revision)
    {
        QList<SyncAdmissionPeer> peers;
        for (const Device& d : listed) {
            SyncAdmissionPeer p;
            p.deviceId = d.registryId;
            p.localDeviceId = d.localId;
            p.signingKeyId = QStringLiteral("key-") + d.localId;
            p.keyGeneration = 1;
            p.signingKeySpkiDer = d.keys->spki();
            p.isAdmin = true;
            peers.append(p);
        }
        SyncAdmissionAuthorityRoster r;
        r.peers = std::make_shared<SyncAdmissionRosterPeers>(peers, 1, 1);
        const std::int64_t now = clock.now().micros() / 1000;
        r.floor = SyncAdmissionAuthorityFloor{QStringLiteral("tenant-1"), QStringLiteral("lic-1"), QStringLiteral("registry.lic-1"),
                                              revision, now - 1000 + revision, now + revision, now + 60'000, 1, 1,
                                              QString(64, QChar(u'a' + int(revision % 6)))};
        ASSERT_TRUE(roster->adoptVerifiedAuthority(r));
    }

    std::unique_ptr<Node> node(const Device& d, const QString& code = QStringLiteral("CLINIC-42"),
                               std::shared_ptr<TestKeys> keys = nullptr, LanSyncService::Config config = {},
                               std::shared_ptr<SyncAdmissionRoster> nodeRoster = nullptr)
    {
        auto n = std::make_unique<Node>();
        Node* raw = n.get();
        LanSyncService::Environment env;
        env.identity = [d, code] {
            return std::optional<LanSyncService::LocalIdentity>(
                LanSyncService::LocalIdentity{d.registryId, d.localId, QStringLiteral("key-") + d.localId, 1, code});
        };
        env.onMessage = [raw](const QString& peer, const JsonObject& m, qsizetype, std::function<bool()>,
                              std::function<bool(const JsonObject&)>, quint64) {
            std::lock_guard lock(raw->mutex);
            raw->messages.append({peer, m});
        };
        env.onConnectionClosed = [raw](const QString& code) {
            std::lock_guard lock(raw->mutex);
            raw->closed.append(code);
        };
        env.onPeerConnected = [raw](const QString& peer, int, std::function<bool(const JsonObject&)> send,
                                    std::function<bool()>) {
            if (raw->beforeConnected)
                raw->beforeConnected();
            std::lock_guard lock(raw->mutex);
            raw->connectedPeers.append(peer);
            raw->sender = std::move(send);
            return true;
        };
        config.listenAddress = QHostAddress::LocalHost;
        config.sessionPort = 0;
        config.discoveryPort = 0;
        if (config.discoveryTargets.size() == 1 && config.discoveryTargets[0].first == QHostAddress(QHostAddress::Broadcast))
            config.discoveryTargets.clear();
        n->service = std::make_unique<LanSyncService>(authorization, nodeRoster ? nodeRoster : roster, keys ? keys : d.keys,
                                                      crypto, PointyCastleDeviceSignatureVerifier::instance(), clock,
                                                      std::move(env), config);
        n->service->setAccessRequestHandler([raw](const JsonObject& r) {
            std::lock_guard lock(raw->mutex);
            raw->accessRequests.append(r);
        });
        n->service->start(QStringLiteral("group-1"));
        return n;
    }

    static JsonObject pulse(const QString& id)
    {
        return JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_EVENT"))},
                          {QStringLiteral("event_type"), JsonValue(QStringLiteral("sync_pulse"))},
                          {QStringLiteral("payload"), JsonValue(JsonObject{{QStringLiteral("pulse_id"), JsonValue(id)}})}};
    }
};

TEST_F(LanSyncServiceTest, ListedDevicesWithOneCodeHandshakeAndExchangeSealedMessagesUnderTheirLocalIds)
{
    auto nodeA = node(a);
    auto nodeB = node(b);
    nodeA->service->connectTo(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(eventually([&] { return nodeA->service->connectedPeerCount() == 1 && nodeB->service->connectedPeerCount() == 1; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(nodeB->mutex);
        return !nodeB->connectedPeers.isEmpty();
    }));
    {
        std::lock_guard lock(nodeB->mutex);
        EXPECT_EQ(nodeB->connectedPeers, QStringList{a.localId});
    }
    EXPECT_EQ(nodeA->service->sendToConnectedPeers(pulse("p1")), 1);
    EXPECT_EQ(nodeB->service->sendToConnectedPeers(pulse("p2")), 1);
    ASSERT_TRUE(eventually([&] { return nodeB->received().size() == 1 && nodeA->received().size() == 1; }));
    EXPECT_EQ(nodeB->received()[0].first, a.localId);
    EXPECT_EQ(nodeB->received()[0].second, pulse("p1"));  // transport members checked and removed
    EXPECT_EQ(nodeA->received()[0].first, b.localId);

    // A renewal that lists the same devices keeps both sessions. A roster change would be heard
    // on each network thread before the sends below, so the sends reaching the peer show that
    // nothing was closed.
    roster->forgetAuthorityOnly();
    adoptRoster({a, b}, 6);
    EXPECT_EQ(nodeA->service->sendToConnectedPeers(pulse("p3")), 1);
    EXPECT_EQ(nodeB->service->sendToConnectedPeers(pulse("p4")), 1);
    ASSERT_TRUE(eventually([&] { return nodeB->received().size() == 2 && nodeA->received().size() == 2; }));
    EXPECT_EQ(nodeB->received()[1].second, pulse("p3"));
    EXPECT_EQ(nodeA->received()[1].second, pulse("p4"));

    // A roster that no longer lists B closes both sessions.
    adoptRoster({a}, 7);
    EXPECT_TRUE(eventually([&] { return nodeA->service->connectedPeerCount() == 0 && nodeB->service->connectedPeerCount() == 0; }));
}

// A burst of large messages handed to a session's sender from another thread, more than its
// socket's queue takes at once: every message the sender accepted reaches the peer, or the session
// is closed ("lan_send_queue_full") so that nothing it was given goes missing while it stays open.
TEST_F(LanSyncServiceTest, ASessionThatCannotTakeAnAcceptedMessageIsClosed)
{
    auto nodeA = node(a);
    auto nodeB = node(b);
    nodeA->service->connectTo(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(nodeB->mutex);
        return nodeB->sender != nullptr;
    }));
    std::function<bool(const JsonObject&)> send;
    {
        std::lock_guard lock(nodeB->mutex);
        send = nodeB->sender;
    }
    const QString filler(512 * 1024, QLatin1Char('x'));  // about 1 MiB as UTF-8 JSON once sealed
    int accepted = 0;
    for (int i = 0; i < 80; ++i) {
        JsonObject m = pulse(QStringLiteral("burst-%1").arg(i));
        m.insert(QStringLiteral("filler"), JsonValue(filler + filler));
        if (send(m))
            ++accepted;
    }
    ASSERT_GT(accepted, 0);
    ASSERT_TRUE(eventually([&] {
        return nodeA->received().size() == accepted || nodeB->closedCodes().contains(QStringLiteral("lan_send_queue_full"));
    }));
    if (nodeA->received().size() != accepted)
        EXPECT_TRUE(eventually([&] { return nodeB->service->connectedPeerCount() == 0; }));
    // The peer never saw a gap in the counters (a frame sealed but not queued).
    EXPECT_FALSE(nodeA->closedCodes().contains(QStringLiteral("lan_frame_counter")));
}

// The same through a broadcast: a frame sealed for a session whose queue cannot take it has
// spent its counter, so that session is closed at once ("lan_send_queue_full") rather than left
// open to fail at its next frame on the peer's side ("lan_frame_counter").
TEST_F(LanSyncServiceTest, ABroadcastThatASessionCannotTakeClosesItThere)
{
    auto nodeA = node(a);
    auto nodeB = node(b);
    nodeA->service->connectTo(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(eventually([&] { return nodeA->service->connectedPeerCount() == 1 && nodeB->service->connectedPeerCount() == 1; }));
    const QString filler(1024 * 1024, QLatin1Char('y'));
    int reached = 0;
    int sent = 0;
    for (; sent < 80 && nodeB->service->connectedPeerCount() == 1; ++sent) {
        JsonObject m = pulse(QStringLiteral("wide-%1").arg(sent));
        m.insert(QStringLiteral("filler"), JsonValue(filler));
        reached += nodeB->service->sendToConnectedPeers(m);
    }
    ASSERT_GT(reached, 0);
    ASSERT_TRUE(eventually([&] {
        return nodeA->received().size() == reached || nodeB->closedCodes().contains(QStringLiteral("lan_send_queue_full"));
    }));
    // A small message after the burst: it arrives in order, or the session was closed.
    const int after = nodeB->service->sendToConnectedPeers(pulse(QStringLiteral("after")));
    if (after == 1) {
        EXPECT_TRUE(eventually([&] { return !nodeA->received().isEmpty() && nodeA->received().last().second == pulse(QStringLiteral("after")); }));
    }
    EXPECT_FALSE(nodeA->closedCodes().contains(QStringLiteral("lan_frame_counter")));
}

// Large messages (sealed and opened beside the network thread) mixed with small ones (sealed
// and opened on it), both ways at once and from a session's sender on another thread too: each
// side gets every message whole, in the order it was sent.
TEST_F(LanSyncServiceTest, LargeAndSmallMessagesArriveWholeAndInOrder)
{
    auto nodeA = node(a);
    auto nodeB = node(b);
    nodeA->service->connectTo(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(nodeB->mutex);
        return nodeB->sender != nullptr && nodeA->service->connectedPeerCount() == 1;
    }));
    std::function<bool(const JsonObject&)> senderB;
    {
        std::lock_guard lock(nodeB->mutex);
        senderB = nodeB->sender;
    }
    const auto message = [](const QString& id, int i) {
        JsonObject m = pulse(id);
        // Every third one large (a media message's size), the others small.
        if (i % 3 == 0)
            m.insert(QStringLiteral("data"), JsonValue(QString(300'000 + i, QChar(u'a' + i % 26))));
        return m;
    };
    constexpr int kEach = 24;
    std::thread fromB([&] {
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(senderB(message(QStringLiteral("b%1").arg(i), i)));
    });
    for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(nodeA->service->sendToConnectedPeers(message(QStringLiteral("a%1").arg(i), i)), 1);
    fromB.join();
    ASSERT_TRUE(eventually([&] { return nodeB->received().size() == kEach && nodeA->received().size() == kEach; }));
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(nodeB->received()[i].second, message(QStringLiteral("a%1").arg(i), i)) << i;
        EXPECT_EQ(nodeA->received()[i].second, message(QStringLiteral("b%1").arg(i), i)) << i;
    }
    EXPECT_EQ(nodeA->closedCodes(), QStringList());
    EXPECT_EQ(nodeB->closedCodes(), QStringList());
    // Closing while large frames are under way in both directions waits for them and drops them.
    for (int i = 0; i < 6; ++i) {
        nodeA->service->sendToConnectedPeers(message(QStringLiteral("late-a%1").arg(i), 0));
        senderB(message(QStringLiteral("late-b%1").arg(i), 0));
    }
    nodeA->service->dispose();
    EXPECT_TRUE(eventually([&] { return nodeB->service->connectedPeerCount() == 0; }));
}

// A service destroyed while one of its callbacks still runs (held here on a latch) and while
// large frames are on their way to it: the destructor returns only after the callback has
// returned, so whatever the callback uses may go right after it, never before.
TEST_F(LanSyncServiceTest, DestroyingAServiceWaitsForTheCallbackItIsRunning)
{
    auto nodeA = node(a);
    auto nodeB = node(b);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic_bool entered{false};
    std::atomic_bool destroyed{false};
    std::atomic_bool destroyedBeforeReturn{true};
    nodeA->beforeConnected = [&] {
        entered = true;
        released.wait();
        destroyedBeforeReturn = destroyed.load();
    };
    nodeA->service->connectTo(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(nodeB->mutex);
        return entered.load() && nodeB->sender != nullptr;
    }));
    std::function<bool(const JsonObject&)> senderB;
    {
        std::lock_guard lock(nodeB->mutex);
        senderB = nodeB->sender;
    }
    // Large frames to A, opened on its lane while it goes.
    for (int i = 0; i < 6; ++i) {
        JsonObject m = pulse(QStringLiteral("large-%1").arg(i));
        m.insert(QStringLiteral("data"), JsonValue(QString(400'000, QChar(u'a' + i))));
        senderB(m);
    }
    std::thread destroyer([&] {
        nodeA->service.reset();
        destroyed = true;
    });
    // A's sessions are closed (B hears it) before the destructor waits for A's workers.
    EXPECT_TRUE(eventually([&] { return nodeB->service->connectedPeerCount() == 0; }));
    release.set_value();
    destroyer.join();
    EXPECT_FALSE(destroyedBeforeReturn.load());
    std::lock_guard lock(nodeA->mutex);
    EXPECT_EQ(nodeA->connectedPeers, QStringList{b.localId});
}

// The initiator's half of a handshake with a node, done by hand as device A: HELLO sent and
// HELLO_ACK read; the CONFIRM is left to the caller, with the session's cipher.
struct HandInitiator {
    QByteArray confirmFrame;
    std::unique_ptr<LanSessionCipher> cipher;
};

HandInitiator handshakeByHand(QTcpSocket& socket, const Device& as, const ProtocolV2Crypto& crypto, const Clock& clock)
{
    const QByteArray ephemeral = QByteArray(31, '\0') + '\x5a';
    LanHandshake::Side mine{2, as.registryId, as.localId, QStringLiteral("key-") + as.localId, 1,
                            P256PublicKey::forScalar(ephemeral).spki(), QByteArray(LanHandshake::NonceBytes, '\x07')};
    socket.write(LanFrameReader::frame(JsonWriter::write(JsonValue(JsonObject{
        {QStringLiteral("type"), JsonValue(QStringLiteral("HELLO"))}, {QStringLiteral("side"), JsonValue(mine.toJson())}}))));
    QByteArray in;
    while (in.size() < 4 || in.size() < 4 + qsizetype(qFromBigEndian<quint32>(in.constData()))) {
        EXPECT_TRUE(socket.waitForReadyRead(-1)) << in.size();
        in += socket.readAll();
    }
    const JsonReader::Result ack = JsonReader::read(in.mid(4, qFromBigEndian<quint32>(in.constData())));
    EXPECT_TRUE(ack.ok() && ack.value.isObject());
    EXPECT_EQ(ack.value.toObject().value(QStringLiteral("type")).toString(), QStringLiteral("HELLO_ACK"));
    const auto theirs = LanHandshake::Side::fromJson(ack.value.toObject().value(QStringLiteral("side")).toObject());
    if (!theirs)
        return {};

    const SecureBuffer clinicKey = LanHandshake::clinicKey(crypto, QStringLiteral("CLINIC-42"));
    const QByteArray transcript = LanHandshake::transcript(QStringLiteral("confirm"), mine, *theirs);
    const JsonObject confirm{
        {QStringLiteral("type"), JsonValue(QStringLiteral("CONFIRM"))},
        {QStringLiteral("signature"), JsonValue(ProtocolV2Framing::base64UrlNoPadding(as.keys->signDeviceMessage(transcript)))},
        {QStringLiteral("license_key"), JsonValue(LanHandshake::transcriptProof(crypto, clinicKey, transcript))}};
    const SecureBuffer shared = P256KeyAgreement::sharedSecret(ephemeral, ProtocolV2Spki::parseP256(theirs->ephemeralSpki));
    LanHandshake::SessionKeys keys = LanHandshake::sessionKeys(crypto, shared, mine, *theirs, clinicKey);
    HandInitiator out;
    out.confirmFrame = LanFrameReader::frame(JsonWriter::write(JsonValue(confirm)));
    out.cipher = std::make_unique<LanSessionCipher>(crypto, clock, std::move(keys.initiatorToResponder),
                                                    std::move(keys.responderToInitiator), std::move(keys.hmac),
                                                    LanHandshake::staticProof(crypto, clinicKey));
    return out;
}

// The CONFIRM and the first part of the initiator's first sealed frame (more than any handshake
// frame may hold) go out in one write and reach the responder in one read: the session begins,
// and the sealed frame is its first message.
TEST_F(LanSyncServiceTest, AFirstSealedFrameThatArrivesWithTheConfirmIsTaken)
{
    auto nodeB = node(b);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(socket.waitForConnected(-1));
    HandInitiator hand = handshakeByHand(socket, a, crypto, clock);
    ASSERT_TRUE(hand.cipher);
    JsonObject large = pulse(QStringLiteral("p-large"));
    large.insert(QStringLiteral("payload"),
                 JsonValue(JsonObject{{QStringLiteral("pulse_id"), JsonValue(QStringLiteral("p-large"))},
                                      {QStringLiteral("padding"), JsonValue(QString(32 * 1024, u'x'))}}));
    const auto sealed = hand.cipher->seal(large);
    ASSERT_TRUE(sealed.has_value());
    // The CONFIRM and half of the sealed frame first: the session begins while the rest is on its way.
    const QByteArray first = LanFrameReader::frame(*sealed);
    socket.write(hand.confirmFrame + first.left(first.size() / 2));
    ASSERT_TRUE(socket.waitForBytesWritten(-1));
    ASSERT_TRUE(eventually([&] { return nodeB->service->connectedPeerCount() == 1 || !nodeB->closedCodes().isEmpty(); }));
    EXPECT_EQ(nodeB->closedCodes(), QStringList());
    socket.write(first.mid(first.size() / 2));
    ASSERT_TRUE(socket.waitForBytesWritten(-1));

    ASSERT_TRUE(eventually([&] { return !nodeB->received().isEmpty() || !nodeB->closedCodes().isEmpty(); }));
    EXPECT_EQ(nodeB->closedCodes(), QStringList());
    ASSERT_EQ(nodeB->received().size(), 1);
    EXPECT_EQ(nodeB->received()[0].first, a.localId);
    EXPECT_EQ(nodeB->received()[0].second, large);
    EXPECT_EQ(nodeB->service->connectedPeerCount(), 1);
}

// A burst of sealed frames, large ones (opened beside the network thread) and small ones behind
// them, with a bad frame in the middle: the session ends at that frame with its code (a small
// frame opened out of turn would end it with another), and none of the frames behind it (read,
// perhaps queued for opening already) is handed on.
TEST_F(LanSyncServiceTest, ABadFrameInABurstEndsTheSessionThereAndNothingBehindItIsHandedOn)
{
    struct Case {
        const char* name;
        const char* code;
        bool replay;  // the bad frame: an earlier frame again, or the next one altered
    };
    for (const Case& c : {Case{"altered", "lan_frame_authentication", false}, Case{"replayed", "lan_frame_counter", true}}) {
        SCOPED_TRACE(c.name);
        auto nodeB = node(b);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, nodeB->service->sessionPort());
        ASSERT_TRUE(socket.waitForConnected(-1));
        HandInitiator hand = handshakeByHand(socket, a, crypto, clock);
        ASSERT_TRUE(hand.cipher);
        socket.write(hand.confirmFrame);
        ASSERT_TRUE(socket.waitForBytesWritten(-1));
        ASSERT_TRUE(eventually([&] { return nodeB->service->connectedPeerCount() == 1; }));

        const auto message = [](int i) {
            JsonObject m = pulse(QStringLiteral("burst-%1").arg(i));
            if (i % 3 != 1)
                m.insert(QStringLiteral("data"), JsonValue(QString(200'000 + i, QChar(u'a' + i))));
            return m;
        };
        constexpr int kGood = 4;  // before the bad frame
        QByteArray burst;
        QByteArray second;
        for (int i = 0; i < kGood; ++i) {
            const QByteArray frame = LanFrameReader::frame(*hand.cipher->seal(message(i)));
            if (i == 1)
                second = frame;
            burst += frame;
        }
        if (c.replay) {
            burst += second;
        } else {
            QByteArray bad = LanFrameReader::frame(*hand.cipher->seal(message(kGood)));
            // Another symbol of the alphabet in the ciphertext: it decodes, and fails its tag.
            char& symbol = bad[bad.size() / 2];
            symbol = symbol == 'A' ? 'B' : 'A';
            burst += bad;
        }
        for (int i = kGood + 1; i < kGood + 6; ++i)
            burst += LanFrameReader::frame(*hand.cipher->seal(message(i)));
        socket.write(burst);
        ASSERT_TRUE(socket.waitForBytesWritten(-1));

        ASSERT_TRUE(eventually([&] { return !nodeB->closedCodes().isEmpty(); }));
        nodeB->service->dispose();  // returns once its workers have handed on what they took
        // What the inbound side had not run yet when the session ended is dropped with it (its
        // fence): the frames before the bad one arrive as a prefix, whole and in order.
        const auto received = nodeB->received();
        ASSERT_LE(received.size(), kGood);
        for (int i = 0; i < received.size(); ++i)
            EXPECT_EQ(received[i].second, message(i)) << i;
        EXPECT_EQ(nodeB->closedCodes(), QStringList{QString::fromLatin1(c.code)});
    }
}

// A peer that stops reading: large broadcasts fill the session's queue, and the first frame it
// cannot take (sealed, so its counter spent) closes the session there with "lan_send_queue_full".
// Everything the peer then reads of the stream opens in order, with no counter missing, however
// far the queue had filled.
TEST_F(LanSyncServiceTest, AFrameThatAFullQueueCannotTakeClosesItsSessionWithNoGap)
{
    auto nodeB = node(b);
    QTcpSocket socket;
    socket.setReadBufferSize(64 * 1024);  // what the kernel holds for it, no more
    socket.connectToHost(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(socket.waitForConnected(-1));
    HandInitiator hand = handshakeByHand(socket, a, crypto, clock);
    ASSERT_TRUE(hand.cipher);
    socket.write(hand.confirmFrame);
    ASSERT_TRUE(socket.waitForBytesWritten(-1));
    ASSERT_TRUE(eventually([&] { return nodeB->service->connectedPeerCount() == 1; }));

    // Far more than the queue and the kernel's buffers on both ends hold together.
    const QString filler(512 * 1024, u'q');
    int reached = 0;
    int sent = 0;
    for (; sent < 160 && !nodeB->closedCodes().contains(QStringLiteral("lan_send_queue_full")); ++sent) {
        JsonObject m = pulse(QStringLiteral("full-%1").arg(sent));
        m.insert(QStringLiteral("filler"), JsonValue(filler + filler));
        reached += nodeB->service->sendToConnectedPeers(m);
    }
    ASSERT_TRUE(nodeB->closedCodes().contains(QStringLiteral("lan_send_queue_full"))) << sent;
    EXPECT_EQ(nodeB->service->connectedPeerCount(), 0);
    EXPECT_EQ(nodeB->service->sendToConnectedPeers(pulse(QStringLiteral("after"))), 0);

    // What reached the stream before the close: every frame opens, one counter after another.
    socket.setReadBufferSize(0);
    LanFrameReader reader;
    QList<QByteArray> frames;
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(-1))
            break;
        ASSERT_TRUE(reader.feed(socket.readAll(), frames));
    }
    ASSERT_FALSE(frames.isEmpty());
    EXPECT_LT(frames.size(), reached);
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const LanSessionCipher::Opened opened = hand.cipher->open(frames[i]);
        ASSERT_TRUE(opened.message.has_value()) << i << ' ' << opened.error.toStdString();
        EXPECT_EQ(opened.message->value(QStringLiteral("payload")).toObject().value(QStringLiteral("pulse_id")).toString(),
                  QStringLiteral("full-%1").arg(i));
    }
}

TEST_F(LanSyncServiceTest, ADiscoveryDatagramPromptsTheLowerIdToConnect)
{
    auto nodeA = node(a);
    LanSyncService::Config toA;
    toA.discoveryTargets = {{QHostAddress::LocalHost, nodeA->service->discoveryPort()}};
    auto nodeB = node(b, QStringLiteral("CLINIC-42"), nullptr, toA);
    nodeB->service->sendDiscovery();
    EXPECT_TRUE(eventually([&] { return nodeA->service->connectedPeerCount() == 1 && nodeB->service->connectedPeerCount() == 1; }));
}

TEST_F(LanSyncServiceTest, AnUnlistedKeyOrAnotherCodeIsRefusedAndNothingIsAdmitted)
{
    struct Case {
        const char* name;
        Device as;
        QString code;
        std::shared_ptr<TestKeys> keys;
        const char* refusal;  // on the listed side
    };
    const Case cases[] = {
        {"right code, unlisted device", e, QStringLiteral("CLINIC-42"), nullptr, "lan_handshake_unknown_peer"},
        {"right code, listed id, other key", b, QStringLiteral("CLINIC-42"), e.keys, "lan_handshake_signature"},
        {"listed key, wrong code", b, QStringLiteral("CLINIC-41"), nullptr, "lan_handshake_proof"},
    };
    auto nodeA = node(a);
    for (const Case& c : cases) {
        // The attacker's own roster lists it, so it goes through with its side.
        auto attackerRoster = std::make_shared<SyncAdmissionRoster>(clock);
        QTemporaryDir attackerDir;
        auto attackerDb = factory.open(attackerDir.filePath("floor.db"), local_db_test::plainOptions());
        attackerDb->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        ASSERT_TRUE(attackerRoster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(attackerDb)));
        {
            SyncAdmissionPeer listedA;
            listedA.deviceId = a.registryId;
            listedA.localDeviceId = a.localId;
            listedA.signingKeyId = QStringLiteral("key-") + a.localId;
            listedA.keyGeneration = 1;
            listedA.signingKeySpkiDer = a.keys->spki();
            SyncAdmissionAuthorityRoster r;
            r.peers = std::make_shared<SyncAdmissionRosterPeers>(QList<SyncAdmissionPeer>{listedA}, 1, 1);
            const std::int64_t now = clock.now().micros() / 1000;
            r.floor = SyncAdmissionAuthorityFloor{"t", "l", "c", 1, now - 1000, now, now + 60'000, 1, 1, QString(64, u'b')};
            ASSERT_TRUE(attackerRoster->adoptVerifiedAuthority(r));
        }
        const qsizetype before = nodeA->closedCodes().size();
        auto attacker = node(c.as, c.code, c.keys, {}, attackerRoster);
        // With another code the attacker answers A's HELLO, so that A checks the attacker's proof.
        if (c.code != QLatin1String("CLINIC-42"))
            nodeA->service->connectTo(QHostAddress::LocalHost, attacker->service->sessionPort());
        else
            attacker->service->connectTo(QHostAddress::LocalHost, nodeA->service->sessionPort());
        ASSERT_TRUE(eventually([&] { return nodeA->closedCodes().size() > before; })) << c.name;
        EXPECT_EQ(nodeA->closedCodes().last(), QString::fromLatin1(c.refusal)) << c.name;
        EXPECT_EQ(nodeA->service->connectedPeerCount(), 0) << c.name;
        EXPECT_TRUE(nodeA->received().isEmpty()) << c.name;
    }
}

TEST_F(LanSyncServiceTest, BadFramesCloseTheConnectionAndAFloodOfConnectsIsRefused)
{
    auto nodeA = node(a);
    const quint16 port = nodeA->service->sessionPort();
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* code;
    };
    const QByteArray oversized = QByteArray::fromHex("00a00001");
    const Case cases[] = {
        {"10,485,761-byte length", oversized, "lan_frame_length"},
        {"not JSON", LanFrameReader::frame("{not json"), "lan_frame_malformed"},
        {"a sealed-looking frame before any handshake", LanFrameReader::frame("{\"n\":1,\"c\":\"AAAA\"}"), "lan_handshake_unexpected"},
        {"HELLO with a bad side", LanFrameReader::frame("{\"type\":\"HELLO\",\"side\":{}}"), "lan_handshake_malformed"},
    };
    for (const Case& c : cases) {
        const qsizetype before = nodeA->closedCodes().size();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(socket.waitForConnected(-1)) << c.name;
        socket.write(c.bytes);
        ASSERT_TRUE(socket.waitForBytesWritten(-1)) << c.name;
        ASSERT_TRUE(eventually([&] { return nodeA->closedCodes().size() > before; })) << c.name;
        EXPECT_EQ(nodeA->closedCodes().last(), QString::fromLatin1(c.code)) << c.name;
    }

    // A truncated frame holds nothing and ends with its connection; the service stays up.
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(socket.waitForConnected(-1));
        socket.write(QByteArray::fromHex("00000064") + "{\"type\":");
        socket.waitForBytesWritten(-1);
        socket.abort();
    }

    // 200 connects from one address within the same second (the test's steady clock stands still):
    // beyond the first ten of that second every one is refused at once. They go out ten at a time
    // so that the kernel's listen queue never drops one, whatever the load.
    const qsizetype before = nodeA->closedCodes().size();
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 10; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        for (auto it = flood.end() - 10; it != flood.end(); ++it)
            ASSERT_TRUE((*it)->waitForConnected(-1));
    }
    ASSERT_TRUE(eventually([&] { return nodeA->closedCodes().size() - before >= 195; }));
    EXPECT_EQ(nodeA->closedCodes().mid(before), QStringList(nodeA->closedCodes().size() - before, "lan_connection_limit"));
    EXPECT_EQ(nodeA->service->connectedPeerCount(), 0);
    EXPECT_TRUE(nodeA->service->isRunning());
}

TEST_F(LanSyncServiceTest, AnAccessRequestIsHeardOnceAndAnsweredOnItsConnection)
{
    auto nodeA = node(a);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, nodeA->service->sessionPort());
    ASSERT_TRUE(socket.waitForConnected(-1));
    const QByteArray request = "{\"type\":\"ACCESS_REQUEST\",\"device_id\":\"pending-1\",\"device_name\":\"Reception PC\"}";
    socket.write(LanFrameReader::frame(request));
    socket.waitForBytesWritten(-1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(nodeA->mutex);
        return nodeA->accessRequests.size() == 1;
    }));
    {
        std::lock_guard lock(nodeA->mutex);
        EXPECT_EQ(nodeA->accessRequests[0].value(QStringLiteral("device_name")).toString(), QStringLiteral("Reception PC"));
        EXPECT_EQ(nodeA->accessRequests[0].value(QStringLiteral("device_id")).toString(), QStringLiteral("pending-1"));
    }
    EXPECT_FALSE(nodeA->service->sendAccessResponse(QStringLiteral("someone-else"), QStringLiteral("denied")));
    ASSERT_TRUE(nodeA->service->sendAccessResponse(QStringLiteral("pending-1"), QStringLiteral("denied")));
    QByteArray answer;
    while (answer.size() < 4 || answer.size() < 4 + qsizetype(qFromBigEndian<quint32>(answer.constData()))) {
        ASSERT_TRUE(socket.waitForReadyRead(-1)) << answer.size();
        answer += socket.readAll();
    }
    EXPECT_EQ(answer.mid(4), QByteArray("{\"type\":\"ACCESS_RESPONSE\",\"status\":\"denied\"}"));
    EXPECT_EQ(nodeA->service->connectedPeerCount(), 0);  // a request is never a session

    // A second request on the same connection closes it.
    const qsizetype before = nodeA->closedCodes().size();
    socket.write(LanFrameReader::frame(request));
    socket.waitForBytesWritten(-1);
    ASSERT_TRUE(eventually([&] { return nodeA->closedCodes().size() > before; }));
    EXPECT_EQ(nodeA->closedCodes().last(), QStringLiteral("lan_access_request_refused"));
}

TEST_F(LanSyncServiceTest, ALapsedLeaseStopsLanAtItsNextSendAndSilenceEndsASession)
{
    auto nodeA = node(a);
    auto nodeB = node(b);
    nodeA->service->connectTo(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(eventually([&] { return nodeA->service->connectedPeerCount() == 1 && nodeB->service->connectedPeerCount() == 1; }));

    // 120 s without a frame from B: A closes the session at its next maintenance pass.
    clock.advance(119'999ms);
    nodeA->service->runMaintenance();
    EXPECT_EQ(nodeA->service->connectedPeerCount(), 1);
    clock.advance(1ms);
    // (The lease was taken for 300 s; 120 s have passed.)
    nodeA->service->runMaintenance();
    EXPECT_EQ(nodeA->service->connectedPeerCount(), 0);
    EXPECT_TRUE(nodeA->closedCodes().contains(QStringLiteral("lan_session_silent")));

    // The lease lapses: the count is 0 at once and the next send stops every socket and timer.
    nodeA->service->connectTo(QHostAddress::LocalHost, nodeB->service->sessionPort());
    ASSERT_TRUE(eventually([&] { return nodeA->service->connectedPeerCount() == 1; }));
    authorization.revoke();
    EXPECT_EQ(nodeA->service->connectedPeerCount(), 0);
    EXPECT_EQ(nodeA->service->sendToConnectedPeers(pulse("late")), 0);
    EXPECT_FALSE(nodeA->service->isRunning());
    EXPECT_TRUE(nodeB->received().isEmpty());
    // Only a new start under a new lease brings it back.
    authorization.activateStrict(300s, 1, {});
    nodeA->service->start(QStringLiteral("group-1"));
    EXPECT_TRUE(nodeA->service->isRunning());
}

}  // namespace

// Connections that never start a handshake (one idle host, or many hosts at once) hold only the
// places kept for unfinished handshakes: a listed peer's handshake succeeds beside them, and the
// handshake deadline closes them.
TEST_F(LanSyncServiceTest, IdleUnauthenticatedConnectionsNeverKeepAListedPeerOut)
{
    struct Case {
        const char* name;
        int addresses;    // sources 127.0.0.2, 127.0.0.3, ...
        int perAddress;   // connections each opens
        bool spread;      // a second between every ten, so that the per-second limit does not stop them
    };
    const Case cases[] = {
        {"16 from one address over two seconds", 1, 16, true},
        {"500 from one address at once", 1, 500, false},
        {"500 from 125 addresses at once", 125, 4, false},
    };
    const LanSyncService::Config limits;
    for (const Case& c : cases) {
        auto nodeA = node(a);
        const quint16 port = nodeA->service->sessionPort();
        const int total = c.addresses * c.perAddress;
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        idle.reserve(std::size_t(total));
        // Ten at a time, so that the kernel's listen queue never drops one whatever the load.
        for (int i = 0; i < total; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            ASSERT_TRUE(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / c.perAddress)))) << c.name;
            socket->connectToHost(QHostAddress::LocalHost, port);
            idle.push_back(std::move(socket));
            if (idle.size() % 10 == 0 || int(idle.size()) == total) {
                for (auto it = idle.end() - ((idle.size() - 1) % 10 + 1); it != idle.end(); ++it)
                    ASSERT_TRUE((*it)->waitForConnected(-1)) << c.name;
                if (c.spread) {
                    // A has taken or refused these before the clock moves on.
                    const int sent = int(idle.size());
                    ASSERT_TRUE(eventually([&] {
                        return nodeA->service->unauthenticatedConnections() + int(nodeA->closedCodes().size()) >= sent;
                    }));
                    clock.advance(1s);
                }
            }
        }
        // Every one of them taken or refused by A.
        ASSERT_TRUE(eventually([&] {
            return nodeA->service->unauthenticatedConnections() + int(nodeA->closedCodes().size()) >= total;
        })) << c.name;
        EXPECT_LE(nodeA->service->unauthenticatedConnections(),
                  std::min(c.addresses * limits.unauthenticatedPerAddress, limits.unauthenticatedLimit))
            << c.name;

        const qsizetype before = nodeA->closedCodes().size();
        auto nodeB = node(b);
        nodeB->service->connectTo(QHostAddress::LocalHost, port);
        // Either the session or A's refusal of B's connection.
        ASSERT_TRUE(eventually([&] {
            return nodeA->service->connectedPeerCount() == 1
                   || nodeA->closedCodes().mid(before).contains(QStringLiteral("lan_connection_limit"));
        })) << c.name;
        EXPECT_EQ(nodeA->service->connectedPeerCount(), 1) << c.name;
        ASSERT_TRUE(eventually([&] { return nodeB->service->connectedPeerCount() == 1; })) << c.name;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(nodeA->mutex);
            return !nodeA->connectedPeers.isEmpty();
        }));
        {
            std::lock_guard lock(nodeA->mutex);
            EXPECT_EQ(nodeA->connectedPeers, QStringList{b.localId}) << c.name;
        }

        // Past the handshake deadline the idle ones are closed; the session stays.
        clock.advance(limits.handshakeTimeout);
        nodeA->service->runMaintenance();
        EXPECT_EQ(nodeA->service->unauthenticatedConnections(), 0) << c.name;
        EXPECT_TRUE(nodeA->closedCodes().contains(QStringLiteral("lan_handshake_timeout"))) << c.name;
        EXPECT_EQ(nodeA->service->connectedPeerCount(), 1) << c.name;
    }
}
