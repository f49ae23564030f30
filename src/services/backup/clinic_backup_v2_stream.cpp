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
    // A file's data records go through a ring of slots and four stages, each in record order:
    // reading the piece into a free slot and writing the sealed frame (this thread only: the
    // source and the sink are the caller's), sealing (the sealing lane, which owns the record
    // cipher), and the two digests, the chain and the file's content, which either thread takes
    // whenever it has nothing else to do. So the two threads stay busy on two cores without a
    // third one sharing them, and no stage waits for a whole batch of another. What is held is
    // bounded: the ring's plaintexts and frames.
    struct Slot {
        SecureBuffer plaintext;  // the type byte, then the piece
        QByteArray frame;
        quint64 ordinal = 0;
    };
    std::array<Slot, kRingSlots> ring;
    // Data records counted from 0 for the whole archive: how many are filled, sealed, written,
    // added to the chain and to the file's digest; a digest is taken by one thread at a time
    // (its busy flag). All guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    quint64 filled = 0;
    quint64 sealed = 0;
    quint64 written = 0;
    quint64 chained = 0;
    quint64 digested = 0;
    bool chainBusy = false;
    bool digestBusy = false;
    bool stopping = false;
    std::exception_ptr laneFailure;
    const auto slotOf = [&](quint64 n) -> Slot& { return ring[size_t(n % kRingSlots)]; };

    // Takes the next record of one digest when it is filled and the digest is free; called with
    // the lock held, runs the work without it. Returns whether it did any.
    const auto takeDigest = [&](std::unique_lock<std::mutex>& lock) {
        const auto run = [&](quint64& done, bool& busy, const auto& work) {
            busy = true;
            const quint64 n = done;
            lock.unlock();
            try {
                work(slotOf(n).plaintext.view().sliced(1));
            } catch (...) {
                lock.lock();
                busy = false;
                throw;
            }
            lock.lock();
            busy = false;
            ++done;
            changed.notify_all();
        };
        if (!chainBusy && chained < filled) {
            run(chained, chainBusy,
                [&](QByteArrayView payload) { chainAdd(chain, ClinicBackupV2RecordType::data, payload); });
            return true;
        }
        if (!digestBusy && digested < filled) {
            run(digested, digestBusy, [&](QByteArrayView payload) { digest->update(payload); });
            return true;
        }
        return false;
    };
    // Declared after everything its job touches, so every way out waits for the job first.
    BackgroundLane sealer(QString::fromLatin1(BackupRecordCipher::kWorkerLabel));
    struct Stop {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& stopping;
        std::array<Slot, kRingSlots>& ring;
        BackgroundLane& sealer;
        ~Stop()
        {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            changed.notify_all();
            try {
                sealer.wait();
            } catch (...) {
            }
            for (Slot& slot : ring)
                slot.plaintext.clear();
        }
    } stop{mutex, changed, stopping, ring, sealer};
    // The lane seals every record in order and, while the next one is not filled yet, takes a
    // digest's next record.
    sealer.start([&] {
        std::unique_lock lock(mutex);
        try {
            for (;;) {
                changed.wait(lock, [&] {
                    return stopping || sealed < filled || (!chainBusy && chained < filled)
                        || (!digestBusy && digested < filled);
                });
                if (stopping)
                    return;
                if (sealed < filled) {
                    Slot& slot = slotOf(sealed);
                    lock.unlock();
                    slot.frame.resize(0);
                    _records.sealFramed(slot.frame, slot.ordinal, slot.plaintext.view());
                    lock.lock();
                    ++sealed;
                    changed.notify_all();
                    continue;
                }
                takeDigest(lock);
            }
        } catch (...) {
            if (!lock.owns_lock())
                lock.lock();
            if (!laneFailure)
                laneFailure = std::current_exception();
            changed.notify_all();
        }
    });

    // Writes the frames sealed so far, in order; with `until`, goes on until that test holds,
    // taking digest work while there is nothing to write and waiting when there is nothing to do
    // (so this thread reads ahead until the ring is full, and works on the ring while it is). A
    // lane's failure is raised here.
    const auto work = [&](const std::function<bool()>& until) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (laneFailure)
                std::rethrow_exception(laneFailure);
            if (written < sealed) {
                Slot& slot = slotOf(written);
                lock.unlock();
                sink(slot.frame);
                lock.lock();
                ++written;
                changed.notify_all();
                continue;
            }
            if (!until || until())
                return;
            if (takeDigest(lock))
                continue;
            changed.wait(lock, [&] {
                return laneFailure || written < sealed || until() || (!chainBusy && chained < filled)
                    || (!digestBusy && digested < filled);
            });
        }
    };
    const auto add = [&](QByteArrayView piece) {
        const quint64 n = filled;  // only this thread moves `filled`
        // The slot's earlier record must be written and in both digests before it is refilled.
        work([&] {
            return n < kRingSlots
                || (written > n - kRingSlots && chained > n - kRingSlots && digested > n - kRingSlots);
        });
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
    // Every record filled so far sealed, written and in both digests: the lane is idle, so this
    // thread may use the chain, the digest and the record cipher.
    const auto drain = [&] {
        work([&] { return written == filled && chained == filled && digested == filled; });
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
            work({});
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
        // Nothing after the completion record is opened: a frame there is refused unread.
        if (following && record.type != ClinicBackupV2RecordType::complete)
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
