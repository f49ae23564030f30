/*
 * Turns byte arrays in memory into the pull sources that the archive code reads from, and cuts a
 * finished archive into frames that a test can change and join again. A source is a closure that
 * gives the next piece on each call and nullopt at the end. Its position sits behind a shared_ptr,
 * so copies of one closure move forward together.
 */
#pragma once

#include "services/backup/clinic_backup_v2_artifact.h"
#include "services/backup/clinic_backup_v2_source.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// Helpers shared by the archive tests: sources over byte arrays, frames of an archive in
// memory, and a chunked reader over bytes.
namespace backup_test {

inline ClinicBackupV2Source bytesSource(const QString& path, const QByteArray& bytes, bool isDatabase,
                                        std::optional<QString> sha = std::nullopt, qsizetype chunk = 1 << 20)
{
    ClinicBackupV2Source s;
    s.path = path;
    s.isDatabase = isDatabase;
    s.expectedSha256 = std::move(sha);
    // Each openContent call starts a new position at 0, so the same source can be read from the
    // start more than once.
    s.openContent = [bytes, chunk]() -> ClinicBackupV2Source::ChunkSource {
        auto at = std::make_shared<qsizetype>(0);
        return [bytes, chunk, at]() -> std::optional<QByteArray> {
            if (*at >= bytes.size())
                return std::nullopt;
            QByteArray piece = bytes.mid(*at, chunk);
            *at += piece.size();
            return piece;
        };
    };
    return s;
}

inline ClinicBackupV2Stream::SourceList listOf(QList<ClinicBackupV2Source> sources)
{
    auto list = std::make_shared<QList<ClinicBackupV2Source>>(std::move(sources));
    auto at = std::make_shared<int>(0);
    return [list, at]() -> std::optional<ClinicBackupV2Source> {
        if (*at >= list->size())
            return std::nullopt;
        return list->at((*at)++);
    };
}

inline ClinicBackupV2Frames::ChunkSource chunksOf(const QByteArray& bytes, qsizetype chunk = 65'536)
{
    auto at = std::make_shared<qsizetype>(0);
    return [bytes, chunk, at]() -> std::optional<QByteArray> {
        if (*at >= bytes.size())
            return std::nullopt;
        QByteArray piece = bytes.mid(*at, chunk);
        *at += piece.size();
        return piece;
    };
}

// The frames of an archive (length prefixes included), in order.
inline QList<QByteArray> splitFrames(const QByteArray& archive)
{
    QList<QByteArray> frames;
    qsizetype at = 0;
    // The prefix is a big-endian 32-bit length that leaves out its own 4 bytes: 00 00 01 02 means
    // 258 bytes of content and a step of 262. One to three trailing bytes are dropped, and a frame
    // cut short is kept as it is, because mid() stops at the end.
    while (at + 4 <= archive.size()) {
        const quint32 n = (quint32(quint8(archive[at])) << 24) | (quint32(quint8(archive[at + 1])) << 16)
            | (quint32(quint8(archive[at + 2])) << 8) | quint32(quint8(archive[at + 3]));
        frames << archive.mid(at, 4 + qsizetype(n));
        at += 4 + qsizetype(n);
    }
    return frames;
}

inline QByteArray joinFrames(const QList<QByteArray>& frames)
{
    QByteArray out;
    for (const QByteArray& f : frames)
        out += f;
    return out;
}

}  // namespace backup_test
