#include "services/backup/clinic_backup_v2_stream.h"

#include "runtime/background_lane.h"
#include "runtime/format_error.h"
#include "services/backup/clinic_backup_v2_records.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/protocol_v2_framing.h"

#include "services/security/sha256_stream.h"
#include <QtEndian>

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace {
constexpr qsizetype kPiece = 262'144;
// Data records in flight between reading and writing (4 MiB of plaintext, and their frames).
constexpr quint64 kRingSlots = 16;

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
    // A file's data records go through a ring of slots, each stage on its own thread and each in
    // record order: this thread reads the pieces into free slots and writes the sealed frames, the
    // sealing lane seals each slot, the digest lane adds each to the chain and to the file's
    // digest. No stage waits for a whole batch of another: each goes on while the slot it needs is
    // ready, so jitter in one (a slow write, a preempted lane) is taken up by the ring rather than
    // idling the others. What is held is bounded: the ring's plaintexts and frames.
    struct Slot {
        SecureBuffer plaintext;  // the type byte, then the piece
        QByteArray frame;
        quint64 ordinal = 0;
    };
    std::array<Slot, kRingSlots> ring;
    // Data records of the open file, counted from 0 for the whole archive: filled by this thread,
    // sealed and hashed by the lanes, written by this thread. Guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    quint64 filled = 0;
    quint64 sealed = 0;
    quint64 hashed = 0;
    quint64 written = 0;
    bool stopping = false;
    std::exception_ptr laneFailure;
    const auto slotOf = [&](quint64 n) -> Slot& { return ring[size_t(n % kRingSlots)]; };

    // Each lane runs one loop for the whole archive: it takes the next slot of its stage once it
    // is filled, works on it outside the lock and marks it done.
    const auto stage = [&](quint64& done, const std::function<void(Slot&)>& work) {
        return [&, work, counter = &done] {
            try {
                for (;;) {
                    quint64 n = 0;
                    {
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] { return stopping || *counter < filled; });
                        if (stopping)
                            return;
                        n = *counter;
                    }
                    work(slotOf(n));
                    {
                        std::lock_guard lock(mutex);
                        ++*counter;
                    }
                    changed.notify_all();
                }
            } catch (...) {
                {
                    std::lock_guard lock(mutex);
                    if (!laneFailure)
                        laneFailure = std::current_exception();
                }
                changed.notify_all();
            }
        };
    };
    // Declared after everything their jobs touch, so every way out waits for the jobs first.
    BackgroundLane sealer(QString::fromLatin1(BackupRecordCipher::kWorkerLabel));
    BackgroundLane hasher(QStringLiteral("backup-v2-digest"));
    struct Stop {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& stopping;
        std::array<Slot, kRingSlots>& ring;
        BackgroundLane& sealer;
        BackgroundLane& hasher;
        ~Stop()
        {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            changed.notify_all();
            for (BackgroundLane* lane : {&sealer, &hasher}) {
                try {
                    lane->wait();
                } catch (...) {
                }
            }
            for (Slot& slot : ring)
                slot.plaintext.clear();
        }
    } stop{mutex, changed, stopping, ring, sealer, hasher};
    sealer.start(stage(sealed, [this](Slot& slot) {
        slot.frame.resize(0);
        _records.sealFramed(slot.frame, slot.ordinal, slot.plaintext.view());
    }));
    hasher.start(stage(hashed, [&chain, &digest](Slot& slot) {
        const QByteArrayView payload = slot.plaintext.view().sliced(1);
        chainAdd(chain, ClinicBackupV2RecordType::data, payload);
        digest->update(payload);
    }));

    // Writes the frames sealed so far, in order; with `until`, waits (writing what comes) until
    // that test holds. A lane's failure is raised here.
    const auto writeReady = [&](const std::function<bool()>& until) {
        for (;;) {
            quint64 from = 0;
            quint64 to = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return laneFailure || written < sealed || !until || until(); });
                if (laneFailure)
                    std::rethrow_exception(laneFailure);
                from = written;
                to = sealed;
                if (from == to)
                    return;
            }
            for (quint64 n = from; n < to; ++n) {
                sink(slotOf(n).frame);
                std::lock_guard lock(mutex);
                ++written;
            }
            changed.notify_all();
            if (!until)
                return;
        }
    };
    const auto add = [&](QByteArrayView piece) {
        const quint64 n = filled;  // only this thread moves `filled`
        // The slot's earlier record must have been written and hashed before it is refilled.
        writeReady([&] { return n < kRingSlots || (written > n - kRingSlots && hashed > n - kRingSlots); });
        Slot& slot = slotOf(n);
        const std::size_t size = std::size_t(piece.size()) + 1;
        if (slot.plaintext.size() != size)
            slot.plaintext = SecureBuffer(size);
        slot.plaintext.data()[0] = std::uint8_t(ClinicBackupV2RecordType::data);
        memcpy(slot.plaintext.data() + 1, piece.data(), size_t(piece.size()));
        files.acceptData(slot.plaintext.view().sliced(1));
        slot.ordinal = ordinal++;
        {
            std::lock_guard lock(mutex);
            ++filled;
        }
        changed.notify_all();
    };
    // Every record filled so far sealed, hashed and written: the lanes are idle, so this thread may
    // use the chain, the digest and the record cipher.
    const auto drain = [&] {
        writeReady([&] { return written == filled && hashed == filled; });
        for (Slot& slot : ring)
            SecureBuffer::wipe(slot.plaintext.data(), slot.plaintext.size());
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
        // Each chunk is read while the lanes work on the ones before it.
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
            writeReady({});
        }
        // The file's last records: sealed, hashed and written before its end record.
        drain();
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
