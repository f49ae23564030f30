#include "services/backup/clinic_full_backup_exporter.h"
#include "services/backup/clinic_working_file_sweep.h"

#include "runtime/background_lane.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_backup_v2_artifact.h"
#include "services/backup/clinic_backup_v2_files.h"
#include "services/backup/clinic_backup_v2_inventory.h"
#include "services/backup/clinic_backup_v2_frames.h"
#include "services/backup/clinical_snapshot_media_inventory.h"
#include "services/no_replace_file_moves.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/sha256_stream.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

const QString ClinicFullBackupExporter::kFolderPrefix = QStringLiteral(".halvyra-full-export-");
const QString ClinicFullBackupExporter::kFailed = QStringLiteral(
    "The full backup could not be completed. Check that all recorded media is available on this device and that "
    "the destination has enough space, then try again.");
const QString ClinicFullBackupExporter::kNoSpace =
    QStringLiteral("Not enough free space to create the full backup. Free space on the destination and try again.");

namespace {
constexpr qint64 kPiece = 262'144;
// Plaintext of the first reading read ahead of its digest.
constexpr qint64 kHashQueueBytes = qint64(4) << 20;
// Envelope JSON around the base64url ciphertext (members, salt, nonce, tag, digest) plus
// the frame's length prefix; measured at about 250 bytes, rounded up.
constexpr qint64 kRecordOverhead = 320;

qint64 recordBytes(qint64 payload) { return (payload + 1 + 2) / 3 * 4 + kRecordOverhead; }

ClinicFullBackupExportReport failure(const QString& message)
{
    ClinicFullBackupExportReport r = ClinicBackupReport::refusal(message, true);
    return r;
}

// A media stream's chunks gathered into chunks of exactly one record's payload (256 KiB, the
// last one shorter), so each record carries a full piece whatever size the stream reads in.
// The buffer is reserved once at its full size, so it never moves (no copy of plaintext is left
// behind), and each source chunk is wiped as soon as it is copied.
ClinicBackupV2Source::ChunkSource gathered(ClinicBackupV2Source::ChunkSource source)
{
    struct State {
        ClinicBackupV2Source::ChunkSource source;
        QByteArray rest;  // the tail of a source chunk that did not fit the last piece
        qsizetype restAt = 0;
        bool ended = false;
        ~State() { SecureBuffer::wipe(rest); }
    };
    auto state = std::make_shared<State>();
    state->source = std::move(source);
    return [state]() -> std::optional<QByteArray> {
        QByteArray piece;
        const auto add = [&](QByteArrayView bytes) {
            if (piece.capacity() < kPiece)
                piece.reserve(kPiece);
            piece.append(bytes);
        };
        while (piece.size() < kPiece) {
            if (state->restAt < state->rest.size()) {
                const qsizetype take = std::min(kPiece - piece.size(), state->rest.size() - state->restAt);
                add(QByteArrayView(state->rest).sliced(state->restAt, take));
                state->restAt += take;
                continue;
            }
            SecureBuffer::wipe(state->rest);
            state->rest = QByteArray();
            state->restAt = 0;
            if (state->ended)
                break;
            std::optional<QByteArray> chunk = state->source();
            if (!chunk) {
                state->ended = true;
                break;
            }
            if (chunk->size() > ClinicBackupV2Frames::kMaximumChunkBytes) {
                SecureBuffer::wipe(*chunk);
                throw FormatError(QStringLiteral("clinic_backup_v2_source_chunk_limit"));
            }
            if (piece.isEmpty() && chunk->size() == kPiece)
                return chunk;
            state->rest = std::move(*chunk);
        }
        if (piece.isEmpty())
            return std::nullopt;
        return piece;
    };
}

ClinicBackupV2Source::ChunkSource fileChunks(const QString& path)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("full_backup_snapshot_unreadable"));
    return [file]() -> std::optional<QByteArray> {
        QByteArray chunk = file->read(1 << 20);
        if (chunk.isEmpty()) {
            if (file->error() != QFile::NoError)
                throw StateError(QStringLiteral("full_backup_snapshot_unreadable"));
            return std::nullopt;
        }
        return chunk;
    };
}
}  // namespace

qint64 ClinicFullBackupExporter::archiveBytesFor(const QList<qint64>& fileSizes)
{
    qint64 total = 4 + ClinicBackupV2Artifact::kHeaderBytes + recordBytes(40);  // header, completion
    for (qint64 size : fileSizes) {
        const qint64 full = size / kPiece;
        const qint64 rest = size % kPiece;
        total += recordBytes(1 + ClinicBackupV2Files::kMaximumPathBytes) + recordBytes(48);
        total += full * recordBytes(kPiece) + (rest ? recordBytes(rest) : 0);
    }
    return total;
}

