/*
 * Turns one media file into plaintext, chunk by chunk. The first readInto() or next() opens the
 * file through start(), which settles from the first bytes whether it is sealed; stepInto() then
 * does each read, and both public readers loop over it until bytes come out. A failure inside
 * either loop goes to endAfter(), which finishes the stream and throws one FormatError. The
 * cipher, the held tag bytes and the counters are shared and unlocked, so one stream belongs to
 * one thread at a time.
 */
#include "services/media/clinical_media_read_stream.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "services/media/clinical_media_store.h"
#include "services/security/openssl_cipher_context.h"

#include <algorithm>
#include <cstring>

namespace {
// Carries a reason from fail() to endAfter(), which writes it to the debug log; callers get the
// general FormatError instead.
struct StreamFailure {
    const char* reason;
};
} // namespace

// Opens nothing yet: a missing file shows at the first read. The path's UTF-8 bytes must equal
// those used when the file was sealed, or the tag check fails.
ClinicalMediaReadStream::ClinicalMediaReadStream(const QString& file, const QString& relativePath, SecureBuffer key,
                                                 qint64 maxPlaintextBytes, bool requireSealed)
    : _file(file), _aad(relativePath.toUtf8()), _key(std::move(key)), _max(maxPlaintextBytes),
      _requireSealed(requireSealed)
{
}

ClinicalMediaReadStream::~ClinicalMediaReadStream() { release(); }

// Runs at the normal end, on failure, on cancel and in the destructor, so it has to stand being
// called repeatedly.
void ClinicalMediaReadStream::release()
{
    _cipher.reset();
    _key.clear();
    _header.clear();
    _headerAt = 0;
    SecureBuffer::wipe(_held, sizeof _held);
    _heldSize = 0;
    if (_file.isOpen())
        _file.close();
}

void ClinicalMediaReadStream::fail(const char* reason) { throw StreamFailure{reason}; }

void ClinicalMediaReadStream::cancel()
{
    _done = true;
    release();
}

void ClinicalMediaReadStream::start()
{
    _started = true;
    if (!_file.open(QIODevice::ReadOnly))
        fail("clinical_media_stream_unreadable");
    _length = _file.size();
    // An early refusal by file size. It allows for the sealing overhead, so a plain file slightly
    // above the cap passes here and is stopped by the _emitted count in the readers.
    if (_max < 0 || _length > _max + ClinicalMediaStore::kOverheadBytes)
        fail("clinical_media_read_size_limit");
    _header = SecureBuffer(std::size_t(ClinicalMediaStore::kHeaderBytes));
    const qint64 got = _file.read(_header.chars(), ClinicalMediaStore::kHeaderBytes);
    if (got < 0)
        fail("clinical_media_stream_unreadable");
    _header.resize(std::size_t(got));
    _read = got;
    // Called before the sealed check, so the observer also gets the header that the cipher never
    // sees.
    if (_observer)
        _observer(_header.view());
    if (!ClinicalMediaStore::looksEncrypted(_header.view())) {
        if (_requireSealed)
            fail("clinical_media_not_sealed");
        // These bytes have already been taken from the file, so stepInto() must hand them out
        // before it reads on.
        _plainHeaderPending = true;
        return;
    }
    if (got < ClinicalMediaStore::kHeaderBytes || _length < ClinicalMediaStore::kOverheadBytes)
        fail("clinical_media_stream_truncated");
    if (_key.size() != 32)
        fail("clinical_media_stream_key_missing");
    // The nonce lies right behind the magic; false selects decryption. The path must be fed in as
    // authenticated data before any ciphertext.
    _cipher = std::make_unique<OpenSslCipherContext>(OpenSslCipherContext::aes256Gcm(
        _key.view(), _header.view().sliced(ClinicalMediaStore::kMagicBytes, ClinicalMediaStore::kNonceBytes), false));
    _cipher->authenticate(_aad);
    _header.clear();
}

