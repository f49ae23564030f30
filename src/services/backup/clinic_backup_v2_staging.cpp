/*
 * Unpacks an archive into a private folder, one part per archived file, and carries its media
 * through to verified installed files. open() comes first; reconcileDatabaseMedia() then matches
 * the media parts to the paths the database refers to, and what follows depends on that map. The
 * prepare methods turn parts into staged files, against which the verify methods compare the
 * installed ones. The _busy, _preparing and _disposed flags refuse overlapping or late calls, and
 * dispose() deletes the folder with all that is left in it.
 */
#include "services/backup/clinic_backup_v2_staging.h"

#include "runtime/background_lane.h"
#include "runtime/durable_write_hook.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_backup_v2_artifact.h"
#include "services/backup/clinic_file_digest.h"
#include "services/backup/clinic_file_work_window.h"
#include "services/backup/clinical_snapshot_media_inventory.h"
#include "services/media/clinical_media_read_stream.h"
#include "services/media/clinical_media_store.h"
#include "services/security/backup_record_cipher.h"
#include "services/security/openssl_cipher_context.h"
#include "storage/database.h"

#include "services/security/sha256_stream.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString ClinicBackupV2Staging::kFolderPrefix = QStringLiteral(".halvyra-restore-v2-");

namespace {
[[noreturn]] void unavailable() { throw StateError(QStringLiteral("clinic_backup_v2_staging_unavailable")); }

// Clears a flag on every exit.
struct Flag {
    bool& flag;
    // The caller must have found the flag false: a nested Flag on the same variable would clear it
    // while the outer work still runs.
    explicit Flag(bool& f) : flag(f) { flag = true; }
    ~Flag() { flag = false; }
};

// Gives no digest when the file cannot be opened, is longer than maxBytes or fails while being
// read. An empty read can mean the end or an error, so the error state is tested after the loop.
std::optional<QString> digestOf(const QString& file, qint64 maxBytes)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    Sha256Stream hash;
    qint64 total = 0;
    while (true) {
        const QByteArray chunk = f.read(1 << 20);
        if (chunk.isEmpty())
            break;
        total += chunk.size();
        if (total > maxBytes)
            return std::nullopt;
        hash.update(chunk);
    }
    if (f.error() != QFile::NoError)
        return std::nullopt;
    return QString::fromLatin1(hash.finish().toHex());
}
}  // namespace

ClinicBackupV2Staging::~ClinicBackupV2Staging()
{
    // An exception leaving a destructor would end the program, so errors from the cleanup are
    // dropped.
    try {
        dispose();
    } catch (...) {
    }
}

