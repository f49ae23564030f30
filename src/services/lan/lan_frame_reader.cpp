#include "services/lan/lan_frame_reader.h"

#include <QtEndian>

bool LanFrameReader::feed(QByteArrayView bytes, QList<QByteArray>& frames)
{
    if (_failed)
        return false;
    _buffer.append(bytes);
    qsizetype offset = 0;
    while (_buffer.size() - offset >= 4) {
        const std::uint32_t length = qFromBigEndian<quint32>(_buffer.constData() + offset);
        if (length == 0 || length > _max) {
            _failed = true;
            _buffer.clear();
            return false;
        }
        if (_buffer.size() - offset - 4 < qsizetype(length))
            break;
        frames.append(_buffer.mid(offset + 4, length));
        offset += 4 + qsizetype(length);
    }
    if (offset > 0)
        _buffer.remove(0, offset);
    return true;
}

QByteArray LanFrameReader::frame(QByteArrayView payload)
{
    QByteArray out;
    out.resize(4);
    qToBigEndian<quint32>(quint32(payload.size()), out.data());
    out.append(payload);
    return out;
}
