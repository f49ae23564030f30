#include "services/media/clinical_media_read_stream.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "services/media/clinical_media_store.h"
#include "services/security/openssl_cipher_context.h"

#include <cstring>

namespace {
struct StreamFailure {
    const char* reason;
};
} // namespace

ClinicalMediaReadStream::ClinicalMediaReadStream(const QString& file, const QString& relativePath, SecureBuffer key,
                                                 qint64 maxPlaintextBytes, bool requireSealed)
    : _file(file), _aad(relativePath.toUtf8()), _key(std::move(key)), _max(maxPlaintextBytes),
      _requireSealed(requireSealed)
{
}

ClinicalMediaReadStream::~ClinicalMediaReadStream() { release(); }

void ClinicalMediaReadStream::release()
{
    _cipher.reset();
    _key.clear();
    _header.clear();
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
    if (_max < 0 || _length > _max + ClinicalMediaStore::kOverheadBytes)
        fail("clinical_media_read_size_limit");
    _header = SecureBuffer(std::size_t(ClinicalMediaStore::kHeaderBytes));
    const qint64 got = _file.read(_header.chars(), ClinicalMediaStore::kHeaderBytes);
    if (got < 0)
        fail("clinical_media_stream_unreadable");
    _header.resize(std::size_t(got));
    _read = got;
    if (_observer)
        _observer(_header.view());
    if (!ClinicalMediaStore::looksEncrypted(_header.view())) {
        if (_requireSealed)
            fail("clinical_media_not_sealed");
        _plainHeaderPending = true;
        return;
    }
    if (got < ClinicalMediaStore::kHeaderBytes || _length < ClinicalMediaStore::kOverheadBytes)
        fail("clinical_media_stream_truncated");
    if (_key.size() != 32)
        fail("clinical_media_stream_key_missing");
    _cipher = std::make_unique<OpenSslCipherContext>(OpenSslCipherContext::aes256Gcm(
        _key.view(), _header.view().sliced(ClinicalMediaStore::kMagicBytes, ClinicalMediaStore::kNonceBytes), false));
    _cipher->authenticate(_aad);
    _header.clear();
}

std::optional<SecureBuffer> ClinicalMediaReadStream::step()
{
    if (_plainHeaderPending) {
        _plainHeaderPending = false;
        if (!_header.isEmpty()) {
            SecureBuffer out = std::move(_header);
            return out;
        }
    }
    if (!_cipher) {
        // A plain file: its bytes are the plaintext, read straight into the chunk handed out.
        SecureBuffer chunk(static_cast<std::size_t>(ClinicalMediaStore::kChunkBytes));
        const qint64 got = _file.read(chunk.chars(), ClinicalMediaStore::kChunkBytes);
        if (got < 0)
            fail("clinical_media_stream_unreadable");
        if (got == 0) {
            if (_read != _length)
                fail("clinical_media_stream_changed");
            _done = true;
            release();
            return std::nullopt;
        }
        _read += got;
        if (_read > _length)
            fail("clinical_media_stream_changed");
        chunk.resize(std::size_t(got));
        if (_observer)
            _observer(chunk.view());
        return chunk;
    }
    // Sealed: the ciphertext (not secret) is read behind the bytes held back from the last read,
    // in one buffer kept for the stream, and decrypted straight into the chunk handed out.
    const qsizetype tagBytes = ClinicalMediaStore::kTagBytes;
    if (_sealedIn.isEmpty())
        _sealedIn.resize(tagBytes + ClinicalMediaStore::kChunkBytes);
    std::memcpy(_sealedIn.data(), _held, std::size_t(_heldSize));
    const qint64 got = _file.read(_sealedIn.data() + _heldSize, ClinicalMediaStore::kChunkBytes);
    if (got < 0)
        fail("clinical_media_stream_unreadable");
    if (got == 0) {
        if (_read != _length)
            fail("clinical_media_stream_changed");
        const bool ok = _heldSize == tagBytes
            && _cipher->finishDecryption(QByteArrayView(reinterpret_cast<const char*>(_held), _heldSize));
        if (!ok)
            fail("clinical_media_stream_authentication");
        _done = true;
        release();
        return std::nullopt;
    }
    _read += got;
    if (_read > _length)
        fail("clinical_media_stream_changed");
    if (_observer)
        _observer(QByteArrayView(_sealedIn.constData() + _heldSize, qsizetype(got)));
    // The last 16 bytes seen may be the tag: hold them back until the next read.
    const qsizetype total = _heldSize + qsizetype(got);
    const qsizetype keep = qMin<qsizetype>(total, tagBytes);
    const qsizetype feed = total - keep;
    SecureBuffer out{std::size_t(feed)};
    if (feed > 0)
        _cipher->update(QByteArrayView(_sealedIn.constData(), feed), out.data());
    std::memcpy(_held, _sealedIn.constData() + feed, std::size_t(keep));
    _heldSize = keep;
    return out;
}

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
    } catch (const StreamFailure& failure) {
        HV_DEBUG("[Media] ", QString::fromLatin1(failure.reason));
    } catch (const std::exception&) {
        HV_DEBUG("[Media] ", QStringLiteral("clinical_media_stream_error"));
    }
    _done = true;
    release();
    throw FormatError(QStringLiteral("clinical_media_stream_failed"));
}
