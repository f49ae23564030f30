/*
 * Chooses the key text for opening the clinic file. openKeyFor reads the file's salt, computes a
 * verifier from salt and passphrase, and uses the stored entry only if both match; otherwise it
 * derives the key and stores a new entry. There is one setting, hence one entry, so opening a
 * second file replaces the first file's key.
 */
#include "services/local_db/clinic_page_key_cache.h"

#include "services/desktop_database_encryption.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/security/crypto_primitives.h"
#include "storage/cipher_settings.h"
#include "storage/page_cipher.h"

#include <QFile>


const QString ClinicPageKeyCache::kSetting = QStringLiteral("_sqlite_db_page_key");

namespace {

constexpr qsizetype kVerifierSize = 16;
// Salt, verifier and key in that order: with a 16-byte salt and a 32-byte key, 64 bytes, stored as
// 128 hex digits.
constexpr qsizetype kEntrySize = CipherSettings::saltSize + kVerifierSize + CipherSettings::keySize;

// Ties an entry to the passphrase it was derived from, for the file's salt.
QByteArray verifierOf(const QByteArray& salt, const SecureBuffer& passphrase)
{
    // Keyed with the passphrase, so the entry shows which passphrase it belongs to without holding
    // it. Changing the label would make every stored entry mismatch and be derived again.
    return CryptoPrimitives::hmacSha256(passphrase.view(), QByteArrayLiteral("halvyra-clinic-page-key-v1") + salt)
        .first(kVerifierSize);
}

// Hex of key material into wiped memory (the shared codecs give a QString, which is not wiped).
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Upper-case digits are refused too; toHex writes only lower case.
    return -1;
}

SecureBuffer toHex(const SecureBuffer& bytes)
{
    static const char digits[] = "0123456789abcdef";
    SecureBuffer out(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.chars()[2 * i] = digits[bytes.data()[i] >> 4];
        out.chars()[2 * i + 1] = digits[bytes.data()[i] & 0x0f];
    }
    return out;
}

// The entry's bytes, or empty when it is not well formed.
SecureBuffer fromHex(const SecureBuffer& text)
{
    if (text.size() != std::size_t(kEntrySize) * 2)
        return {};
    SecureBuffer out{static_cast<std::size_t>(kEntrySize)};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text.constChars()[2 * i]);
        const int lo = hexValue(text.constChars()[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        out.data()[i] = std::uint8_t(hi << 4 | lo);
    }
    return out;
}

}  // namespace

QByteArray ClinicPageKeyCache::fileSalt(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray salt = file.read(CipherSettings::saltSize);
    // A plaintext SQLite file starts with a fixed 16-byte header, which would otherwise be taken
    // for a salt.
    if (salt.size() != CipherSettings::saltSize || DesktopDatabaseEncryption::isPlaintextDatabase(path))
        return {};
    return salt;
}

SecureBuffer ClinicPageKeyCache::rawKeyText(const SecureBuffer& rawKey)
{
    SecureBuffer text(QByteArrayView("x'"));
    text.append(toHex(rawKey).view());
    text.append(QByteArrayView("'"));
    return text;
}

SecureBuffer ClinicPageKeyCache::openKeyFor(SecureSettingStorage& storage, const SecureBuffer& passphrase,
                                            const QString& path, int cipherCompat)
{
    const QByteArray salt = fileSalt(path);
    if (salt.isEmpty() || passphrase.isEmpty())
        return passphrase.clone();
    const QByteArray verifier = verifierOf(salt, passphrase);

    std::optional<SecureBuffer> stored;
    try {
        stored = storage.readSecret(kSetting);
    } catch (...) {
        stored.reset();  // the open reads the passphrase from the same store and reports there
    }
    if (stored) {
        const SecureBuffer entry = fromHex(*stored);
        // The empty test must come first: a non-empty result from fromHex has exactly kEntrySize
        // bytes, which the slices need. Any mismatch falls through to the derivation, just like a
        // missing entry.
        if (!entry.isEmpty()
            && SecureBuffer::constantTimeEquals(entry.view().first(CipherSettings::saltSize), salt)
            && SecureBuffer::constantTimeEquals(entry.view().sliced(CipherSettings::saltSize, kVerifierSize), verifier))
            return rawKeyText(SecureBuffer(entry.view().sliced(CipherSettings::saltSize + kVerifierSize)));
    }

    // The one derivation the passphrase form would have made at the open, made here instead.
    const SecureBuffer key = PageCipher::derivePassphraseKey(CipherSettings::forCompat(cipherCompat), passphrase.view(), salt);
    // The order of these appends must match the slices taken above.
    SecureBuffer entry(salt);
    entry.append(verifier);
    entry.append(key.view());
    storage.writeValue(kSetting, toHex(entry).view());
    return rawKeyText(key);
}
