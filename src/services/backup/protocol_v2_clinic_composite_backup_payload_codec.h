#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class BackupRecordCipher;

// The sealed envelope of one full-backup record: canonical JSON
//   {"algorithm":"AES-256-GCM","ciphertext":..,"nonce":..,"plaintext_length":n,
//    "plaintext_sha256":..,"salt":..,"tag":..,"version":1}
// with AES-256-GCM under a per-record HKDF-SHA256 key (salt = the record's salt, info =
// length-prefixed "Halvyra/hvbackup/v1/payload-key", fingerprint, record path,
// "backup_v2_record") and, as associated data, the canonical JSON of
//   {clinic_fingerprint, container:"hvbackup", kind:"backup_v2_record", path,
//    plaintext_length, plaintext_sha256, version:1}.
// Holds its own copy of the archive's payload key until dispose(). Not thread-safe: one
// archive, one record at a time.
class ProtocolV2ClinicCompositeBackupPayloadCodec {
public:
    static const QString kKind;  // "backup_v2_record"
    static constexpr qsizetype kMaximumPlaintextBytes = 8'388'608;
    static constexpr qsizetype kMaximumEnvelopeBytes = 16'777'216;

    // ArgumentError "keyMaterial.length" unless 32 bytes.
    ProtocolV2ClinicCompositeBackupPayloadCodec(QByteArrayView keyMaterial, BackupRecordCipher& cipher);
    ~ProtocolV2ClinicCompositeBackupPayloadCodec();
    ProtocolV2ClinicCompositeBackupPayloadCodec(const ProtocolV2ClinicCompositeBackupPayloadCodec&) = delete;
    ProtocolV2ClinicCompositeBackupPayloadCodec& operator=(const ProtocolV2ClinicCompositeBackupPayloadCodec&) = delete;

    // Format errors of the context/size checks and of the record cipher pass unchanged;
    // anything else is ClinicCompositeBackupAuthenticationException "seal_failed".
    QByteArray seal(const QString& fingerprint, const QString& recordPath, QByteArrayView plaintext);
    // The same envelope, appended to out (a caller that frames it writes its head first, so
    // the envelope is never copied again). Returns the envelope's size.
    qsizetype sealAppending(QByteArray& out, const QString& fingerprint, const QString& recordPath,
                            QByteArrayView plaintext);
    // Every failure after the disposed check is "authenticated_payload_invalid".
    SecureBuffer open(const QString& fingerprint, const QString& recordPath, QByteArrayView envelope);
    void dispose();
    bool isDisposed() const noexcept { return _disposed; }

    // The raw scan that runs before the envelope is parsed (internal codes as FormatErrors).
    static void preflightJsonSourceBounded(QByteArrayView bytes);

private:
    struct Parsed {
        QByteArray salt, nonce, tag, ciphertext;
        qint64 length = 0;
        QString digestHex;
    };
    // The canonical encoding of the envelope, written directly (its members need no escapes).
    static QByteArray _encodeEnvelope(QByteArrayView ciphertext, QByteArrayView nonce, qint64 length,
                                      const QString& digestHex, QByteArrayView salt, QByteArrayView tag);
    static void _appendEnvelope(QByteArray& out, QByteArrayView ciphertext, QByteArrayView nonce, qint64 length,
                                const QString& digestHex, QByteArrayView salt, QByteArrayView tag);
    // Accepts exactly the bytes _encodeEnvelope writes; FormatErrors with the member codes.
    static Parsed _parseEnvelope(QByteArrayView bytes);
    void _ensureUsable() const;
    static void _validateContext(const QString& fingerprint, const QString& recordPath);
    static QByteArray _associatedData(const QString& fingerprint, const QString& path, qint64 length,
                                      const QString& digestHex);
    SecureBuffer _recordKey(QByteArrayView salt, const QString& fingerprint, const QString& path) const;

    BackupRecordCipher& _cipher;
    SecureBuffer _key;
    bool _disposed = false;
};
