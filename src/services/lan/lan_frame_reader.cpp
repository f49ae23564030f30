#include "services/lan/lan_frame_reader.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>

bool LanFrameReader::feed(QByteArrayView bytes, QList<QByteArray>& frames)
{
    if (_failed)
        return false;
    const char* p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        if (_headerBytes < 4) {
            const qsizetype n = std::min<qsizetype>(4 - _headerBytes, left);
            std::memcpy(_header + _headerBytes, p, size_t(n));
            _headerBytes += int(n);
            p += n;
            left -= n;
            if (_headerBytes < 4)
                break;
            const std::uint32_t length = qFromBigEndian<quint32>(_header);
            if (length == 0 || length > _max) {
                _failed = true;
                _headerBytes = 0;
                _frame = QByteArray();
                for (QByteArray& s : _spares)
                    s = QByteArray();
                return false;
            }
            _length = qsizetype(length);
            // A frame's own array, filled as its bytes come and handed on whole. Small at
            // first: the length is the peer's word until the bytes arrive.
            _frame = QByteArray();
            QByteArray* spare = nullptr;
            if (_length > InitialFrameBytes)
                for (QByteArray& s : _spares)
                    if (!s.isNull() && s.isDetached() && s.capacity() >= _length)
                        spare = &s;
            if (spare) {
                // A large frame's array that its reader has let go of.
                _frame = std::move(*spare);
                *spare = QByteArray();
                _frame.resize(0);
            } else {
                _frame.reserve(std::min<qsizetype>(_length, InitialFrameBytes));
            }
        }
        const qsizetype n = std::min<qsizetype>(_length - _frame.size(), left);
        if (_frame.size() + n > _frame.capacity())
            _frame.reserve(_length);  // the bytes are coming: room for all of them at once
        _frame.append(p, n);
        p += n;
        left -= n;
        if (_frame.size() == _length) {
            // A large frame's array is kept for the next one, a small frame lets it go.
            if (_length > InitialFrameBytes) {
                // Kept in a free slot, or in place of the oldest.
                QByteArray* slot = nullptr;
                for (QByteArray& s : _spares)
                    if (s.isNull())
                        slot = &s;
                if (!slot) {
                    slot = &_spares[_nextSpare];
                    _nextSpare = (_nextSpare + 1) % SpareCount;
                }
                *slot = _frame;
            } else {
                for (QByteArray& s : _spares)
                    s = QByteArray();
            }
            frames.append(std::move(_frame));
            _frame = QByteArray();
            _headerBytes = 0;
            _length = 0;
        }
    }
    return true;
}

QByteArray LanFrameReader::frame(QByteArrayView payload)
{
    QByteArray out;
    out.resize(4 + payload.size());
    qToBigEndian<quint32>(quint32(payload.size()), out.data());
    std::memcpy(out.data() + 4, payload.data(), size_t(payload.size()));
    return out;
}
