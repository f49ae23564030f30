#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>

#include <cstdint>
#include <functional>
#include <vector>

// The least a sealed LAN message can cost: only the steps its bytes on the wire force, done as
// tightly as this machine allows, for the benches to set beside the session cipher. The frame
// is the session cipher's: a 4-byte big-endian length, then {"n":<counter>,"c":"<symbols>"}, the
// symbols the base64url of AES-256-GCM(plaintext) ‖ tag with the counter as nonce and in the
// associated data. The plaintext is a flat JSON object: the message's members in order, then
// "license_key", "_hmac_nonce", "_hmac_ts" and "_hmac", the HMAC-SHA256 over the object's
// sorted text without "_hmac".
//
// Sealing is one pass: the HMAC, the cipher and the base64url run over one part of the message
// at a time, straight into the socket's writes. Opening decodes and decrypts each read in place
// into one kept buffer, then reads the object and runs the HMAC over its members in sorted
// order where they lie. Nothing is made per message, nothing is turned into another
// representation. Only flat objects whose strings need no escapes, with integers and booleans,
// as the benches send; a message may have one long string member, whose characters the caller
// writes part by part (a file's base64 is written as it is sealed).
class LanSealedFloor {
public:
    struct Keys {
        QByteArray send;     // 32 bytes
        QByteArray receive;  // 32 bytes
        QByteArray hmac;     // 32 bytes
        QByteArray proof;    // the `license_key` text
    };

    struct Member {
        QByteArray key;
        QByteArray json;    // the value's JSON text; empty for the long member
        bool bulk = false;  // the long string member (at most one)
    };
    struct Message {
        QList<Member> members;
        qsizetype bulkLength = 0;
        // Writes characters [offset, offset + n) of the long member's string at `out`.
        std::function<void(qsizetype offset, char* out, qsizetype n)> bulk;
    };

    // Where sealed bytes go, and where frames are read from (a socket, or memory).
    using Write = std::function<bool(const char* data, qsizetype size)>;
    using Read = std::function<qsizetype(char* data, qsizetype size)>;  // 0 or less at the end

    // An opened message: its members' spans in the kept plaintext, valid until the next open.
    struct Opened {
        struct Span {
            QByteArrayView key;    // without quotation marks
            QByteArrayView value;  // the value's JSON text
        };
        QList<Span> members;  // without the transport members
        QByteArrayView value(QByteArrayView key) const;
        // A string value without its quotation marks.
        QByteArrayView text(QByteArrayView key) const;
    };

    explicit LanSealedFloor(Keys keys);
    ~LanSealedFloor();
    LanSealedFloor(const LanSealedFloor&) = delete;
    LanSealedFloor& operator=(const LanSealedFloor&) = delete;

    bool seal(const Message& message, const Write& write);
    // False when the stream ended or the frame is refused (the reason in error()).
    bool open(const Read& read, Opened& opened);
    const char* error() const { return _error; }

    // Padded standard base64 of `n` bytes at `out` (the file chunks' data); and back, refusing
    // anything but what it writes. Whole blocks through the vector lanes.
    static qsizetype base64Length(qsizetype bytes) { return (bytes + 2) / 3 * 4; }
    static void writeBase64(const unsigned char* in, qsizetype n, char* out);
    static bool readBase64(QByteArrayView text, std::vector<unsigned char>& out);

    // Socket helpers: a write that takes every byte, a read that blocks for some.
    static Write socketWrite(int fd);
    static Read socketRead(int fd);

private:
    bool refuse(const char* code);
    bool fill(const Read& read, qsizetype need);
    void emitPlain(const char* data, qsizetype size);
    void flushCipher(bool last);
    bool flushOut(bool all);

    Keys _keys;
    std::uint64_t _sent = 0;
    std::uint64_t _received = 0;
    QSet<QByteArray> _nonces;
    const char* _error = "";
    // Sealing.
    void* _sealCtx = nullptr;
    std::vector<unsigned char> _part;   // a part of the long member
    std::vector<unsigned char> _cipher;  // ciphertext not yet in base64url
    qsizetype _cipherSize = 0;
    std::vector<char> _out;  // symbols not yet written
    qsizetype _outSize = 0;
    const Write* _write = nullptr;
    bool _writeFailed = false;
    // Opening.
    void* _openCtx = nullptr;
    std::vector<char> _in;  // read from the stream, not yet taken
    qsizetype _inStart = 0;
    qsizetype _inEnd = 0;
    std::vector<unsigned char> _plain;  // the opened plaintext (ciphertext ‖ tag decoded in place)
};
