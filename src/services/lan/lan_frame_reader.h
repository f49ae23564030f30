#pragma once

#include <QByteArray>
#include <QList>
#include <cstdint>

// Splits a LAN TCP stream into frames: a 4-byte big-endian length, then that many bytes. The
// length is checked against the limit before a byte of the frame is kept, so an oversized or
// zero length fails the stream at once. Each byte is copied once, into its frame's own array.
class LanFrameReader {
public:
    static constexpr std::uint32_t MaxFrameBytes = 10'485'760;

    explicit LanFrameReader(std::uint32_t maxFrameBytes = MaxFrameBytes) : _max(maxFrameBytes) {}

    // Appends bytes and moves out the frames completed; false (and nothing more ever) once the
    // stream broke the framing.
    bool feed(QByteArrayView bytes, QList<QByteArray>& frames);
    bool failed() const { return _failed; }
    // Bytes of an unfinished frame held now.
    qsizetype pendingBytes() const { return _headerBytes + _frame.size(); }

    static QByteArray frame(QByteArrayView payload);

private:
    static constexpr qsizetype InitialFrameBytes = 65'536;

    std::uint32_t _max;
    char _header[4] = {};
    int _headerBytes = 0;
    qsizetype _length = 0;  // of the frame being read
    QByteArray _frame;
    // The last large frames, shared with whoever reads them (two may still wait for their
    // opening while the next is read): an array its reader let go of is filled again.
    static constexpr int SpareCount = 3;
    QByteArray _spares[SpareCount];
    int _nextSpare = 0;
    bool _failed = false;
};