std::unique_ptr<ClinicBackupV2Staging> ClinicBackupV2Staging::open(const QString& archivePath,
                                                                   const QStringList& fingerprints,
                                                                   const QString& passphrase, const QString& dataRoot,
                                                                   const QString& tenantNamespace)
{
    auto file = std::make_shared<QFile>(archivePath);
    if (!file->open(QIODevice::ReadOnly))
        unavailable();
    // Every byte read from the archive file is hashed on a lane as it comes, beside the
    // unpacking, to the file's end: the digest of exactly what the staging consumed.
    Sha256Stream readHash;
    qint64 readBytes = 0;
    BackgroundLane readHasher(QStringLiteral("restore-archive-digest"));
    const auto readChunk = [&file, &readHash, &readBytes, &readHasher]() -> std::optional<QByteArray> {
        QByteArray chunk = file->read(1 << 20);
        // A failed read also gives an empty chunk; without the error test a bad disk would look
        // like the end of the archive.
        if (chunk.isEmpty()) {
            if (file->error() != QFile::NoError)
                throw StateError(QStringLiteral("backup_archive_unreadable"));
            return std::nullopt;
        }
        readBytes += chunk.size();
        // Waiting for the previous chunk keeps the hash in file order and stops two jobs from
        // touching it at once. The job holds its own reference to the chunk's bytes, so the caller
        // may release the chunk meanwhile.
        readHasher.wait();
        readHasher.start([&readHash, chunk] { readHash.update(chunk); });
        return chunk;
    };
    const QString root = QFileInfo(dataRoot).canonicalFilePath();
    if (root.isEmpty())
        unavailable();
    const QString folder = root + QLatin1Char('/') + kFolderPrefix + QString::fromLatin1(SecureRandom::bytes(8).toHex());
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        unavailable();
    // From here the object owns the folder, and its disposal removes it on any failure.
    std::unique_ptr<ClinicBackupV2Staging> staging(new ClinicBackupV2Staging(folder, tenantNamespace));
    // The key is random for each staging and is held in this object's memory; media parts are
    // sealed with it before they reach the disk.
    staging->_stageKey = SecureBuffer(SecureRandom::bytes(32));
    int fd = -1;
    int entry = 0;
    QString partFile;
    QString sealLabel;
    std::optional<OpenSslCipherContext> sealer;
    std::vector<unsigned char> sealed;
    qint64 length = 0;
    // write() may take fewer bytes than asked, so the pointer moves on by what was written. An
    // interrupted call is repeated; any other failure, or zero bytes, ends the staging.
    const auto writeAll = [&fd](const char* p, size_t left) {
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                unavailable();
            p += n;
            left -= size_t(n);
        }
    };
    try {
        BackupRecordCipher cipher;
        // The callback runs once per record, so the descriptor, sealer, label and length of the
        // current part live outside it and carry over from a file's start to its end.
        ClinicBackupV2Artifact::open(
            fingerprints, passphrase, cipher,
            readChunk,
            [&](const ClinicBackupV2Record& record, const ClinicBackupV2Files& files) {
                if (record.type == ClinicBackupV2RecordType::fileStart) {
                    // Parts are named by number, such as 0.part and 1.part, so a path from the
                    // archive does not become a file name here. O_EXCL refuses a name that already
                    // exists.
                    partFile = folder + QLatin1Char('/') + QString::number(entry) + QStringLiteral(".part");
                    fd = ::open(QFile::encodeName(partFile).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    if (fd < 0)
                        unavailable();
                    length = 0;
                    // Cleared for each file: the database is written as it comes, and its Part
                    // must carry no label.
                    sealer.reset();
                    sealLabel.clear();
                    if (files.openIsDatabase()) {
                        staging->_databasePath = files.openPath();
                    } else {
                        // The media format with the staging's own key and the part's label.
                        sealLabel = QStringLiteral("restore-stage/") + QString::number(entry);
                        // All parts share one key, and GCM breaks down when a nonce repeats under
                        // the same key, so each part draws a new one. The label goes in as
                        // authenticated data, ahead of any content, which ties the ciphertext to
                        // its part number. On disk a media part is magic, nonce, ciphertext and
                        // tag.
                        const QByteArray nonce = SecureRandom::bytes(ClinicalMediaStore::kNonceBytes);
                        sealer.emplace(OpenSslCipherContext::aes256Gcm(staging->_stageKey.view(), nonce, true));
                        sealer->authenticate(sealLabel.toUtf8());
                        writeAll(ClinicalMediaStore::kMagic.constData(), size_t(ClinicalMediaStore::kMagicBytes));
                        writeAll(nonce.constData(), size_t(nonce.size()));
                    }
                } else if (record.type == ClinicBackupV2RecordType::data) {
                    DurableWriteHook::note();
                    const size_t size = record.payload.size();
                    // Counts content bytes, so for a sealed part it is smaller than the file on
                    // disk.
                    length += qint64(size);
                    if (sealer) {
                        // GCM output is as long as its input, so the buffer needs exactly the
                        // payload's size; it is reused from record to record.
                        sealed.resize(size);
                        sealer->update(record.payload.view(), sealed.data());
                        writeAll(reinterpret_cast<const char*>(sealed.data()), size);
                    } else {
                        writeAll(record.payload.constChars(), size);
                    }
                } else if (record.type == ClinicBackupV2RecordType::fileEnd) {
                    if (sealer) {
                        // The tag exists only once encryption is finished, and it must be in the
                        // file before the close below.
                        if (!sealer->finishEncryption())
                            unavailable();
                        const QByteArray tag = sealer->tag();
                        writeAll(tag.constData(), size_t(tag.size()));
                        sealer.reset();
                    }
                    // A part is scratch: nothing durable is ever made from it without its bytes
                    // being proved against this digest again, and a crash leaves only the folder,
                    // which the next start sweeps. So it is not flushed; the close reports a
                    // failed write. The reader has checked the end record's count, length and
                    // SHA-256 against the bytes written here before this callback runs, so that
                    // digest is the part's.
                    const bool closed = ::close(fd) == 0;
                    // Reset at once, so the cleanup does not close this number again after another
                    // part of the process may have been given it.
                    fd = -1;
                    const QByteArrayView end = record.payload.view();
                    if (!closed || end.size() != 48)
                        unavailable();
                    // Bytes 16 to 47 of the end record are the SHA-256 of the content, stored as
                    // 64 hex digits. The label is kept because the part cannot be decrypted
                    // without it.
                    staging->_parts.insert(files.openPath(), Part{partFile,
                                                                  QString::fromLatin1(end.sliced(16, 32).toByteArray().toHex()),
                                                                  length, sealLabel});
                    ++entry;
                }
            });
        if (fd >= 0)
            ::close(fd);
        if (staging->_databasePath.isEmpty() || !staging->_parts.contains(staging->_databasePath))
            throw FormatError(QStringLiteral("clinic_backup_v2_database_count"));
        // The unpacking may stop before the end of the file; reading on makes digest and byte
        // count cover the whole archive. The lane must then be idle before the hash is finished,
        // as the last chunk may still be in work.
        while (readChunk()) {
        }
        readHasher.wait();
        staging->_archiveRead = ClinicFileDigest::Result{QString::fromLatin1(readHash.finish().toHex()), readBytes};
        return staging;
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        staging->dispose();
        throw;
    }
}

