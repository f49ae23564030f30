#pragma once

#include "services/lan/lan_sync_link.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class DeviceKeyGateway;
class DeviceSignatureVerifier;
class ProtocolV2Crypto;
class QThread;
class SyncAdmissionRoster;
class ClinicalTransportAuthorization;
class LanSyncEngine;

// LAN sync between the clinic's confirmed devices: UDP discovery, TCP sessions of
// length-prefixed frames with a signed handshake against the admission roster, then sealed
// frames only. Every socket and timer lives on the service's own network thread; device-key
// signing and the callbacks that may read the database run off it. A session is admitted only
// for a peer the current, non-empty roster lists with the key that signed its handshake; its
// peer id is the local event-source id the handshake signed. The transport lease is checked
// at every message and send: a lapsed or changed lease closes every socket and timer, and only
// a new start brings LAN back. A change of roster closes every session (they handshake again).
class LanSyncService final : public LanSyncLink {
public:
    static constexpr quint16 DefaultDiscoveryPort = 41234;
    static constexpr quint16 DefaultSessionPort = 41235;
    static constexpr int MaxSessions = 8;
    static constexpr qint64 MaxQueuedBytes = 32 * 1024 * 1024;
    static constexpr qsizetype MaxAccessRequestBytes = 4096;

    // This device as the handshake presents it.
    struct LocalIdentity {
        QString registryDeviceId;
        QString localDeviceId;
        QString signingKeyId;
        std::int64_t keyGeneration = 0;
        QString clinicCode;
    };

    struct Config {
        QHostAddress listenAddress = QHostAddress::AnyIPv4;
        quint16 sessionPort = DefaultSessionPort;      // 0: any free port
        quint16 discoveryPort = DefaultDiscoveryPort;  // 0: any free port
        // Where discovery datagrams go: the limited broadcast address by default.
        QList<std::pair<QHostAddress, quint16>> discoveryTargets{{QHostAddress::Broadcast, DefaultDiscoveryPort}};
        std::chrono::milliseconds discoveryInterval{15'000};
        std::chrono::milliseconds pingInterval{30'000};
        std::chrono::milliseconds silenceLimit{120'000};
        // A connection that has not finished its handshake by then is closed.
        std::chrono::milliseconds handshakeTimeout{5'000};
        std::chrono::milliseconds accessResponseWindow{600'000};
        std::chrono::milliseconds reconcileInterval{60'000};
        // How often the file transfer's tick runs (its requests are repeated every 20 s).
        std::chrono::milliseconds fileTickInterval{5'000};
        // A roster read this long ago is read again at the next tick.
        std::chrono::milliseconds rosterRefreshAge{1'800'000};
        // Connections accepted from one address within a rolling second.
        int connectionsPerAddressPerSecond = 10;
        // Incoming connections that have not finished a handshake (access requests waiting for
        // an answer among them): at most this many from one address, and at most
        // `unauthenticatedLimit` in all. These are apart from the established sessions
        // (MaxSessions); when all of them are taken, a new connection takes the place of the
        // oldest one of the address holding the most.
        int unauthenticatedPerAddress = 4;
        int unauthenticatedLimit = 64;
        int accessRequestsPerAddressPerMinute = 3;
    };

    // What the service reads when it starts (off the network thread): this device's identity
    // and clinic code (nothing when the device is not set up), and the peer-connected pass.
    struct Environment {
        std::function<std::optional<LocalIdentity>()> identity;
        // An authenticated peer connected: (session peer id, protocol, send on that session,
        // whether the session is still current). Runs on a worker, never on the network thread;
        // answers whether the pass with that peer completed (an unfinished one is run again at
        // the reconciliation tick while the session lasts).
        std::function<bool(const QString& peerId, int protocol, std::function<bool(const JsonObject&)> send,
                           std::function<bool()> current)>
            onPeerConnected;
        // A sealed message from a peer, without its transport members, with its size on the wire,
        // its session's fence, the sender on that session and the session's number (on one
        // worker, in order across all peers).
        std::function<void(const QString& peerId, const JsonObject& message, qsizetype bytes,
                           std::function<bool()> current, std::function<bool(const JsonObject&)> reply,
                           quint64 session)>
            onMessage;
        // The file transfer's tick (off the network thread), while the service runs.
        std::function<void()> onFileTick;
        // Asks for the clinic's roster to be read from the registry and offered to the admission
        // roster (off the network thread; in the program the process's roster reads, which
        // rate-limit it): at start, and at the reconciliation tick while the roster is empty,
        // after a listed-looking peer was refused, or when the last read is old.
        std::function<bool()> refreshRoster;
        // Every connection the service closes, with its code (on the network thread; diagnostics).
        std::function<void(const QString& code)> onConnectionClosed;
    };

    LanSyncService(ClinicalTransportAuthorization& authorization, std::shared_ptr<SyncAdmissionRoster> roster,
                   std::shared_ptr<DeviceKeyGateway> keys, const ProtocolV2Crypto& crypto,
                   const DeviceSignatureVerifier& verifier, const Clock& clock, Environment environment, Config config);
    ~LanSyncService() override;

    void start(const QString& clinicGroupId) override;
    void sendDiscovery() override;
    int sendToConnectedPeers(const JsonObject& message) override;
    int broadcastCommittedSyncEvents(const QList<SyncEventRecord>& events) override;
    void dispose() override;
    int connectedPeerCount() const override;
    QList<Session> connectedSessions() const override;
    bool sendAccessResponse(const QString& deviceId, const QString& status) override;
    void setAccessRequestHandler(AccessRequestHandler handler) override;

    // The bound ports (after start), for tests and diagnostics.
    quint16 sessionPort() const;
    quint16 discoveryPort() const;
    bool isRunning() const;
    // Runs the ping and silence pass now (the timer's step), on the network thread.
    void runMaintenance();
    // Runs the reconciliation tick now (unfinished passes again, the roster read when due).
    void runReconcileTick();
    // Connects to a peer's session port directly (what a discovery datagram prompts).
    void connectTo(const QHostAddress& address, quint16 port);
    // Incoming connections that have not finished a handshake now (diagnostics and tests).
    int unauthenticatedConnections() const;

private:
    template <typename F>
    auto onNetworkThread(F&& f) const;

    ClinicalTransportAuthorization& _authorization;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    std::unique_ptr<QThread> _thread;
    LanSyncEngine* _engine = nullptr;  // lives on _thread
    int _rosterListener = 0;
    std::function<std::optional<LocalIdentity>()> _identity;
    mutable std::mutex _mutex;
};
