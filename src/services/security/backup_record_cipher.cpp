/*
 * Seals or opens one archive record, trying the channel first and the built-in cipher when the
 * channel has no handler. transform claims the instance, checks the sizes, then obtains an answer
 * by one of the two routes and accepts it only at the exact expected length. Busy and argument
 * errors are thrown before the try block and keep their own texts; standard and application
 * exceptions raised inside it leave as the same BackupRecordCryptoFailed.
 */
#include "services/security/backup_record_cipher.h"
#include "services/security/backup_record_crypto_failed.h"

#include "runtime/background_lane.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"
#include "services/security/openssl_cipher_context.h"

namespace {
const QString kTransform = QStringLiteral("transform");

[[noreturn]] void failed() { throw BackupRecordCryptoFailed(); }

// Clears the busy flag however transform leaves.
struct BusyGuard {
    std::atomic<bool>& flag;
    ~BusyGuard() { flag.store(false); }
};
}  // namespace

BackupRecordCipher::BackupRecordCipher() : BackupRecordCipher(Channel()) {}

BackupRecordCipher::BackupRecordCipher(Channel channel) : _channel(std::move(channel)) {}

BackupRecordCipher::~BackupRecordCipher() = default;

SecureBuffer BackupRecordCipher::transform(QByteArrayView aad, QByteArrayView data, bool encrypt, QByteArrayView key,
                                           QByteArrayView nonce)
{
    bool idle = false;
    if (!_busy.compare_exchange_strong(idle, true))
        throw StateError(QStringLiteral("backup_record_crypto_busy"));
    // Created only after the flag was won, so a refused second call cannot clear the flag of the
    // one still running.
    BusyGuard guard{_busy};

    const qsizetype tag = CryptoPrimitives::kGcmTagBytes;
    const bool dataOk = encrypt ? data.size() <= kMaximumPlaintextBytes
                                : data.size() >= tag && data.size() <= kMaximumPlaintextBytes + tag;
    if (key.size() != CryptoPrimitives::kGcmKeyBytes || nonce.size() != CryptoPrimitives::kGcmNonceBytes
        || aad.size() > kMaximumAadBytes || !dataOk)
        throw FormatError(QStringLiteral("backup_record_crypto_arguments"));

    // Sealing 100 bytes must give 116, and opening those 116 must give 100. A record of 16 bytes
    // is a bare tag and opens to an empty plaintext.
    const qsizetype expected = encrypt ? data.size() + tag : data.size() - tag;

    try {
        if (!_nativeMissing.load() && _channel) {
            // The argument map: private copies, wiped by their destructors on every path.
            const SecureBuffer keyCopy(key);
            const SecureBuffer nonceCopy(nonce);
            const SecureBuffer aadCopy(aad);
            const SecureBuffer dataCopy(data);
            ChannelReply reply =
                _channel(kTransform, ChannelArguments{encrypt, keyCopy.view(), nonceCopy.view(), aadCopy.view(),
                                                      dataCopy.view()});
            if (reply.outcome == ChannelOutcome::Answered) {
                // A handler that answered without bytes is a failure, not a reason to fall back to
                // the built-in cipher.
                if (!reply.answer)
                    failed();
                // Taken into a wiping buffer before the length test, so that an answer of the
                // wrong length is wiped too.
                SecureBuffer answer = SecureBuffer::takeFrom(*reply.answer);
                if (qsizetype(answer.size()) != expected)
                    failed();
                return answer;
            }
            if (reply.outcome == ChannelOutcome::Failed) {
                if (reply.answer)
                    SecureBuffer::wipe(*reply.answer);
                failed();
            }
            // Only a missing handler gets here. This same record goes on to the built-in cipher
            // below, and later calls skip the channel.
            _nativeMissing.store(true);
        } else if (!_channel) {
            _nativeMissing.store(true);
        }

        // The in-application cipher reads the caller's bytes in place: this call waits for the
        // worker, so they stay valid, and no further copy of the plaintext is made.
        std::optional<SecureBuffer> answer;
        const auto work = [&] { answer = fallback(encrypt, key, nonce, aad, data); };
        if (BackgroundLane::currentLabel() == QLatin1String(kWorkerLabel)) {
            work();
        } else {
            // Creating the lane on first use needs no lock, since _busy admits one call at a time.
            if (!_worker)
                _worker = std::make_unique<BackgroundLane>(QString::fromLatin1(kWorkerLabel));
            _worker->run(work);
        }
        if (!answer || qsizetype(answer->size()) != expected)
            failed();
        return std::move(*answer);
    } catch (const BackupRecordCryptoFailed&) {
        // Must stand before the broader handlers, so that a failure already in its final form
        // passes through unchanged.
        throw;
    } catch (const HalvyraError& e) {
        // Logs the type name alone and leaves out the exception's message.
        HV_DEBUG("BackupRecordCipher: ", QString::fromLatin1(e.typeName()));
        failed();
    } catch (const std::exception&) {
        failed();
    }
}

SecureBuffer BackupRecordCipher::fallback(bool encrypt, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                          QByteArrayView data)
{
    if (encrypt) {
        // Ciphertext and tag are written straight into the answer.
        OpenSslCipherContext ctx = OpenSslCipherContext::aes256Gcm(key, nonce, true);
        ctx.authenticate(aad);
        // Sized for ciphertext and tag from the start: for 100 bytes of data the buffer has 116,
        // and the tag is copied to offset 100.
        SecureBuffer sealed(data.size() + std::size_t(CryptoPrimitives::kGcmTagBytes));
        if (ctx.update(data, sealed.data()) != data.size() || !ctx.finishEncryption())
            failed();
        QByteArray tag = ctx.tag();
        if (tag.size() != CryptoPrimitives::kGcmTagBytes)
            failed();
        memcpy(sealed.data() + data.size(), tag.constData(), size_t(tag.size()));
        return sealed;
    }
    // Never negative, because transform has refused encrypted data shorter than the tag. A
    // 116-byte record splits into 100 bytes of ciphertext and the last 16 as tag.
    const qsizetype split = qsizetype(data.size()) - CryptoPrimitives::kGcmTagBytes;
    std::optional<SecureBuffer> plain = CryptoPrimitives::aes256GcmDecrypt(
        key, nonce, aad, data.first(split), data.sliced(split));
    // No plaintext means that the record did not authenticate; nothing partial is passed on.
    if (!plain)
        failed();
    return std::move(*plain);
}
