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

namespace {

// One archive's sealing. A file's data records go through a ring of slots and four stages, each
// in record order: reading the piece into a free slot and writing the sealed frame (the calling
// thread only: the source and the sink are the caller's), sealing (the sealing lane, which owns
// the record cipher), and the two digests, the chain and the file's content, which either thread
// takes whenever it has nothing else to do. So the two threads stay busy on two cores without a
// third one sharing them, and no stage waits for a whole batch of another. What is held is
// bounded: the ring's plaintexts and frames.
class SealingRun {
public:
    SealingRun(ClinicBackupV2Records& records, const ClinicBackupV2Stream::FrameSink& sink)
        : _records(records), _sink(sink), _sealer(QString::fromLatin1(BackupRecordCipher::kWorkerLabel))
    {
        _sealer.start([this] { sealInOrder(); });
    }
    // Every way out stops the lane and waits for its job before anything it touches goes.
    ~SealingRun()
    {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _changed.notify_all();
        try {
            _sealer.wait();
        } catch (...) {
        }
        for (Slot& slot : _ring)
            slot.plaintext.clear();
    }
    SealingRun(const SealingRun&) = delete;
    SealingRun& operator=(const SealingRun&) = delete;

    // One file: its start record, its data records, and its end record with its length and digest
    // (checked against the expected one).
    void sealFile(const ClinicBackupV2Source& source)
    {
        if (!source.isDatabase && (!source.expectedSha256 || !isLowerHex64(*source.expectedSha256)))
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_required"));
        if (source.expectedSha256 && !isLowerHex64(*source.expectedSha256))
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_required"));
        emitSmall(ClinicBackupV2RecordType::fileStart, ClinicBackupV2Files::start(source.path, source.isDatabase));
        _digest.emplace();
        quint64 records = 0;
        quint64 bytes = 0;
        ClinicBackupV2Source::ChunkSource content = source.openContent();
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
        const QByteArray sha = _digest->finish();
        _digest.reset();
        if (source.expectedSha256 && ProtocolV2Framing::hexLower(sha) != *source.expectedSha256)
            throw FormatError(QStringLiteral("clinic_backup_v2_snapshot_hash_mismatch"));
        emitSmall(ClinicBackupV2RecordType::fileEnd, be64(records) + be64(bytes) + sha);
    }

    // The completion record, with the record count and the chain; the count.
    quint64 finish()
    {
        _files.finish();
        if (_ordinal == 0)
            throw FormatError(QStringLiteral("clinic_backup_v2_empty"));
        const QByteArray complete = be64(_ordinal) + _chain.finish();
        _sink(ClinicBackupV2Frames::encode(_records.seal(_ordinal, complete, ClinicBackupV2RecordType::complete)));
        return _ordinal;
    }

private:
    struct Slot {
        SecureBuffer plaintext;  // the type byte, then the piece
        QByteArray frame;
        quint64 ordinal = 0;
    };

    Slot& slotOf(quint64 n) { return _ring[size_t(n % kRingSlots)]; }

    // Takes the next record of one digest when it is filled and the digest is free; called with
    // the lock held, runs the work without it. Returns whether it did any.
    bool takeDigest(std::unique_lock<std::mutex>& lock)
    {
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
            _changed.notify_all();
        };
        if (!_chainBusy && _chained < _filled) {
            run(_chained, _chainBusy,
                [&](QByteArrayView payload) { chainAdd(_chain, ClinicBackupV2RecordType::data, payload); });
            return true;
        }
        if (!_digestBusy && _digested < _filled) {
            run(_digested, _digestBusy, [&](QByteArrayView payload) { _digest->update(payload); });
            return true;
        }
        return false;
    }

    bool digestWorkWaiting() const
    {
        return (!_chainBusy && _chained < _filled) || (!_digestBusy && _digested < _filled);
    }

    // The lane's job: seals every record in order and, while the next one is not filled yet,
    // takes a digest's next record. Its failure is kept for the calling thread to raise.
    void sealInOrder()
    {
        std::unique_lock lock(_mutex);
        try {
            for (;;) {
                _changed.wait(lock, [&] { return _stopping || _sealed < _filled || digestWorkWaiting(); });
                if (_stopping)
                    return;
                if (_sealed < _filled) {
                    Slot& slot = slotOf(_sealed);
                    lock.unlock();
                    slot.frame.resize(0);
                    _records.sealFramed(slot.frame, slot.ordinal, slot.plaintext.view());
                    lock.lock();
                    ++_sealed;
                    _changed.notify_all();
                    continue;
                }
                takeDigest(lock);
            }
        } catch (...) {
            if (!lock.owns_lock())
                lock.lock();
            if (!_laneFailure)
                _laneFailure = std::current_exception();
            _changed.notify_all();
        }
    }

