#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QString>

class SecureSettingStorage;

// The clinic's key in the keyring is a passphrase: the page cipher turns it into the file's page
// key with PBKDF2 over the file's salt (its first 16 bytes), a large fixed cost on every open.
// This keeps that derived key in the keyring beside the passphrase, bound to the file's salt and
// to the passphrase it came from, so that an open of the same file under the same passphrase
// hands the page cipher the raw key (x'<64 hex>') and derives nothing. The file on disk is not
// changed: the raw key is exactly the key the passphrase form derives.
//
// A file that is absent (about to be created), too short or plaintext opens with the passphrase.
// A file whose salt or passphrase differs from the kept entry (a restore put another file in
// place, the clinic's key changed) derives once more, here, and the entry is replaced.
class ClinicPageKeyCache {
public:
    static const QString kSetting;  // "_sqlite_db_page_key"

    // The key text to open the clinic file at path with: the raw key form, or the passphrase
    // itself (a copy) where the file gives no salt. Never fails on the keyring: a read or write
    // that fails only costs the derivation.
    static SecureBuffer openKeyFor(SecureSettingStorage& storage, const SecureBuffer& passphrase, const QString& path,
                                   int cipherCompat = 4);

    // "x'<64 hex>'" of a raw 32-byte key.
    static SecureBuffer rawKeyText(const SecureBuffer& rawKey);
    // The salt at the start of an encrypted file; empty when the file is absent, shorter than a
    // salt or plaintext.
    static QByteArray fileSalt(const QString& path);
};