// open() returns a staging only if the database has a part, so these lookups do not fall back to
// an empty Part.
QString ClinicBackupV2Staging::databasePart() const { return _parts.value(_databasePath).file; }
QString ClinicBackupV2Staging::databaseSha256() const { return _parts.value(_databasePath).sha256; }

std::optional<QString> ClinicBackupV2Staging::contentHash(const QString& relativePath) const
{
    // Before reconciliation there is no answer for any path, even one that has a part.
    if (!_reconciled)
        return std::nullopt;
    const auto it = _reconciled->constFind(relativePath);
    if (it == _reconciled->cend())
        return std::nullopt;
    return *it;
}

namespace {

QStringList pathsOf(const QList<ClinicalMediaBackupDescriptor>& descriptors)
{
    QStringList paths;
    paths.reserve(descriptors.size());
    for (const ClinicalMediaBackupDescriptor& d : descriptors)
        paths.append(d.relativePath);
    return paths;
}

}  // namespace

void ClinicBackupV2Staging::reconcileDatabaseMedia(DatabaseFactory& factory, const QString& passphrase,
                                                   const QString& storageKey)
{
    if (_disposed || _busy || _preparing || _reconciled)
        throw StateError(QStringLiteral("clinic_backup_v2_reconciliation_unavailable"));
    Flag busy(_busy);
    // The UTF-8 copy of the passphrase is overwritten once the database is open, and again in the
    // catch block, which also covers a failed opening.
    QByteArray pass = passphrase.toUtf8();
    std::shared_ptr<Database> db;
    QStringList referenced;
    try {
        db = ClinicBackupService::open(factory, databasePart(), pass, true);
        pass.fill('\0');
        // Kept for deriveFinalDatabaseMedia(), which has to collect with the same storage key.
        _storageKey = storageKey;
        referenced = pathsOf(ClinicalSnapshotMediaInventory::collect(
            *db, _storageKey, _tenant, [this](const QString& path) -> std::optional<QString> {
                const auto it = _parts.constFind(path);
                // The database's own path counts as missing, so the database cannot pass as one of
                // its media.
                if (path == _databasePath || it == _parts.cend())
                    return std::nullopt;
                return it->sha256;
            }));
        db->close();
    } catch (...) {
        pass.fill('\0');
        if (db)
            db->close();
        throw;
    }
    // Built aside and stored after both checks, so a failure leaves _reconciled unset and the
    // later methods keep refusing. Repeated references fall together into one key.
    QMap<QString, QString> reconciled;
    for (const QString& path : referenced) {
        const auto it = _parts.constFind(path);
        if (path == _databasePath || it == _parts.cend())
            throw FormatError(QStringLiteral("media_manifest_required_media_missing"));
        reconciled.insert(path, it->sha256);
    }
    // Each key is a part other than the database, so equal counts prove that no part lacks a
    // reference. With the database and three media there are 4 parts, and exactly 3 keys are
    // required. An archive without media ends with an empty map, which still counts as reconciled.
    if (reconciled.size() != _parts.size() - 1)
        throw FormatError(QStringLiteral("clinic_backup_v2_media_set"));
    _reconciled = std::move(reconciled);
}