std::optional<qint64> ClinicFullBackupExporter::statvfsAvailable(const QString& folder)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return std::nullopt;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

int ClinicFullBackupExporter::removeLeftovers(const QString& dataRoot)
{
    int removed = 0;
    const QDir dir(dataRoot);
    const QStringList names = dir.entryList({kFolderPrefix + QLatin1Char('*'), QStringLiteral(".halvyra-restore-v2-*")},
                                            QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        if (QDir(dir.filePath(name)).removeRecursively())
            ++removed;
    }
    return removed;
}

namespace {

using Inputs = ClinicFullBackupExporter::Inputs;
using Step = ClinicFullBackupExporter::Step;
using Check = std::function<void()>;
using StepSink = std::function<void(Step, quint64)>;

// The digest of a media file's chunks, hashed on `lane` as they come, through a queue of at most
// a few megabytes, while this thread reads (and decrypts) the next ones: neither waits for a
// batch of the other, only for the queue being full or empty. `bytes` gets the file's length.
QString digestBesideReading(BackgroundLane& lane, const ClinicBackupV2Source::ChunkSource& content, qint64& bytes)
{
    Sha256Stream sha;
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<QByteArray> chunks;
        qint64 queued = 0;
        bool ended = false;
        bool stopping = false;
        bool failed = false;  // the lane stopped on a failure, raised by its wait()
    } queue;
    // On every way out the lane is stopped and waited for, and what is left is wiped.
    struct Join {
        BackgroundLane& lane;
        Queue& queue;
        ~Join()
        {
            {
                std::lock_guard lock(queue.mutex);
                queue.stopping = true;
            }
            queue.changed.notify_all();
            try {
                lane.wait();
            } catch (...) {
            }
            for (QByteArray& chunk : queue.chunks)
                SecureBuffer::wipe(chunk);
        }
    } join{lane, queue};
    lane.start([&sha, &queue] {
        for (;;) {
            QByteArray chunk;
            {
                std::unique_lock lock(queue.mutex);
                queue.changed.wait(lock, [&] { return queue.stopping || queue.ended || !queue.chunks.empty(); });
                if (queue.stopping || queue.chunks.empty())
                    return;
                chunk = std::move(queue.chunks.front());
                queue.chunks.pop_front();
                queue.queued -= chunk.size();
            }
            queue.changed.notify_all();
            try {
                sha.update(chunk);
            } catch (...) {
                SecureBuffer::wipe(chunk);
                {
                    std::lock_guard lock(queue.mutex);
                    queue.failed = true;
                }
                queue.changed.notify_all();
                throw;
            }
            SecureBuffer::wipe(chunk);
        }
    });
    while (std::optional<QByteArray> chunk = content()) {
        if (chunk->size() > ClinicBackupV2Frames::kMaximumChunkBytes) {
            SecureBuffer::wipe(*chunk);
            throw FormatError(QStringLiteral("clinic_backup_v2_source_chunk_limit"));
        }
        bytes += chunk->size();
        {
            std::unique_lock lock(queue.mutex);
            queue.changed.wait(lock, [&] { return queue.failed || queue.queued < kHashQueueBytes; });
            if (queue.failed) {
                lock.unlock();
                SecureBuffer::wipe(*chunk);
                lane.wait();  // raises the lane's failure
                throw StateError(QStringLiteral("crypto_primitive_failed"));
            }
            queue.queued += chunk->size();
            queue.chunks.push_back(std::move(*chunk));
        }
        queue.changed.notify_all();
    }
    {
        std::lock_guard lock(queue.mutex);
        queue.ended = true;
    }
    queue.changed.notify_all();
    lane.wait();
    return ProtocolV2Framing::hexLower(sha.finish());
}

// What an export holds while it runs; released by cleanUp on every way out.
struct ExportRun {
    QString folder;
    QString snapshotPath;
    QString marker;
    std::shared_ptr<Database> snapshot;
    std::unique_ptr<ClinicBackupV2Inventory> inventory;
    std::unique_ptr<ClinicCompositeBackupFileOutput> output;
    bool committed = false;
    // Every media file's length, from its first reading.
    QHash<QString, qint64> lengths;
    // Tests only: the media set as written, other than the one the snapshot gives.
    std::optional<QList<ClinicalMediaBackupDescriptor>> adjusted;

