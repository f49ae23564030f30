#pragma once

#include "runtime/secure_buffer.h"

#include <memory>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>

// AES-256-GCM of one record of the full backup archive. The record format has no
// header: encryption gives the ciphertext followed by the 16-byte tag, decryption
// takes that and gives the plaintext; key, nonce and associated data are the
// caller's. The work is first offered to the native channel
// "com.tessaro.app/backup_record_crypto"; no native side answers it on this
// platform, so after the first "missing handler" every record of this instance is
// processed by the in-application AES-256-GCM on a "backup-record-cipher" worker: the
// instance's own lane (one thread for all its records), or inline when the caller is
// itself running on a lane of that label. One instance per archive; one record at a time
// (a second call while one runs is refused, not queued). The channel is handed private
// copies of key, nonce, data and answer, all wiped; the in-application cipher reads the
// caller's bytes in place while the call waits.
class BackgroundLane;

class BackupRecordCipher {
public:
    static constexpr const char* kWorkerLabel = "backup-record-cipher";
    static constexpr const char* kChannelName = "com.tessaro.app/backup_record_crypto";
    static constexpr qsizetype kMaximumPlaintextBytes = 262'145;
    static constexpr qsizetype kMaximumAadBytes = 4'096;

    // The argument map of the channel's "transform" call, in its order.
    struct ChannelArguments {
        bool encrypt;
        QByteArrayView key;
        QByteArrayView nonce;
        QByteArrayView aad;
        QByteArrayView data;
    };
    enum class ChannelOutcome { Answered, MissingHandler, Failed };
    struct ChannelReply {
        ChannelOutcome outcome = ChannelOutcome::MissingHandler;
        std::optional<QByteArray> answer;  // Answered: the bytes, or nothing
    };
    using Channel = std::function<ChannelReply(const QString& method, const ChannelArguments& arguments)>;

    // The channel as this platform has it: no handler is ever registered.
    BackupRecordCipher();
    explicit BackupRecordCipher(Channel channel);
    ~BackupRecordCipher();
    BackupRecordCipher(const BackupRecordCipher&) = delete;
    BackupRecordCipher& operator=(const BackupRecordCipher&) = delete;

    // StateError "backup_record_crypto_busy"; FormatError "backup_record_crypto_arguments"
    // for a key other than 32 bytes, a nonce other than 12, associated data over 4,096
    // bytes, or data outside 0..262,145 (encrypting) / 16..262,161 (decrypting) bytes;
    // FormatError "backup_record_crypto_failed" for every later failure, a wrong tag included.
    SecureBuffer transform(QByteArrayView aad, QByteArrayView data, bool encrypt, QByteArrayView key,
                           QByteArrayView nonce);

    bool nativeMissing() const noexcept { return _nativeMissing.load(); }

private:
    static SecureBuffer fallback(bool encrypt, QByteArrayView key, QByteArrayView nonce, QByteArrayView aad,
                                 QByteArrayView data);

    Channel _channel;
    std::unique_ptr<BackgroundLane> _worker;
    std::atomic<bool> _busy{false};
    std::atomic<bool> _nativeMissing{false};
};
