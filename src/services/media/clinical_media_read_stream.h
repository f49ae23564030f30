#pragma once

#include "runtime/secure_buffer.h"

#include <QFile>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class OpenSslCipherContext;

// The plaintext of one media file (sealed or, at an unsealed path, plain), read one
// chunk of at most 65,536 bytes per call to next(): the reader never runs ahead of
// its consumer. A sealed file's chunks are released as they are decrypted, before
// the tag at the end has been checked; next() throws FormatError
// "clinical_media_stream_failed" for a failed tag, a truncated or changed file, a
// plaintext above the cap or a plain file at a sealed path, after which the stream
// is finished. A consumer must discard what it received when next() throws.
class ClinicalMediaReadStream {
public:
    // key is empty for a plain file.
    ClinicalMediaReadStream(const QString& file, const QString& relativePath, SecureBuffer key,
                            qint64 maxPlaintextBytes, bool requireSealed);
    ~ClinicalMediaReadStream();
    ClinicalMediaReadStream(const ClinicalMediaReadStream&) = delete;
    ClinicalMediaReadStream& operator=(const ClinicalMediaReadStream&) = delete;

    // The next chunk (never empty), or nullopt at the normal end.
    std::optional<SecureBuffer> next();
    // Ends the stream early; later next() calls give nullopt.
    void cancel();
    // Before the first next(): observer sees every byte of the file as it is read (the sealed
    // header, ciphertext and tag, or a plain file's bytes), in order, so a caller can hash the
    // file in the same reading as its plaintext. The stream's failures are unchanged.
    void observeFileBytes(std::function<void(QByteArrayView bytes)> observer) { _observer = std::move(observer); }
    bool finished() const { return _done; }

private:
    void start();
    std::optional<SecureBuffer> step();
    [[noreturn]] void fail(const char* reason);
    void release();

    QFile _file;
    QByteArray _aad;
    SecureBuffer _key;
    qint64 _max;
    bool _requireSealed;
    std::unique_ptr<OpenSslCipherContext> _cipher;
    bool _started = false;
    bool _done = false;
    bool _plainHeaderPending = false;
    qint64 _length = 0;
    qint64 _read = 0;
    qint64 _emitted = 0;
    SecureBuffer _header;
    std::function<void(QByteArrayView)> _observer;
    QByteArray _sealedIn;  // ciphertext read behind the held bytes
    unsigned char _held[16] = {};
    qsizetype _heldSize = 0;
};