qsizetype ClinicalMediaReadStream::stepInto(char* out, qsizetype capacity)
{
    if (_plainHeaderPending) {
        // A plain file's first bytes, read by start(): handed out first, in as many steps as the
        // caller's room takes.
        const qsizetype left = qsizetype(_header.size()) - _headerAt;
        const qsizetype take = std::min(left, capacity);
        if (take > 0)
            std::memcpy(out, _header.constChars() + _headerAt, std::size_t(take));
        _headerAt += take;
        if (_headerAt >= qsizetype(_header.size())) {
            _plainHeaderPending = false;
            _header.clear();
        }
        // An empty file has no first bytes to give and falls through to the read below, which
        // finds the end.
        if (take > 0)
            return take;
    }
    const qsizetype room = std::min<qsizetype>(capacity, ClinicalMediaStore::kChunkBytes);
    if (!_cipher) {
        // A plain file: its bytes are the plaintext, read straight into the caller's room.
        const qint64 got = _file.read(out, room);
        if (got < 0)
            fail("clinical_media_stream_unreadable");
        // The length measured at the start must be met exactly: fewer bytes at the end mean that
        // the file was cut, more (checked below) that it grew.
        if (got == 0) {
            if (_read != _length)
                fail("clinical_media_stream_changed");
            _done = true;
            release();
            return -1;
        }
        _read += got;
        if (_read > _length)
            fail("clinical_media_stream_changed");
        if (_observer)
            _observer(QByteArrayView(out, qsizetype(got)));
        return qsizetype(got);
    }
    // Sealed: the ciphertext (not secret) is read behind the bytes held back from the last read,
    // in one buffer kept for the stream, and decrypted straight into the caller's room.
    const qsizetype tagBytes = ClinicalMediaStore::kTagBytes;
    // Room for a full tag held back plus a full chunk read behind it.
    if (_sealedIn.isEmpty())
        _sealedIn.resize(tagBytes + ClinicalMediaStore::kChunkBytes);
    std::memcpy(_sealedIn.data(), _held, std::size_t(_heldSize));
    const qint64 got = _file.read(_sealedIn.data() + _heldSize, room);
    if (got < 0)
        fail("clinical_media_stream_unreadable");
    if (got == 0) {
        if (_read != _length)
            fail("clinical_media_stream_changed");
        // At the end the held bytes must be one whole tag, and only its verification makes the end
        // a normal one.
        const bool ok = _heldSize == tagBytes
            && _cipher->finishDecryption(QByteArrayView(reinterpret_cast<const char*>(_held), _heldSize));
        if (!ok)
            fail("clinical_media_stream_authentication");
        _done = true;
        release();
        return -1;
    }
    _read += got;
    if (_read > _length)
        fail("clinical_media_stream_changed");
    if (_observer)
        _observer(QByteArrayView(_sealedIn.constData() + _heldSize, qsizetype(got)));
    // The last 16 bytes seen may be the tag: hold them back until the next read. What is fed
    // is at most what was read, so it fits the caller's room.
    const qsizetype total = _heldSize + qsizetype(got);
    const qsizetype keep = qMin<qsizetype>(total, tagBytes);
    const qsizetype feed = total - keep;
    if (feed > 0)
        _cipher->update(QByteArrayView(_sealedIn.constData(), feed), reinterpret_cast<unsigned char*>(out));
    std::memcpy(_held, _sealedIn.constData() + feed, std::size_t(keep));
    _heldSize = keep;
    return feed;
}

std::optional<SecureBuffer> ClinicalMediaReadStream::step()
{
    SecureBuffer chunk(static_cast<std::size_t>(ClinicalMediaStore::kChunkBytes));
    const qsizetype n = stepInto(chunk.chars(), ClinicalMediaStore::kChunkBytes);
    if (n < 0)
        return std::nullopt;
    if (n < qsizetype(chunk.size()))
        chunk.resize(std::size_t(n));
    return chunk;
}

// A failed read ends the stream: what it knew is released and the caller gets one error,
// whatever the cause (an exception of another kind passes through as it is).
void ClinicalMediaReadStream::endAfter(std::exception_ptr error)
{
    // Rethrown so that the type can be told apart.
    try {
        std::rethrow_exception(error);
    } catch (const StreamFailure& failure) {
        HV_DEBUG("[Media] ", QString::fromLatin1(failure.reason));
    } catch (const std::exception&) {
        HV_DEBUG("[Media] ", QStringLiteral("clinical_media_stream_error"));
    }
    _done = true;
    release();
    throw FormatError(QStringLiteral("clinical_media_stream_failed"));
}

// Turns stepInto()'s -1 into 0 for the caller and repeats on its 0, so a returned 0 means that the
// stream is over.
qsizetype ClinicalMediaReadStream::readInto(char* out, qsizetype capacity)
{
    if (_done || capacity <= 0)
        return 0;
    try {
        if (!_started)
            start();
        for (;;) {
            const qsizetype n = stepInto(out, capacity);
            if (n < 0)
                return 0;
            if (n == 0)
                continue;
            // Counted after decryption, so the bytes that break the cap are already in out when
            // the error is thrown.
            _emitted += qint64(n);
            if (_emitted > _max)
                fail("clinical_media_read_size_limit");
            return n;
        }
    } catch (...) {
        endAfter(std::current_exception());
    }
}

std::optional<QByteArray> ClinicalMediaReadStream::nextBytes(qsizetype size, const std::function<void()>& afterEachRead)
{
    if (size <= 0)
        return std::nullopt;
    // Left uninitialized because truncate() below cuts off whatever was not filled.
    QByteArray bytes(size, Qt::Uninitialized);
    qsizetype filled = 0;
    try {
        // Each readInto() gives at most one chunk, so larger sizes take several turns. An
        // exception from afterEachRead also leads to the wipe.
        while (filled < size) {
            const qsizetype n = readInto(bytes.data() + filled, size - filled);
            if (n == 0)
                break;
            filled += n;
            if (afterEachRead)
                afterEachRead();
        }
    } catch (...) {
        SecureBuffer::wipe(bytes.data(), std::size_t(filled));
        throw;
    }
    if (filled == 0)
        return std::nullopt;
    bytes.truncate(filled);
    return bytes;
}

// The allocating counterpart of readInto(): each call returns a buffer of its own, cut to the
// bytes received.
std::optional<SecureBuffer> ClinicalMediaReadStream::next()
{
    if (_done)
        return std::nullopt;
    try {
        if (!_started)
            start();
        for (;;) {
            std::optional<SecureBuffer> out = step();
            if (!out)
                return std::nullopt;
            if (out->isEmpty())
                continue;
            _emitted += qint64(out->size());
            if (_emitted > _max)
                fail("clinical_media_read_size_limit");
            return out;
        }
    } catch (...) {
        endAfter(std::current_exception());
    }
}
