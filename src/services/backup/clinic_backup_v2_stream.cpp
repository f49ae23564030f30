#include "services/backup/clinic_backup_v2_stream.h"

#include "runtime/format_error.h"
#include "services/backup/clinic_backup_v2_records.h"
#include "services/security/protocol_v2_framing.h"

#include "services/security/sha256_stream.h"
#include <QtEndian>

namespace {
constexpr qsizetype kPiece = 262'144;

void chainAdd(Sha256Stream& chain, ClinicBackupV2RecordType type, QByteArrayView payload)
{
    char head[5];
    head[0] = char(type);
    qToBigEndian<quint32>(quint32(payload.size()), head + 1);
    chain.update(QByteArrayView(head, 5));
    chain.update(payload);
}

QByteArray be64(quint64 v)
{
    QByteArray out(8, Qt::Uninitialized);
    qToBigEndian<quint64>(v, out.data());
    return out;
}

bool isLowerHex64(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}
}  // namespace

quint64 ClinicBackupV2Stream::sealFiles(const SourceList& sources, const FrameSink& sink)
{
    Sha256Stream chain;
    quint64 ordinal = 0;
    ClinicBackupV2Files files;
    auto emit = [&](ClinicBackupV2Record& record) {
        files.accept(record);
        chainAdd(chain, record.type, record.payload.view());
        QByteArray envelope = _records.seal(ordinal, record.payload.view(), record.type);
        sink(ClinicBackupV2Frames::encode(envelope));
        record.dispose();
        ++ordinal;
    };
    while (std::optional<ClinicBackupV2Source> source = sources()) {
        if (!source->isDatabase && (!source->expectedSha256 || !isLowerHex64(*source->expectedSha256)))
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_required"));
        if (source->expectedSha256 && !isLowerHex64(*source->expectedSha256))
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_required"));
        ClinicBackupV2Record start{ClinicBackupV2RecordType::fileStart,
                                   SecureBuffer(ClinicBackupV2Files::start(source->path, source->isDatabase))};
        emit(start);
        Sha256Stream digest;
        quint64 records = 0;
        quint64 bytes = 0;
        ClinicBackupV2Source::ChunkSource content = source->openContent();
        while (std::optional<QByteArray> chunk = content()) {
            if (chunk->size() > ClinicBackupV2Frames::kMaximumChunkBytes) {
                SecureBuffer::wipe(*chunk);
                throw FormatError(QStringLiteral("clinic_backup_v2_source_chunk_limit"));
            }
            for (qsizetype at = 0; at < chunk->size(); at += kPiece) {
                const QByteArrayView piece = QByteArrayView(*chunk).sliced(at, std::min(kPiece, chunk->size() - at));
                ClinicBackupV2Record data{ClinicBackupV2RecordType::data, SecureBuffer(piece)};
                digest.update(piece);
                ++records;
                bytes += quint64(piece.size());
                emit(data);
            }
            SecureBuffer::wipe(*chunk);
        }
        const QByteArray sha = digest.finish();
        if (source->expectedSha256 && ProtocolV2Framing::hexLower(sha) != *source->expectedSha256)
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_mismatch"));
        QByteArray end = be64(records) + be64(bytes) + sha;
        ClinicBackupV2Record fileEnd{ClinicBackupV2RecordType::fileEnd, SecureBuffer(end)};
        emit(fileEnd);
    }
    files.finish();
    if (ordinal == 0)
        throw FormatError(QStringLiteral("clinic_backup_v2_empty"));
    const QByteArray complete = be64(ordinal) + chain.finish();
    sink(ClinicBackupV2Frames::encode(_records.seal(ordinal, complete, ClinicBackupV2RecordType::complete)));
    return ordinal;
}

void ClinicBackupV2Stream::openFiles(ClinicBackupV2Frames::Decoder& frames, ClinicBackupV2Files& files,
                                     const RecordHandler& onRecord)
{
    Sha256Stream chain;
    quint64 ordinal = 0;
    bool completed = false;
    while (std::optional<QByteArray> frame = frames.next()) {
        if (completed)
            throw FormatError(QStringLiteral("clinic_backup_v2_trailing_record"));
        ClinicBackupV2Record record = _records.open(*frame, ordinal);
        if (record.type == ClinicBackupV2RecordType::complete) {
            if (ordinal == 0)
                throw FormatError(QStringLiteral("clinic_backup_v2_empty"));
            const QByteArray expected = be64(ordinal) + chain.finish();
            if (record.payload.size() != 40 || !record.payload.constantTimeEquals(expected))
                throw FormatError(QStringLiteral("clinic_backup_v2_completion_mismatch"));
            completed = true;
        } else {
            chainAdd(chain, record.type, record.payload.view());
            files.accept(record);
            onRecord(record, files);
        }
        record.dispose();
        ++ordinal;
    }
    if (!completed)
        throw FormatError(QStringLiteral("clinic_backup_v2_incomplete"));
    files.finish();
}
