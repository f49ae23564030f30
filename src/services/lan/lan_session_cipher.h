#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <cstdint>
#include <optional>

class Clock;
class ProtocolV2Crypto;

// One direction pair of a LAN session. A sealed frame is {"n": counter, "c": base64url(ct ‖
// tag)}: AES-256-GCM under the direction's key, the counter (1, 2, 3, ...) as nonce and in the
// associated data, so a frame is opened only once and only in order. Inside, every message
// carries `license_key` (the clinic's static proof), `_hmac_nonce` (16 random bytes, never
// reused in a session), `_hmac_ts` (sender ms, within ±300 s of the receiver) and `_hmac`
// (HMAC-SHA256 under the session's HMAC key over the message's sorted JSON without `_hmac`);
// open checks all of them before the message is handed on, without them. Keys and the proof
// are wiped on close. One thread may seal while another opens (the two directions share only
// what neither changes); each direction is used by one thread at a time, and close runs when
// neither is in use.
class LanSessionCipher {
public:
    static constexpr qsizetype MaxPlaintextBytes = 7'800'000;
    static constexpr std::int64_t TimestampWindowMs = 300'000;

    struct Opened {
        std::optional<JsonObject> message;
        QString error;  // "lan_frame_*" when refused
    };

    LanSessionCipher(const ProtocolV2Crypto& crypto, const Clock& clock, SecureBuffer sendKey, SecureBuffer receiveKey,
                     SecureBuffer hmacKey, QByteArray staticProof);
    ~LanSessionCipher();
    LanSessionCipher(const LanSessionCipher&) = delete;
    LanSessionCipher& operator=(const LanSessionCipher&) = delete;

    // The frame payload, or nothing when the message is too large or the cipher is closed.
    std::optional<QByteArray> seal(const JsonObject& message);
    // The same behind its 4-byte big-endian length: the bytes that go on the stream.
    std::optional<QByteArray> sealFrame(const JsonObject& message);
    Opened open(QByteArrayView payload);
    void close();
    bool isClosed() const { return _closed; }

    // The members a sealed message carries for the transport (removed by open).
    static bool isTransportMember(const QString& key);

private:
    std::optional<QByteArray> sealWithPrefix(const JsonObject& message, qsizetype prefix);

    const ProtocolV2Crypto& _crypto;
    const Clock& _clock;
    SecureBuffer _sendKey;
    SecureBuffer _receiveKey;
    SecureBuffer _hmacKey;
    QByteArray _proof;
    std::uint64_t _sent = 0;
    std::uint64_t _received = 0;
    QSet<QByteArray> _seenNonces;
    bool _closed = false;
};