    int mediaCount() const { return adjusted ? int(adjusted->size()) : inventory->count(); }
};

// The archive's keys (the key package's Argon2id, most of a second) are made on `lane` beside
// the snapshot and the first reading of the media, which leave a core free.
void prepareKeysBeside(BackgroundLane& lane, std::optional<ClinicBackupV2Artifact::Keys>& keys, const Inputs& in)
{
    const QString fingerprint = ClinicBackupFingerprint::fromNamespace(in.tenantNamespace);
    if (!fingerprint.isEmpty() && in.passphrase.toUtf8().size() <= 1'024
        && !ClinicBackupService::passphraseProblem(in.passphrase))
        lane.start([&keys, fingerprint, passphrase = in.passphrase] {
            keys = ClinicBackupV2Artifact::prepareKeys(fingerprint, passphrase);
        });
}

// The snapshot's media list, each file read once for its digest (for the list) and its length
// (for the space test); the snapshot is closed again.
void collectMedia(ExportRun& run, const Inputs& in, const Check& check)
{
    QByteArray pass = in.passphrase.toUtf8();
    SecureBuffer key = SecureBuffer::takeFrom(pass);
    run.snapshot = ClinicBackupService::open(*in.factory, run.snapshotPath, key.view(), true);
    check();
    BackgroundLane hashLane(QStringLiteral("backup-media-digest"));
    const auto storedMediaHash = [&](const QString& path) -> std::optional<QString> {
        check();
        qint64 bytes = 0;
        const QString digest = digestBesideReading(hashLane, in.openMedia(path), bytes);
        check();
        run.lengths.insert(path, bytes);
        return digest;
    };
    run.inventory = ClinicBackupV2Inventory::collect(*in.factory, run.folder, storedMediaHash, *run.snapshot,
                                                     in.storageKey, in.tenantNamespace);
    if (in.adjustMedia) {
        QList<ClinicalMediaBackupDescriptor> all;
        for (auto d = run.inventory->entryAfter(std::nullopt); d; d = run.inventory->entryAfter(d->relativePath))
            all << *d;
        run.adjusted = in.adjustMedia(std::move(all));
    }
    run.snapshot->close();
    run.snapshot.reset();
    check();
}

// The sizes of the files the archive will hold: the snapshot, then each media file.
QList<qint64> archivedFileSizes(const ExportRun& run)
{
    QList<qint64> sizes{QFileInfo(run.snapshotPath).size()};
    if (run.adjusted) {
        for (const ClinicalMediaBackupDescriptor& d : *run.adjusted)
            sizes << run.lengths.value(d.relativePath);
    } else {
        for (auto it = run.lengths.cbegin(); it != run.lengths.cend(); ++it)
            sizes << it.value();
    }
    return sizes;
}

// The archive's files, in order: the database snapshot, then the media as listed.
class ArchiveSources {
public:
    ArchiveSources(const ExportRun& run, const Inputs& in, const Check& check) : _run(run), _in(in), _check(check) {}

    std::optional<ClinicBackupV2Source> next()
    {
        ++_next;
        if (_next == 0) {
            ClinicBackupV2Source db;
            db.path = ClinicBackupV2Files::kDatabasePath;
            db.isDatabase = true;
            db.openContent = [this] { return fileChunks(_run.snapshotPath); };
            return db;
        }
        if (_run.adjusted) {
            if (_next > _run.adjusted->size())
                return std::nullopt;
            _current = (*_run.adjusted)[_next - 1];
        } else {
            _current = _run.inventory->entryAfter(_current ? std::optional<QString>(_current->relativePath) : std::nullopt);
            if (!_current)
                return std::nullopt;
        }
        _check();
        const ClinicalMediaBackupDescriptor& d = *_current;
        ClinicBackupV2Source file;
        file.path = d.relativePath;
        file.expectedSha256 = d.contentHash;
        file.openContent = [this, path = d.relativePath] { return gathered(_in.openMedia(path)); };
        return file;
    }

private:
    const ExportRun& _run;
    const Inputs& _in;
    const Check& _check;
    int _next = -1;
    std::optional<ClinicalMediaBackupDescriptor> _current;
};