QStringList ClinicBackupV2Staging::deriveFinalDatabaseMedia(Database& database)
{
    if (_disposed || _busy || _preparing || !_reconciled)
        throw StateError(QStringLiteral("clinic_backup_v2_reconciliation_unavailable"));
    Flag busy(_busy);
    const QStringList referenced = pathsOf(ClinicalSnapshotMediaInventory::collect(
        database, _storageKey, _tenant, [this](const QString& path) -> std::optional<QString> {
            const auto it = _reconciled->constFind(path);
            if (it == _reconciled->cend())
                return std::nullopt;
            return *it;
        }));
    // Only one direction is checked: this database may refer to fewer media than were reconciled,
    // but to none outside them.
    for (const QString& path : referenced)
        if (!_reconciled->contains(path))
            throw FormatError(QStringLiteral("media_manifest_required_media_missing"));
    return referenced;
}

QString ClinicBackupV2Staging::prepareDestinationMedia(const QString& relativePath, qint64 byteLimit)
{
    if (_disposed || _busy || _preparing || !_reconciled || _prepared.contains(relativePath))
        throw StateError(QStringLiteral("clinic_backup_v2_media_preparation_unavailable"));
    Flag preparing(_preparing);
    return _prepareOne(relativePath, byteLimit);
}

QString ClinicBackupV2Staging::_prepareOne(const QString& relativePath, qint64 byteLimit)
{
    {
        // A path is prepared once: one prepared, or being prepared on another lane, is refused.
        std::lock_guard lock(_preparedMutex);
        if (_prepared.contains(relativePath))
            throw StateError(QStringLiteral("clinic_backup_v2_media_preparation_unavailable"));
        // The empty name reserves the path while the slow work runs outside the lock, so a second
        // lane asking for it is refused at once.
        _prepared.insert(relativePath, QString());
    }
    // Read without the lock, because neither map changes while _preparing is set; _prepared is the
    // one shared map that lanes write to.
    const auto hash = _reconciled->constFind(relativePath);
    const auto part = _parts.constFind(relativePath);
    QString staged;
    try {
        if (hash == _reconciled->cend() || part == _parts.cend() || relativePath == _databasePath)
            throw FormatError(QStringLiteral("clinic_backup_v2_media_not_reconciled"));
        // Gives the store the key and label it needs to decrypt the part while it reads it.
        const ClinicalMediaStore::SealedSource source{_stageKey.view(), part->sealLabel};
        staged = ClinicalMediaStore::stageRestoreFile(*hash, byteLimit, _folder, relativePath, part->file,
                                                      ClinicalMediaStore::StagedFlush::byCaller, &source);
    } catch (...) {
        std::lock_guard lock(_preparedMutex);
        // Dropping the reservation allows another attempt; the part still exists then, as it is
        // deleted only after success.
        _prepared.remove(relativePath);
        throw;
    }
    {
        std::lock_guard lock(_preparedMutex);
        _prepared.insert(relativePath, staged);
    }
    // The part is read nowhere else once re-staged: its bytes leave the disk's queue now rather
    // than being written out while the restore still runs.
    ::unlink(QFile::encodeName(part->file).constData());
    return staged;
}

namespace {
// The files of prepareDestinationMediaInOrder: up to kAhead paths are prepared at once, each on a
// lane of its own, and handed out in path order.
struct PreparedInOrder {
    static constexpr int kAhead = 3;

