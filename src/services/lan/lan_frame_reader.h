#pragma once

#include <QByteArray>
#include <QList>
#include <cstdint>

// Splits a LAN TCP stream into frames: a 4-byte big-endian length, then that many bytes. The
// length is checked against the limit before a byte of the frame is kept, so an oversized or
// zero length fails the stream at once.
class LanFrameReader {
public:
    static constexpr std::uint32_t MaxFrameBytes = 10'485'760;

    explicit LanFrameReader(std::uint32_t maxFrameBytes = MaxFrameBytes) : _max(maxFrameBytes) {}

    // Appends bytes and moves out the frames completed; false (and nothing more ever) once the
    // stream broke the framing.
    bool feed(QByteArrayView bytes, QList<QByteArray>& frames);
    bool failed() const { return _failed; }
    // Bytes of an unfinished frame held now.
    qsizetype pendingBytes() const { return _buffer.size(); }

    static QByteArray frame(QByteArrayView payload);

private:
    std::uint32_t _max;
    QByteArray _buffer;
    bool _failed = false;
};