// Seals the archive into the output beside the destination and commits it there.
void sealArchive(ExportRun& run, const Inputs& in, ClinicBackupV2Artifact::Keys keys, const Check& check,
                 const StepSink& step)
{
    BackupRecordCipher cipher;
    ArchiveSources sources(run, in, check);
    quint64 frames = 0;
    ClinicBackupV2Artifact::seal(
        std::move(keys), cipher, [&] { return sources.next(); },
        [&](QByteArrayView frame) {
            check();
            run.output->write(frame);
            step(Step::frameWritten, frames++);
        });
    check();
    run.output->commit(check);
    run.committed = true;
}

// On every way out: an output not committed is aborted, the snapshot and its side files, the
// working folder and the export's marker go.
void cleanUp(ExportRun& run)
{
    if (run.output && !run.committed)
        run.output->abort();
    run.output.reset();
    if (run.snapshot)
        run.snapshot->close();
    if (run.inventory)
        run.inventory->dispose();
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-hvrekey", "-hvrekey-journal", "-hvrekey-ready", "-hvrekey-check"})
        ClinicBackupService::deleteQuietly(run.snapshotPath + QLatin1String(suffix));
    QDir(run.folder).removeRecursively();
    ClinicWorkingFileSweep::clearExport(run.marker);
}

}  // namespace

ClinicFullBackupExportReport ClinicFullBackupExporter::exportArchive(const Inputs& in)
{
    const Check check = [&] {
        if (in.checkCurrent)
            in.checkCurrent();
    };
    const StepSink step = [&](Step s, quint64 n) {
        if (in.onStep)
            in.onStep(s, n);
    };
    check();
    const QString destination = QFileInfo(in.destination).absoluteFilePath();
    // A destination that exists is refused now, not after the whole archive is written.
    if (NoReplaceFileMoves::entryExists(destination))
        return failure(kFailed);
    ExportRun run;
    run.folder = in.workRoot + QLatin1Char('/') + kFolderPrefix + QString::fromLatin1(SecureRandom::bytes(8).toHex());
    if (::mkdir(QFile::encodeName(run.folder).constData(), 0700) != 0)
        return failure(kFailed);
    run.snapshotPath = run.folder + QStringLiteral("/snapshot.hvdb");

    ClinicFullBackupExportReport report;
    // The sealing waits for the keys. The lane is declared after them, so every way out waits
    // for its job before the keys (and their payload key) are wiped.
    std::optional<ClinicBackupV2Artifact::Keys> keys;
    BackgroundLane keyLane(QStringLiteral("backup-key-package"));
    try {
        prepareKeysBeside(keyLane, keys, in);
        check();
        const ClinicBackupReport snap = in.exportSnapshot(run.snapshotPath);
        check();
        if (!snap.ok) {
            report = failure(snap.message.value_or(QStringLiteral("The database snapshot could not be created.")));
            throw std::runtime_error("snapshot");
        }
        step(Step::snapshot, 0);
        const QString fingerprint = ClinicBackupFingerprint::fromNamespace(in.tenantNamespace);
        if (fingerprint.isEmpty())
            throw FormatError(QStringLiteral("clinic_backup_key_context"));
        // The key package's passphrase limit, before any media is read.
        if (in.passphrase.toUtf8().size() > 1'024)
            throw FormatError(QStringLiteral("clinic_backup_passphrase_size"));
        collectMedia(run, in, check);
        const int mediaCount = run.mediaCount();
        step(Step::mediaHashed, quint64(mediaCount));

        const qint64 needed = archiveBytesFor(archivedFileSizes(run));
        const auto available =
            (in.availableBytes ? in.availableBytes : &statvfsAvailable)(QFileInfo(destination).absolutePath());
        check();
        if (available && *available < needed) {
            report = failure(kNoSpace);
            throw std::runtime_error("space");
        }
        // The output's folder beside the destination is named in the data root first, so that
        // a run killed before its end leaves nothing in the chosen folder past the next start.
        run.marker = ClinicWorkingFileSweep::markExport(in.workRoot, destination);
        run.output = ClinicCompositeBackupFileOutput::create(destination, in.onOutputStep,
                                                            ClinicCompositeBackupFileOutput::Writes::direct);
        keyLane.wait();
        if (!keys || keys->fingerprint != fingerprint)
            throw StateError(QStringLiteral("full_backup_keys_missing"));
        sealArchive(run, in, std::move(*keys), check, step);
        report = ClinicFullBackupExportReport();
        report.fullArchive = true;
        report.ok = true;
        report.mediaFileCount = mediaCount;
        report.tableCounts = snap.tableCounts;
        report.path = destination;
    } catch (...) {
        if (report.message == std::nullopt)
            report = failure(kFailed);
    }
    cleanUp(run);
    return report;
}