    PreparedInOrder(QStringList p, std::function<QString(const QString&)> prepare, std::function<void(bool)> preparing)
        : paths(std::move(p)), prepareOne(std::move(prepare)), setPreparing(std::move(preparing))
    {
    }
    ~PreparedInOrder() { end(); }

    std::optional<QString> next()
    {
        // With no paths the preparation ends here without having taken the staging's flag.
        if (ended || handedOut >= paths.size()) {
            end();
            return std::nullopt;
        }
        if (!begun) {
            // May throw when the staging is in use. begun is still false then, so end() does not
            // clear a flag that belongs to other work.
            setPreparing(true);
            begun = true;
        }
        // On the first call paths 0, 1 and 2 start in slots 0, 1 and 2. Path 0 is finished and its
        // name moved out before the call returns, so the next call can start path 3 in slot 0
        // without overwriting anything.
        while (started < paths.size() && !window.full()) {
            window.start([this, at = started] { files[size_t(at % kAhead)] = prepareOne(paths.at(at)); });
            ++started;
        }
        try {
            window.finishOldest();
        } catch (...) {
            // One failure ends the whole sequence: the other jobs are waited for, the staging is
            // released, and later calls give nothing.
            end();
            throw;
        }
        const QString file = std::move(files[size_t(handedOut % kAhead)]);
        ++handedOut;
        // Ending with the last file releases the staging at once, so the caller need not ask again
        // to learn that nothing is left.
        if (handedOut >= paths.size())
            end();
        return file;
    }

    // Waits for whatever still runs and gives the staging back.
    void end()
    {
        // Running jobs still use the staging, so they must be done before the flag is given back.
        // end() can run several times, and ended makes the release happen once.
        window.drain();
        if (begun && !ended)
            setPreparing(false);
        ended = true;
    }

    const QStringList paths;
    const std::function<QString(const QString&)> prepareOne;
    const std::function<void(bool)> setPreparing;
    qsizetype started = 0;
    qsizetype handedOut = 0;
    bool begun = false;
    bool ended = false;
    QString files[kAhead];  // the file of path n in slot n % kAhead, written by its job alone
    // Declared last and so destroyed first, ahead of the slots and paths its jobs use.
    ClinicFileWorkWindow window{QStringLiteral("clinical-media-restore-writer"), kAhead};
};
}  // namespace

ClinicBackupV2Staging::PreparedFiles ClinicBackupV2Staging::prepareDestinationMediaInOrder(const QStringList& relativePaths,
                                                                                            qint64 byteLimit)
{
    // The state is shared because a std::function can be copied, and all copies must advance one
    // sequence. Dropping the last copy early waits for the running jobs and releases the staging.
    // The callbacks hold this object's address, so the returned function must not be used after
    // the staging is gone.
    auto state = std::make_shared<PreparedInOrder>(
        relativePaths, [this, byteLimit](const QString& path) { return _prepareOne(path, byteLimit); },
        [this](bool preparing) {
            // Runs at the first request for a file, not when the function is made, so the staging
            // may still be used for other work in between.
            if (preparing && (_disposed || _busy || _preparing || !_reconciled))
                throw StateError(QStringLiteral("clinic_backup_v2_media_preparation_unavailable"));
            _preparing = preparing;
        });
    return [state]() { return state->next(); };
}

std::optional<QString> ClinicBackupV2Staging::sealedHash(const QString& file)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is refused even if it leads to a regular
    // file. A missing or altered file throws, while an empty result means that the file is not in
    // the sealed format.
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        throw StateError(QStringLiteral("clinic_backup_v2_publication_changed"));
    const qint64 length = qint64(st.st_size);
    if (length < 36 || length > kMaxMediaBytes + (qint64(1) << 30))
        return std::nullopt;
    {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("clinic_backup_v2_publication_changed"));
        if (!ClinicalMediaStore::looksEncrypted(f.read(ClinicalMediaStore::kMagicBytes)))
            return std::nullopt;
    }
    // The size found above is the reading limit, so a file that grows in the meantime gives no
    // digest and is reported as changed.
    const std::optional<QString> digest = digestOf(file, length);
    if (!digest)
        throw StateError(QStringLiteral("clinic_backup_v2_publication_changed"));
    return digest;
}

