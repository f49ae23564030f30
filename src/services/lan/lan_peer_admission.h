#pragma once

#include "services/lan/lan_handshake.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class SyncAdmissionRoster;

// Who may hold a LAN session with this device: a peer is admitted only as the hosted registry's
// roster lists it (device id, signing key id and generation, local id), never this device itself,
// and only while the roster is non-empty. Also keeps that roster fresh: read at start, when it
// is empty, when it is older than the configured age, and soon after a refused unknown peer (at
// most every 10 s, so refused peers cannot make this device call the registry at will). The
// reads run on the engine's workers. Used on the LAN engine's network thread.
class LanPeerAdmission {
public:
    struct Admitted {
        QByteArray signingKeySpki;  // the key the peer's handshake signatures are checked with
        QString sessionPeerId;      // the peer's local device id, naming the session
    };

    struct Dependencies {
        std::shared_ptr<SyncAdmissionRoster> roster;
        const Clock* clock = nullptr;
        std::function<bool()> refreshRoster;  // none: the roster is never read again
        std::chrono::milliseconds rosterRefreshAge{1'800'000};
        // Runs a job on a worker thread (the roster read may call the registry).
        std::function<void(std::function<void()>)> startWorker;
    };

    explicit LanPeerAdmission(Dependencies deps);

    // This device's own ids, which no peer may claim; the next refresh is forced.
    void restart(const QString& registryDeviceId, const QString& localDeviceId);

    // The peer's key and session id when the roster admits the handshake side, none otherwise.
    std::optional<Admitted> admit(const LanHandshake::Side& side) const;

    // Reads the roster when `force`, or when it is empty, old or a peer was refused as unknown;
    // one read at a time.
    void refreshIfDue(bool force);
    // A handshake was refused as from an unknown peer: perhaps a device enrolled since the
    // roster was read.
    void unknownPeerRefused();

private:
    std::int64_t nowMs() const;

    Dependencies _d;
    QString _registryDeviceId;
    QString _localDeviceId;
    std::shared_ptr<std::atomic_bool> _refreshing = std::make_shared<std::atomic_bool>(false);
    std::int64_t _rosterReadMs = 0;
    bool _rosterReadOnce = false;
    bool _unknownPeerSeen = false;
};
