/*
 * Turns payloads into length-prefixed frames and back. The decoder keeps one input chunk and a
 * position in it; next() copies the header and then the payload out of it, calling fill() whenever
 * the chunk is used up, so frame and chunk boundaries need not match.
 */
#include "services/backup/clinic_backup_v2_frames.h"

#include "runtime/format_error.h"

#include <QtEndian>

QByteArray ClinicBackupV2Frames::encode(QByteArrayView payload)
{
    if (payload.isEmpty() || payload.size() > kMaximumFrameBytes)
        throw FormatError(QStringLiteral("clinic_backup_v2_frame_size"));
    QByteArray out(4 + payload.size(), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(payload.size()), out.data());
    memcpy(out.data() + 4, payload.data(), size_t(payload.size()));
    return out;
}

bool ClinicBackupV2Frames::Decoder::fill()
{
    // The loop skips empty chunks. Once the source has reported its end, _ended keeps it from
    // being called again.
    while (_at >= _chunk.size()) {
        if (_ended)
            return false;
        std::optional<QByteArray> next = _source();
        if (!next) {
            _ended = true;
            _chunk.clear();
            _at = 0;
            return false;
        }
        if (next->size() > kMaximumChunkBytes)
            throw FormatError(QStringLiteral("clinic_backup_v2_source_chunk_limit"));
        _chunk = std::move(*next);
        _at = 0;
    }
    return true;
}

std::optional<QByteArray> ClinicBackupV2Frames::Decoder::next()
{
    unsigned char header[4];
    qsizetype have = 0;
    while (have < 4) {
        if (!fill()) {
            // Input that stops between two frames is a normal end; after 1 to 3 header bytes it is
            // a truncated frame.
            if (have == 0)
                return std::nullopt;
            throw FormatError(QStringLiteral("clinic_backup_v2_truncated_frame"));
        }
        const qsizetype take = std::min<qsizetype>(4 - have, _chunk.size() - _at);
        memcpy(header + have, _chunk.constData() + _at, size_t(take));
        have += take;
        _at += take;
    }
    const quint32 length = qFromBigEndian<quint32>(header);
    // Checked before the allocation, as a damaged prefix could otherwise ask for almost 4 GiB.
    if (length == 0 || length > quint32(kMaximumFrameBytes))
        throw FormatError(QStringLiteral("clinic_backup_v2_frame_size"));
    QByteArray payload(qsizetype(length), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < qsizetype(length)) {
        if (!fill())
            throw FormatError(QStringLiteral("clinic_backup_v2_truncated_frame"));
        const qsizetype take = std::min<qsizetype>(qsizetype(length) - got, _chunk.size() - _at);
        memcpy(payload.data() + got, _chunk.constData() + _at, size_t(take));
        got += take;
        _at += take;
    }
    return payload;
}