std::optional<QString> ClinicBackupV2Staging::verifiedDestinationSeal(const QString& relativePath,
                                                                      const QString& installedFile,
                                                                      const QString& contentHash)
{
    // The path must have been prepared, and the caller's content hash must equal the reconciled
    // one, before anything is read.
    if (_disposed || _busy || _preparing || !_reconciled || !_prepared.contains(relativePath)
        || _reconciled->value(relativePath) != contentHash)
        throw StateError(QStringLiteral("clinic_backup_v2_publication_unavailable"));
    Flag busy(_busy);
    return _verifySeal(relativePath, installedFile, contentHash);
}

QList<std::optional<QString>> ClinicBackupV2Staging::verifiedDestinationSeals(const QList<Installed>& files)
{
    if (_disposed || _busy || _preparing || !_reconciled)
        throw StateError(QStringLiteral("clinic_backup_v2_publication_unavailable"));
    Flag busy(_busy);
    // Sized in advance, so each parallel job writes its own element without a lock and the results
    // keep the order of the input.
    std::vector<std::optional<QString>> seals(size_t(files.size()));
    // Each file's checks only read it and the staging's (unchanging) maps.
    const QMap<QString, QString>& prepared = _prepared;
    const QMap<QString, QString>& reconciled = *_reconciled;
    ClinicFileDigest::forEachInParallel(files.size(), [&](qsizetype i) {
        const Installed& file = files[i];
        if (!prepared.contains(file.relativePath) || reconciled.value(file.relativePath) != file.contentHash)
            throw StateError(QStringLiteral("clinic_backup_v2_publication_unavailable"));
        seals[size_t(i)] = _verifySeal(file.relativePath, file.installedFile, file.contentHash);
    });
    return QList<std::optional<QString>>(seals.begin(), seals.end());
}

std::optional<QString> ClinicBackupV2Staging::_verifySeal(const QString& relativePath, const QString& installedFile,
                                                          const QString& contentHash) const
{
    // The staged file is the reference. If it is not in the sealed format there is no seal to
    // compare, and the result is empty without a look at the installed file.
    const std::optional<QString> prepared = sealedHash(_prepared.value(relativePath));
    if (!prepared)
        return std::nullopt;
    const auto changed = [] { return StateError(QStringLiteral("clinic_backup_v2_publication_changed")); };
    // One reading of the installed file gives both its sealed hash and its plaintext's (the
    // whole plaintext, however long the file: a scan may be far larger than a photo), so the
    // plaintext proved is that of the very bytes whose sealed hash is compared; the sealed hash
    // is then taken once more.
    struct stat st {};
    if (::lstat(QFile::encodeName(installedFile).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        throw changed();
    Sha256Stream sealed;
    Sha256Stream hash;
    try {
        const auto stream = ClinicalMediaStore::readProvisionalBackupStream(installedFile, relativePath, kMaxMediaBytes);
        stream->observeFileBytes([&sealed](QByteArrayView bytes) { sealed.update(bytes); });
        while (std::optional<SecureBuffer> chunk = stream->next())
            hash.update(chunk->view());
    } catch (const std::exception&) {
        throw changed();
    }
    // Three things must hold: the sealed bytes equal the staged file's, the plaintext has the
    // expected hash, and a second reading gives the same sealed hash, which catches a file altered
    // during the first.
    if (QString::fromLatin1(sealed.finish().toHex()) != *prepared
        || QString::fromLatin1(hash.finish().toHex()) != contentHash || sealedHash(installedFile) != prepared)
        throw changed();
    return prepared;
}

void ClinicBackupV2Staging::dispose()
{
    if (_disposed)
        return;
    // Set before the cleanup, so the destructor does not repeat an explicit call. The key is
    // cleared before the files go, so sealed parts that cannot be deleted stay behind without it.
    _disposed = true;
    _stageKey.clear();
    QDir(_folder).removeRecursively();
}
