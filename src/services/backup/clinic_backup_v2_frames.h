#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <optional>

// Length-prefixed frames of a full backup archive: a 4-byte big-endian length of 1 to
// 524,288, then that many payload bytes. The decoder pulls input chunks (at most 1 MiB
// each) and hands out one frame payload at a time across chunk boundaries.
class ClinicBackupV2Frames {
public:
    static constexpr qsizetype kMaximumFrameBytes = 524'288;
    static constexpr qsizetype kMaximumChunkBytes = 1'048'576;
    using ChunkSource = std::function<std::optional<QByteArray>()>;

    // FormatError "clinic_backup_v2_frame_size".
    static QByteArray encode(QByteArrayView payload);

    class Decoder {
    public:
        explicit Decoder(ChunkSource source) : _source(std::move(source)) {}
        // The next payload, or nullopt at a clean end. FormatError
        // "clinic_backup_v2_source_chunk_limit", "clinic_backup_v2_frame_size",
        // "clinic_backup_v2_truncated_frame".
        std::optional<QByteArray> next();

    private:
        bool fill();  // false at the end of input
        ChunkSource _source;
        QByteArray _chunk;
        qsizetype _at = 0;
        bool _ended = false;
    };
};
