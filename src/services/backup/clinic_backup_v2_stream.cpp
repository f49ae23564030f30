#include "services/backup/clinic_backup_v2_stream.h"

#include "runtime/background_lane.h"
#include "runtime/format_error.h"
#include "services/backup/clinic_backup_v2_records.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/protocol_v2_framing.h"

#include "services/security/sha256_stream.h"
#include <QtEndian>

#include <array>
#include <exception>

namespace {
constexpr qsizetype kPiece = 262'144;
// Data records handed to the lanes at a time (1 MiB of plaintext).
constexpr int kBatchRecords = 4;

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
    std::optional<Sha256Stream> digest;  // the open file's content
    quint64 ordinal = 0;
    ClinicBackupV2Files files(ClinicBackupV2Files::Mode::writing);
    // Data records go through in batches of up to kBatchRecords: while one batch is sealed and
    // hashed on the lanes, this thread writes the frames of the batch before it and reads the
    // pieces of the next one. Handing work over a record at a time cost more in thread wake-ups
    // than the work itself; a batch keeps the lanes busy for about a millisecond each time.
    // What is held is bounded: two batches of plaintext and their frames.
    struct Slot {
        SecureBuffer plaintext;  // the type byte, then the piece
        QByteArray frame;
        quint64 ordinal = 0;
    };
    struct Batch {
        std::array<Slot, kBatchRecords> slots;
        int count = 0;
    };
    Batch batches[2];
    Batch* filling = &batches[0];
    Batch* sealing = &batches[1];  // in flight, then its frames are the ones written next
    bool inFlight = false;
    // Declared after everything their jobs touch, so every way out waits for the jobs first.
    BackgroundLane sealer(QString::fromLatin1(BackupRecordCipher::kWorkerLabel));
    BackgroundLane hasher(QStringLiteral("backup-v2-digest"));

    const auto land = [&] {
        if (!inFlight)
            return;
        inFlight = false;
        hasher.wait();
        sealer.wait();
        for (int i = 0; i < sealing->count; ++i)
            sealing->slots[size_t(i)].plaintext.clear();
    };
    // Lands the batch in flight, sends the filled one off and writes the landed one's frames.
    const auto cycle = [&] {
        land();
        std::swap(filling, sealing);
        Batch* const landed = filling;
        if (sealing->count > 0) {
            Batch* const batch = sealing;
            hasher.start([&chain, &digest, batch] {
                for (int i = 0; i < batch->count; ++i) {
                    const QByteArrayView payload = batch->slots[size_t(i)].plaintext.view().sliced(1);
                    chainAdd(chain, ClinicBackupV2RecordType::data, payload);
                    digest->update(payload);
                }
            });
            sealer.start([this, batch] {
                for (int i = 0; i < batch->count; ++i) {
                    Slot& slot = batch->slots[size_t(i)];
                    slot.frame.resize(0);
                    _records.sealFramed(slot.frame, slot.ordinal, slot.plaintext.view());
                }
            });
            inFlight = true;
        }
        for (int i = 0; i < landed->count; ++i)
            sink(landed->slots[size_t(i)].frame);
        landed->count = 0;
    };
    const auto add = [&](QByteArrayView piece) {
        Slot& slot = filling->slots[size_t(filling->count)];
        slot.plaintext = SecureBuffer(std::size_t(piece.size()) + 1);
        slot.plaintext.data()[0] = std::uint8_t(ClinicBackupV2RecordType::data);
        memcpy(slot.plaintext.data() + 1, piece.data(), size_t(piece.size()));
        files.acceptData(slot.plaintext.view().sliced(1));
        slot.ordinal = ordinal++;
        if (++filling->count == kBatchRecords)
            cycle();
    };
    const auto emitSmall = [&](ClinicBackupV2RecordType type, const QByteArray& payload) {
        ClinicBackupV2Record record{type, SecureBuffer(payload)};
        files.accept(record);
        chainAdd(chain, type, record.payload.view());
        QByteArray envelope = _records.seal(ordinal, record.payload.view(), type);
        sink(ClinicBackupV2Frames::encode(envelope));
        record.dispose();
        ++ordinal;
    };
    while (std::optional<ClinicBackupV2Source> source = sources()) {
        if (!source->isDatabase && (!source->expectedSha256 || !isLowerHex64(*source->expectedSha256)))
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_required"));
        if (source->expectedSha256 && !isLowerHex64(*source->expectedSha256))
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_required"));
        emitSmall(ClinicBackupV2RecordType::fileStart, ClinicBackupV2Files::start(source->path, source->isDatabase));
        digest.emplace();
        quint64 records = 0;
        quint64 bytes = 0;
        ClinicBackupV2Source::ChunkSource content = source->openContent();
        // The chunk is read while the batch before it is in flight.
        while (std::optional<QByteArray> chunk = content()) {
            if (chunk->size() > ClinicBackupV2Frames::kMaximumChunkBytes) {
                SecureBuffer::wipe(*chunk);
                throw FormatError(QStringLiteral("clinic_backup_v2_source_chunk_limit"));
            }
            for (qsizetype at = 0; at < chunk->size(); at += kPiece) {
                const QByteArrayView piece = QByteArrayView(*chunk).sliced(at, std::min(kPiece, chunk->size() - at));
                add(piece);
                ++records;
                bytes += quint64(piece.size());
            }
            SecureBuffer::wipe(*chunk);
        }
        // The file's last records: sent off, then landed and written, before its end record.
        cycle();
        cycle();
        const QByteArray sha = digest->finish();
        digest.reset();
        if (source->expectedSha256 && ProtocolV2Framing::hexLower(sha) != *source->expectedSha256)
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_mismatch"));
        emitSmall(ClinicBackupV2RecordType::fileEnd, be64(records) + be64(bytes) + sha);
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
    // The record after the current one is opened (its envelope checked, decrypted and its digest
    // proved) on the lane while this thread adds the current one to the chain and the file checker
    // and hands it on. Every failure is still raised in the order a loop over one record at a time
    // meets it: the next frame is read early, but a failure to read it is kept until the current
    // record is through, and its opening's failure is raised only when its turn comes.
    std::optional<ClinicBackupV2Record> opened;
    // Declared after what its job touches, so every way out waits for the job first.
    BackgroundLane opener(QString::fromLatin1(BackupRecordCipher::kWorkerLabel));
    const auto startOpening = [&](QByteArray frame, quint64 n) {
        opener.start([this, &opened, frame = std::move(frame), n] { opened = _records.open(frame, n); });
    };
    std::optional<QByteArray> current = frames.next();
    if (current)
        startOpening(std::move(*current), ordinal);
    while (current) {
        std::optional<QByteArray> following;
        std::exception_ptr followingFailure;
        try {
            following = frames.next();
        } catch (...) {
            followingFailure = std::current_exception();
        }
        if (completed)
            throw FormatError(QStringLiteral("clinic_backup_v2_trailing_record"));
        opener.wait();
        ClinicBackupV2Record record = std::move(*opened);
        opened.reset();
        if (following)
            startOpening(*following, ordinal + 1);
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
        if (followingFailure)
            std::rethrow_exception(followingFailure);
        current = std::move(following);
    }
    if (!completed)
        throw FormatError(QStringLiteral("clinic_backup_v2_incomplete"));
    files.finish();
}
