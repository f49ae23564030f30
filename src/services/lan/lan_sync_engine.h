#pragma once

#include "services/lan/lan_handshake.h"
#include "runtime/background_lane.h"
#include "services/lan/lan_session_cipher.h"
#include "services/lan/lan_sync_service.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QThreadPool>
#include <QTimer>
#include <deque>
#include <map>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// The network-thread half of LanSyncService: its sockets, timers and sessions. Every member
// runs on the thread the engine lives on; the service reaches it through queued calls. Only
// the opening and sealing of large frames run beside it, on its two lanes, each frame's result
// taken back on this thread in order.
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
    QList<LanSyncLink::Session> sessions();
    // Thread-safe: waits until no worker runs a callback or a signature.
    void waitForWorkers()
    {
        _inbound.waitForDone();
        _signers.waitForDone();
        _reconcilers.waitForDone();
    }

private:
    struct Connection;
    struct SessionHandle;

    static constexpr qint64 ReadStepBytes = 262'144;
    static constexpr qsizetype SharedWriteBytes = 65'536;
    static constexpr qint64 FlushStepBytes = 262'144;
    // Sealed frames of this size and more are opened on the opener lane while the network
    // thread reads the next one; smaller ones are opened where they arrive.
    static constexpr qsizetype LaneOpenBytes = 65'536;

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
    // Take the result of the frame on the opener or the sealer (waiting for it if need be) and
    // hand it on or queue it; may close its connection.
    void finishOpening();
    void finishSealing(bool flush = true);
    void releaseLanes(quint64 id);
    void deliverOpened(Connection* c, const LanSessionCipher::Opened& opened, qsizetype bytes);
    bool admittedPeer(const LanHandshake::Side& side, QByteArray& spki, QString& sessionPeerId) const;
    bool makeEphemeral(Connection* c);
    bool agree(Connection* c);
    void signThen(Connection* c, QByteArray transcript, std::function<void(Connection*, QByteArray)> then);
    void becomeSession(Connection* c);
    void startReconcile(Connection* c);
    std::function<bool(const JsonObject&)> sessionSender(Connection* c);
    void refreshRosterIfDue(bool force);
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
    bool rateLimited(const QHostAddress& address, std::map<QString, std::deque<std::int64_t>>& window,
                     std::int64_t spanMs, int limit);

    Dependencies _d;
    QString _group;
    LanSyncService::LocalIdentity _identity;
    SecureBuffer _clinicKey;
    QByteArray _staticProof;
    std::uint64_t _generation = 0;
    bool _running = false;
    QUdpSocket* _udp = nullptr;
    QTcpServer* _server = nullptr;
    QTimer _discoveryTimer;
    QTimer _maintenanceTimer;
    QTimer _reconcileTimer;
    QTimer _fileTimer;
    std::shared_ptr<std::atomic_bool> _refreshing = std::make_shared<std::atomic_bool>(false);
    std::shared_ptr<std::atomic<std::int64_t>> _rosterReadMs = std::make_shared<std::atomic<std::int64_t>>(0);
    bool _rosterReadOnce = false;
    bool _unknownPeerSeen = false;
    quint16 _sessionPort = 0;
    quint16 _discoveryPort = 0;
    quint64 _nextId = 0;
    std::map<quint64, std::unique_ptr<Connection>> _connections;
    std::map<QString, std::deque<std::int64_t>> _connectWindow;
    std::map<QString, std::deque<std::int64_t>> _accessWindow;
    std::atomic<int> _peerCount{0};
    QByteArray _readBuffer;  // onReadable's step, reused
    LanSyncLink::AccessRequestHandler _accessHandler;
    QThreadPool _signers;
    QThreadPool _inbound;  // one thread: inbound messages run one at a time, in order
    QThreadPool _reconcilers;  // reconciliation passes and roster reads
    // Large frames are opened and sealed beside the network thread, one at a time each (a
    // connection's next frame waits for its last): the socket work of one overlaps the
    // crypto and JSON of the next.
    struct Opening {
        bool job = false;
        quint64 connection = 0;
        qsizetype bytes = 0;
        std::shared_ptr<LanSessionCipher::Opened> result;
    };
    struct Sealing {
        bool job = false;
        quint64 connection = 0;
        std::shared_ptr<std::optional<QByteArray>> frame;
    };
    Opening _opening;
    Sealing _sealing;
    BackgroundLane _opener{QStringLiteral("lan-open")};
    BackgroundLane _sealer{QStringLiteral("lan-seal")};
};
