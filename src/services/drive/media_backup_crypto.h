#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArrayView>
#include <QString>
#include <mutex>
#include <optional>

// Opens the media backup objects that builds before the drive-v4 format wrote at a path's
// locators: a JSON object with "nonce" and "data" (ciphertext and its 16-byte tag), sealed with
// AES-256-GCM under the media path as associated data and a key from the clinic code alone
// (version 1 without "v"), PBKDF2 with the object's salt (2), or HKDF of a master key with the
// path as info (3). Read-only: nothing writes them any more. Every failure is a FormatError
// ("Unsupported encrypted media version.", "Unsupported encrypted payload profile.", "Encrypted
// payload salt length is invalid.", or that the object is malformed or does not open). The
// version 3 master key (120,000 PBKDF2 rounds) is kept for the last clinic code. Thread-safe.
class MediaBackupCrypto {
public:
    SecureBuffer open(const QString& clinicCode, const QString& relativePath, QByteArrayView bytes);

private:
    SecureBuffer master(const QString& trimmedCode);

    std::mutex _mutex;
    std::optional<QString> _cachedCode;
    SecureBuffer _cachedMaster;
};
