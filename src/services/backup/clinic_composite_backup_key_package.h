#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The 132-byte key block in the header of every full backup archive:
//   "HVBKEY01" | clinic fingerprint (32) | artifact id (16) | Argon2id salt (16) |
//   wrap nonce (12) | wrapped payload key (32) | GCM tag (16).
// The payload key is wrapped with AES-256-GCM under Argon2id(passphrase UTF-8, salt,
// 64 MiB, 3 passes, 4 lanes, version 0x13); bytes 0..83 are the associated data. The
// derivation runs on a short-lived worker with private copies of password and salt.
// Format faults are FormatErrors with their codes; a wrong passphrase, another clinic or
// any change to the block is CryptoAuthenticationException and says nothing more.
class ClinicCompositeBackupKeyPackage {
public:
    static constexpr qsizetype kBytes = 132;
    static constexpr qsizetype kAadBytes = 84;
    static constexpr quint32 kArgonMemoryKiB = 65'536;
    static constexpr quint32 kArgonPasses = 3;
    static constexpr quint32 kArgonLanes = 4;
    static constexpr qsizetype kMaximumPassphraseUnits = 1'024;
    static const QByteArray kMagic;  // "HVBKEY01"

    // FormatError "clinic_backup_key_context" (fingerprint), "clinic_backup_key_length",
    // "clinic_backup_passphrase_size".
    static ClinicCompositeBackupKeyPackage create(const QString& fingerprint, QByteArrayView payloadKey,
                                                  const QString& passphrase);
    // FormatError "clinic_backup_key_package_invalid" unless 132 bytes starting with the magic.
    static ClinicCompositeBackupKeyPackage parse(QByteArrayView bytes);

    QByteArray encode() const { return QByteArray(_bytes.constData(), _bytes.size()); }
    QString artifactId() const;
    // The fingerprint bytes 8..39 as 64 lower-case hexadecimal characters.
    QString fingerprint() const;

    // The 32-byte payload key. FormatError "clinic_backup_key_context" for malformed hex;
    // CryptoAuthenticationException for another clinic, another artifact, a wrong
    // passphrase or an altered package.
    SecureBuffer open(const QString& artifactId, const QString& fingerprint, const QString& passphrase) const;

    // Helpers shared with the archive layer.
    static QByteArray hex(const QString& text, qsizetype byteCount);
    static SecureBuffer _password(const QString& passphrase);
    // Argon2id with the package's parameters on a short-lived worker; wipes password and salt.
    static SecureBuffer deriveWrappingKey(SecureBuffer password, SecureBuffer salt);

private:
    explicit ClinicCompositeBackupKeyPackage(QByteArray bytes) : _bytes(std::move(bytes)) {}
    QByteArray _bytes;
};
