#include "services/security/backup_record_cipher.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"

namespace {
const QString kTransform = QStringLiteral("transform");

[[noreturn]] void failed() { throw FormatError(QStringLiteral("backup_record_crypto_failed")); }

// Clears the busy flag however transform leaves.
struct BusyGuard {
    std::atomic<bool>& flag;
    ~BusyGuard() { flag.store(false); }
};
}  // namespace

BackupRecordCipher::BackupRecordCipher() : BackupRecordCipher(Channel()) {}

BackupRecordCipher::BackupRecordCipher(Channel channel) : _channel(std::move(channel)) {}

SecureBuffer BackupRecordCipher::transform(QByteArrayView aad, QByteArrayView data, bool encrypt, QByteArrayView key,
                                           QByteArrayView nonce)
{
    bool idle = false;
    if (!_busy.compare_exchange_strong(idle, true))
        throw StateError(QStringLiteral("backup_record_crypto_busy"));
    BusyGuard guard{_busy};

    const qsizetype tag = CryptoPrimitives::kGcmTagBytes;
    const bool dataOk = encrypt ? data.size() <= kMaximumPlaintextBytes
                                : data.size() >= tag && data.size() <= kMaximumPlaintextBytes + tag;
    if (key.size() != CryptoPrimitives::kGcmKeyBytes || nonce.size() != CryptoPrimitives::kGcmNonceBytes
        || aad.size() > kMaximumAadBytes || !dataOk)
        throw FormatError(QStringLiteral("backup_record_crypto_arguments"));

    // The argument map: private copies, wiped by their destructors on every path.
    const SecureBuffer keyCopy(key);
    const SecureBuffer nonceCopy(nonce);
    const SecureBuffer aadCopy(aad);
    const SecureBuffer dataCopy(data);
    const qsizetype expected = encrypt ? data.size() + tag : data.size() - tag;

    try {
        if (!_nativeMissing.load() && _channel) {
            ChannelReply reply =
                _channel(kTransform, ChannelArguments{encrypt, keyCopy.view(), nonceCopy.view(), aadCopy.view(),
                                                      dataCopy.view()});
            if (reply.outcome == ChannelOutcome::Answered) {
                if (!reply.answer)
                    failed();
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
            _nativeMissing.store(true);
        } else if (!_channel) {
            _nativeMissing.store(true);
        }

        std::optional<SecureBuffer> answer;
        // The worker reads this call's private copies of the map, which outlive the job.
        _worker.run([&] {
            answer = fallback(encrypt, keyCopy, nonceCopy, aadCopy, dataCopy);
        });
        if (!answer || qsizetype(answer->size()) != expected)
            failed();
        return std::move(*answer);
    } catch (const HalvyraError& e) {
        if (e.message() != QLatin1String("backup_record_crypto_failed"))
            HV_DEBUG("BackupRecordCipher: ", QString::fromLatin1(e.typeName()));
        failed();
    } catch (const std::exception&) {
        failed();
    }
}

SecureBuffer BackupRecordCipher::fallback(bool encrypt, const SecureBuffer& key, const SecureBuffer& nonce,
                                          const SecureBuffer& aad, const SecureBuffer& data)
{
    if (encrypt) {
        CryptoPrimitives::GcmOutput out =
            CryptoPrimitives::aes256GcmEncrypt(key.view(), nonce.view(), aad.view(), data.view());
        SecureBuffer sealed = SecureBuffer::takeFrom(out.ciphertext);
        sealed.append(out.tag);
        return sealed;
    }
    const qsizetype split = qsizetype(data.size()) - CryptoPrimitives::kGcmTagBytes;
    std::optional<SecureBuffer> plain = CryptoPrimitives::aes256GcmDecrypt(
        key.view(), nonce.view(), aad.view(), data.view().first(split), data.view().sliced(split));
    if (!plain)
        failed();
    return std::move(*plain);
}
