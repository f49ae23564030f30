#pragma once

#include "runtime/secure_buffer.h"
#include "services/lan/lan_frame_reader.h"
#include "services/lan/lan_handshake.h"
#include "services/lan/lan_session_cipher.h"
#include "services/lan/lan_session_handle.h"

#include <QHostAddress>
#include <QString>
#include <cstdint>
#include <memory>

class QTcpSocket;

// One TCP connection of the LAN engine, from its first frame through the handshake to its sealed
// session: its socket and frame reader, the handshake's sides and secrets, the admitted peer, the
// session cipher and what its frames are doing on the lanes. Used on the engine's network thread.
struct LanConnection {
    enum class State { connecting, awaitHello, awaitAck, awaitConfirm, signing, sealed, accessPending };

    quint64 id = 0;
    QTcpSocket* socket = nullptr;
    bool initiator = false;
    State state = State::connecting;
    LanFrameReader reader{LanFrameReader::MaxFrameBytes};
    QHostAddress address;
    QString expectedPrimary;
    std::int64_t openedMs = 0;
    std::int64_t lastHeardMs = 0;
    std::int64_t lastPingMs = 0;
    SecureBuffer ephemeralScalar;
    SecureBuffer sharedSecret;
    LanHandshake::Side mine;
    LanHandshake::Side theirs;
    QByteArray peerSpki;
    QString peerId;
    std::unique_ptr<LanSessionCipher> cipher;
    std::shared_ptr<LanSessionHandle> handle = std::make_shared<LanSessionHandle>();
    bool accessRequested = false;
    QString accessDeviceId;
    // Frames of this connection on the opener and messages on the sealer, not yet taken back.
    int opening = 0;
    int sealing = 0;
    // Reading stopped while the most frames allowed are on the opener.
    bool readPaused = false;

    bool isSession() const { return state == State::sealed; }
    // The handshake's secrets wiped and the cipher closed.
    void wipe();
};
