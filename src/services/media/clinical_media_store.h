#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>
#include <memory>
#include <optional>

class ClinicalMediaEnvironment;
class QFile;
class ClinicalMediaReadStream;
class Database;

// The sealed media store: every clinical media file under the clinical data root is
// kept as "HVMEDIA1" ‖ nonce(12) ‖ AES-256-GCM ciphertext ‖ tag(16), under this
// device's clinic media key with the file's relative path as associated data, except
// in the three unsealed profile folders. Static operations and process-wide state
// only; the clinic database service is reached through the environment bound with
// bind().
//
// Calls are synchronous and thread-safe, made from service threads (never the UI
// thread). Writes go to a temporary sibling that is flushed and renamed into place,
// so a crash leaves the old file or the whole new one. A file at a sealed path that
// lacks the sealed header is refused ("clinical_media_not_sealed"), never read as
// plaintext. Plaintext buffers are wiped as soon as they are no longer needed.
class ClinicalMediaStore {
public:
    static constexpr qsizetype kMagicBytes = 8;
    static constexpr qsizetype kNonceBytes = 12;
    static constexpr qsizetype kHeaderBytes = 20;
    static constexpr qsizetype kTagBytes = 16;
    static constexpr qsizetype kOverheadBytes = 36;
    static constexpr qsizetype kChunkBytes = 65536;
    // The largest plaintext the store holds (15 MiB): what every whole-file read is capped at.
    static constexpr qint64 kMaximumPlaintextBytes = 15 * 1024 * 1024;
    // Sealed files up to this size are read and opened whole; longer ones are streamed.
    static constexpr qint64 kWholeReadBytes = 16 * 1024 * 1024 + kOverheadBytes;
    static const QByteArray kMagic;  // "HVMEDIA1"

    ClinicalMediaStore() = delete;

    // Installs the environment and forgets the cached key (a new database service or a
    // test's fresh environment). Null unbinds.
    static void bind(std::shared_ptr<ClinicalMediaEnvironment> environment);

    static bool looksEncrypted(QByteArrayView bytes);
    static bool shouldSeal(QStringView relativePath);

    static QByteArray seal(const QString& relativePath, QByteArrayView plaintext);
    // Sealed bytes are opened (the cipher's CryptoAuthenticationException on any
    // alteration, FormatError "Clinical media file is truncated." for 20 bytes or
    // fewer). Plain bytes come back as a copy for an unsealed path and fail with
    // FormatError "clinical_media_not_sealed" for any other.
    static SecureBuffer open(const QString& relativePath, QByteArrayView stored);

    // nullopt when no file exists. Files of 65,536 bytes or more are read through the
    // stream reader ("clinical_media_stream_failed" on any failure there). With a cap, a
    // file longer than the cap plus the sealing overhead is refused with FormatError
    // "clinical_media_read_size_limit" before anything is allocated; callers that read a
    // whole file pass kMaximumPlaintextBytes.
    static std::optional<SecureBuffer> readFile(const QString& file, const QString& relativePath,
                                                std::optional<qint64> maxPlaintextBytes = std::nullopt);

    struct WriteCallbacks {
        std::function<void(const QString& hexDigest)> beforeWrite;
        std::function<void(const QString& hexDigest)> afterWrite;
    };
    // Seals (or, for an unsealed path, copies) and writes the bytes under the file's
    // publication lock, checking the database binding around every step; the free
    // space is checked on the volume of the file's folder (ClinicStorageInsufficient).
    static void writeFile(const QString& file, const QString& relativePath, QByteArrayView bytes,
                          const WriteCallbacks& callbacks = {});

    static void withFilePublication(const QString& file, const std::function<void()>& action);
    static void withRemoteMutation(const QString& relativePath, const std::function<void()>& action);
    static void withRestoreExclusion(const std::function<void()>& action);
    template <class F>
    static auto publishing(const QString& file, F&& action)
    {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            withFilePublication(file, std::forward<F>(action));
        } else {
            std::optional<R> out;
            withFilePublication(file, [&] { out.emplace(action()); });
            return std::move(*out);
        }
    }
    // The key of a file's publication chain: its absolute, cleaned path.
    static QString publicationKey(const QString& file);

    // Entries of a file's publication chain that are queued or running (for tests).
    static int queuedPublications(const QString& file);

    static void prepareForRead();

    static QString keyedIndexDigest(const QString& purpose, const QString& value);
    static std::optional<QString> existingKeyedIndexDigest(Database& transaction, const std::optional<QString>& storedKeyText,
                                                           const QString& value);

    // --- streams, staging, the sealing pass and copies
    // The plaintext of one media file, one chunk of at most 65,536 bytes at a time. The
    // chunks of a sealed file are released before its tag is checked: a consumer may
    // rely on them only when the stream ends without an error.
    static std::unique_ptr<ClinicalMediaReadStream> readProvisionalBackupStream(const QString& file,
                                                                                const QString& relativePath,
                                                                                qint64 maxPlaintextBytes);
    // Copies a file out of a restore into "<root>/.halvyra-media-restore-XXXXXX/media.part",
    // sealed for a sealed path, checking size and SHA-256 as it copies. Returns the
    // staged file; on failure nothing is left. The staged file is flushed to the disk before
    // it is returned, or with StagedFlush::byCaller only its write-back is started: for a
    // caller that flushes it (with others) before anything rests on it.
    // A source that is itself sealed (a restore's stage file: key and label of its own) is
    // opened through them; its tag must authenticate.
    enum class StagedFlush { now, byCaller };
    struct SealedSource {
        QByteArrayView key;
        QString label;
    };
    static QString stageRestoreFile(const QString& contentHash, qint64 maxBytes, const QString& stagingRoot,
                                    const QString& relativePath, const QString& sourceFile,
                                    StagedFlush flush = StagedFlush::now, const SealedSource* sealedSource = nullptr);
    // Seals every plain file below root/<folder> for the given folders; returns the count. A
    // file that cannot be sealed is skipped and counted in `skipped`.
    static int sealExistingMedia(const QString& root, const QStringList& folders, int* skipped = nullptr,
                                 const std::function<void()>& afterEachSealed = {});
    // Copies a media file to another path, opened under the old and sealed under the new.
    static void moveFile(const QString& sourceFile, const QString& sourceRelativePath, const QString& targetFile,
                         const QString& targetRelativePath);

    // The clinic media key (loaded or created once). For the stream reader and tests.
    static SecureBuffer keyCopy();
    // The binding a write captured when it was called.
    struct Binding {
        std::uintptr_t handle = 0;
        std::uint64_t generation = 0;
    };
    static Binding captureBinding();
    static void checkBinding(const Binding& binding);

private:
    static std::optional<SecureBuffer> readFileImpl(const QString& file, const QString& relativePath,
                                                    std::optional<qint64> maxPlaintextBytes, bool acceptLegacyPlain);
    // The plaintext of the sealed file open at its start whose size is `length`; FormatError
    // "clinical_media_stream_failed" as the streamed read when it changed or fails its tag.
    static std::optional<SecureBuffer> openWhole(QFile& file, const QString& relativePath, qint64 length);
    static std::shared_ptr<ClinicalMediaEnvironment> environment();
};