    // Writes the frames sealed so far, in order; with `until`, goes on until that test holds,
    // taking digest work while there is nothing to write and waiting when there is nothing to do
    // (so this thread reads ahead until the ring is full, and works on the ring while it is). A
    // lane's failure is raised here.
    void work(const std::function<bool()>& until)
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            if (_laneFailure)
                std::rethrow_exception(_laneFailure);
            if (_written < _sealed) {
                Slot& slot = slotOf(_written);
                lock.unlock();
                _sink(slot.frame);
                lock.lock();
                ++_written;
                _changed.notify_all();
                continue;
            }
            if (!until || until())
                return;
            if (takeDigest(lock))
                continue;
            _changed.wait(lock, [&] { return _laneFailure || _written < _sealed || until() || digestWorkWaiting(); });
        }
    }

    void add(QByteArrayView piece)
    {
        const quint64 n = _filled;  // only this thread moves `_filled`
        // The slot's earlier record must be written and in both digests before it is refilled.
        work([&] {
            return n < kRingSlots
                || (_written > n - kRingSlots && _chained > n - kRingSlots && _digested > n - kRingSlots);
        });
        Slot& slot = slotOf(n);
        const std::size_t size = std::size_t(piece.size()) + 1;
        if (slot.plaintext.size() != size)
            slot.plaintext = SecureBuffer(size);
        slot.plaintext.data()[0] = std::uint8_t(ClinicBackupV2RecordType::data);
        memcpy(slot.plaintext.data() + 1, piece.data(), size_t(piece.size()));
        _files.acceptData(slot.plaintext.view().sliced(1));
        slot.ordinal = _ordinal++;
        {
            std::lock_guard lock(_mutex);
            ++_filled;
        }
        _changed.notify_all();
    }

    // Every record filled so far sealed, written and in both digests: the lane is idle, so this
    // thread may use the chain, the digest and the record cipher.
    void drain()
    {
        work([&] { return _written == _filled && _chained == _filled && _digested == _filled; });
        for (Slot& slot : _ring)
            SecureBuffer::wipe(slot.plaintext.data(), slot.plaintext.size());
    }

    // A file's start or end record, sealed and written on this thread.
    void emitSmall(ClinicBackupV2RecordType type, const QByteArray& payload)
    {
        ClinicBackupV2Record record{type, SecureBuffer(payload)};
        _files.accept(record);
        chainAdd(_chain, type, record.payload.view());
        QByteArray envelope = _records.seal(_ordinal, record.payload.view(), type);
        _sink(ClinicBackupV2Frames::encode(envelope));
        record.dispose();
        ++_ordinal;
    }

    ClinicBackupV2Records& _records;
    const ClinicBackupV2Stream::FrameSink& _sink;
    Sha256Stream _chain;
    std::optional<Sha256Stream> _digest;  // the open file's content
    quint64 _ordinal = 0;
    ClinicBackupV2Files _files{ClinicBackupV2Files::Mode::writing};
    std::array<Slot, kRingSlots> _ring;
    // Data records counted from 0 for the whole archive: how many are filled, sealed, written,
    // added to the chain and to the file's digest; a digest is taken by one thread at a time (its
    // busy flag). All guarded by `_mutex`.
    std::mutex _mutex;
    std::condition_variable _changed;
    quint64 _filled = 0;
    quint64 _sealed = 0;
    quint64 _written = 0;
    quint64 _chained = 0;
    quint64 _digested = 0;
    bool _chainBusy = false;
    bool _digestBusy = false;
    bool _stopping = false;
    std::exception_ptr _laneFailure;
    BackgroundLane _sealer;  // last: its job touches everything above
};

}  // namespace

quint64 ClinicBackupV2Stream::sealFiles(const SourceList& sources, const FrameSink& sink)
{
    SealingRun run(_records, sink);
    while (std::optional<ClinicBackupV2Source> source = sources())
        run.sealFile(*source);
    return run.finish();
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
