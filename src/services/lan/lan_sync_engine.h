#pragma once

#include "services/lan/lan_address_rate_limit.h"
#include "services/lan/lan_connection_table.h"
#include "services/lan/lan_frame_lane.h"
#include "services/lan/lan_handshake.h"
#include "services/lan/lan_handshake_party.h"
#include "services/lan/lan_peer_admission.h"
#include "services/lan/lan_session_cipher.h"
#include "services/lan/lan_sync_service.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// The network-thread half of LanSyncService: its sockets, timers and sessions. Every member
// runs on the thread the engine lives on; the service reaches it through queued calls. Only
// the opening and sealing of large frames run beside it, on its two lanes, each frame's result
// taken back on this thread in order; this thread never waits for a lane, except to close a
// connection. Who may hold a session is LanPeerAdmission's to say; the handshake's keys, checks
// and proofs are LanHandshakeParty's; the connections as a whole LanConnectionTable's; the frame
// lanes LanFrameLane's. This class runs the sockets, the handshake's states, the sessions' frames
// and the timers.
class LanSyncEngine final : public QObject {
public:
    struct Dependencies {
        ClinicalTransportAuthorization* authorization = nullptr;
        std::shared_ptr<SyncAdmissionRoster> roster;
        std::shared_ptr<DeviceKeyGateway> keys;
        const ProtocolV2Crypto* crypto = nullptr;
        const DeviceSignatureVerifier* verifier = nullptr;
        const Clock* clock = nullptr;
        LanSyncService::Environment environment;
        LanSyncService::Config config;
    };

    explicit LanSyncEngine(Dependencies deps);
    ~LanSyncEngine() override;

    // Binds the ports and starts discovery; false when a port cannot be bound.
    bool start(const QString& clinicGroupId, const LanSyncService::LocalIdentity& identity, std::uint64_t generation);
    void shutdown(const char* reason);
    bool isRunning() const { return _running; }
    void sendDiscovery();
    int broadcast(const JsonObject& message);
    // Each message in order to every protocol-2 session, stopping for a session at the first
    // one its queue cannot take; answers how many sessions took them all.
    int broadcastEvents(const QList<JsonObject>& messages);
    // Passes that did not complete run again; the roster is read when due.
    void reconcileTick();
    bool accessResponse(const QString& deviceId, const QString& status);
    void maintenance();
    void connectTo(const QHostAddress& address, quint16 port, const QString& expectedPrimary = QString());
    void closeSessions(const char* reason);
    void setAccessRequestHandler(LanSyncLink::AccessRequestHandler handler);
    quint16 sessionPort() const { return _sessionPort; }
    quint16 discoveryPort() const { return _discoveryPort; }
    int peerCount() const { return _peerCount.load(); }
    int unauthenticatedCount() const { return _unauthenticatedCount.load(); }
    QList<LanSyncLink::Session> sessions();
    // Thread-safe: waits until no worker runs a callback or a signature.
    void waitForWorkers()
    {
        _inbound.waitForDone();
        _signers.waitForDone();
        _reconcilers.waitForDone();
    }

private:
    using Connection = LanConnection;
    using SessionHandle = LanSessionHandle;

    static constexpr qint64 ReadStepBytes = 262'144;
    static constexpr qsizetype SharedWriteBytes = 65'536;
    static constexpr qint64 FlushStepBytes = 262'144;
    // Sealed frames of this size and more are opened on the opener lane while the network
    // thread reads the next one; smaller ones are opened where they arrive.
    static constexpr qsizetype LaneOpenBytes = 65'536;
    // A connection's socket is not read while this many of its frames wait for the opener or
    // are opened there: the frames a peer sends faster than they are opened stay in the
    // kernel's buffers, not here.
    static constexpr int MaxFramesOpening = 2;

    bool leaseCurrent();
    std::int64_t nowMs() const;
    void onDatagrams();
    void onIncoming();
    void adopt(QTcpSocket* socket, bool initiator, const QString& expectedPrimary);
    void onReadable(Connection* c);
    void onFrame(Connection* c, const QByteArray& frame);
    void onPlainFrame(Connection* c, const JsonObject& message);
    void onHello(Connection* c, const JsonObject& message);
    void onAck(Connection* c, const JsonObject& message);
    void onConfirm(Connection* c, const JsonObject& message);
    void onAccessRequest(Connection* c, const JsonObject& message, qsizetype bytes);
    void onSealedFrame(Connection* c, const QByteArray& frame);
    // A frame's result from a lane, taken on this thread in the order the lane made them: handed
    // on or queued on the socket; may close its connection.
    void takeOpened(quint64 connection, const LanSessionCipher::Opened& opened, qsizetype bytes);
    void takeSealed(quint64 connection, const std::optional<QByteArray>& frame, bool failed);
    void deliverOpened(Connection* c, const LanSessionCipher::Opened& opened, qsizetype bytes);
    // Takes the peer's side of the handshake when the roster admits it.
    bool admitPeer(Connection* c);
    void signThen(Connection* c, QByteArray transcript, std::function<void(Connection*, QByteArray)> then);
    void becomeSession(Connection* c);
    void startReconcile(Connection* c);
    std::function<bool(const JsonObject&)> sessionSender(Connection* c);
    bool writePlain(Connection* c, const JsonObject& message);
    // False when the session is not sealed, the message is too large for one frame, or the
    // socket's queue cannot take it; in that last case the session is closed, since the frame
    // spent its counter.
    bool writeSealed(Connection* c, const JsonObject& message);
    // Queues a sealed frame on the socket; false (and the session closed) when it cannot.
    bool queueFrame(Connection* c, const QByteArray& bytes);
    void refuse(Connection* c, const char* code);
    void close(Connection* c);
    Connection* find(quint64 id) const;
    void updateCount();
    // Whether an incoming connection from `address` may be taken: false when that address holds
    // its share of unfinished handshakes; when all places are taken, the oldest unfinished
    // connection of the address holding the most is closed to make room.
    bool admitUnauthenticated(const QHostAddress& address);

    Dependencies _d;
    QString _group;
    LanSyncService::LocalIdentity _identity;
    LanHandshakeParty _handshakes;
    std::uint64_t _generation = 0;
    bool _running = false;
    QUdpSocket* _udp = nullptr;
    QTcpServer* _server = nullptr;
    QTimer _discoveryTimer;
    QTimer _maintenanceTimer;
    QTimer _reconcileTimer;
    QTimer _fileTimer;
    LanPeerAdmission _admission;
    quint16 _sessionPort = 0;
    quint16 _discoveryPort = 0;
    quint64 _nextId = 0;
    LanConnectionTable _connections;
    LanAddressRateLimit _connectLimit;
    LanAddressRateLimit _accessLimit;
    std::atomic<int> _peerCount{0};
    std::atomic<int> _unauthenticatedCount{0};
    QByteArray _readBuffer;  // onReadable's step, reused
    LanSyncLink::AccessRequestHandler _accessHandler;
    QThreadPool _signers;
    QThreadPool _inbound;  // one thread: inbound messages run one at a time, in order
    QThreadPool _reconcilers;  // reconciliation passes and roster reads
    // Large frames are opened and sealed beside the network thread. A connection's frames stay
    // in order: once one of them is on a lane, the ones after it go there too until the lane has
    // handed them all back.
    LanFrameLane _opens{QStringLiteral("lan-open")};
    LanFrameLane _seals{QStringLiteral("lan-seal")};
};
