#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <functional>
#include <memory>
#include <exception>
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
    // The next plaintext decrypted straight into out, at most capacity bytes: the number of
    // bytes (never more than one chunk's), 0 at the normal end. The same checks and failures as
    // next(); the caller wipes what it received.
    qsizetype readInto(char* out, qsizetype capacity);
    // Up to size bytes of plaintext in one array, fewer only at the end, nullopt at the normal
    // end: the chunks read into it in place, afterEachRead (when given) run after each. On a
    // failure what was read is wiped before the failure goes on; otherwise the caller wipes it.
    std::optional<QByteArray> nextBytes(qsizetype size, const std::function<void()>& afterEachRead = {});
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
    // One read: the bytes written to out (at most capacity), 0 when none came out yet, -1 at the
    // normal end.
    qsizetype stepInto(char* out, qsizetype capacity);
    [[noreturn]] void fail(const char* reason);
    [[noreturn]] void endAfter(std::exception_ptr error);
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
    qsizetype _headerAt = 0;  // of a plain file's first bytes, handed out so far
    std::function<void(QByteArrayView)> _observer;
    QByteArray _sealedIn;  // ciphertext read behind the held bytes
    unsigned char _held[16] = {};
    qsizetype _heldSize = 0;
};
