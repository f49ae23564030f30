/*
 * Builds, parses and opens a fixed 132-byte block that carries a payload key wrapped under a
 * passphrase. create and open both send the passphrase through _password and deriveWrappingKey, so
 * the same text and salt give the same wrapping key on both sides. parse looks at length and magic
 * alone; the remaining bytes are proven when open checks the GCM tag. The offsets below must match
 * the order in which create appends the fields.
 */
#include "services/backup/clinic_composite_backup_key_package.h"

#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/security/crypto_authentication_exception.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/short_lived_worker.h"

#include <argon2.h>

const QByteArray ClinicCompositeBackupKeyPackage::kMagic = QByteArrayLiteral("HVBKEY01");

namespace {
// Each offset is the one before it plus that field's size: 8 + 32 = 40, + 16 = 56, + 16 = 72, + 12
// = 84, + 32 = 116, and the 16-byte tag ends at 132, which is kBytes. kWrappedAt equals kAadBytes,
// so the associated data stops exactly where the ciphertext starts.
constexpr qsizetype kFingerprintAt = 8;
constexpr qsizetype kArtifactAt = 40;
constexpr qsizetype kSaltAt = 56;
constexpr qsizetype kNonceAt = 72;
constexpr qsizetype kWrappedAt = 84;
constexpr qsizetype kTagAt = 116;
}  // namespace

// Strict decoding: the length must fit exactly and upper-case digits are refused, so a byte string
// has one accepted spelling.
QByteArray ClinicCompositeBackupKeyPackage::hex(const QString& text, qsizetype byteCount)
{
    if (text.size() != byteCount * 2)
        throw FormatError(QStringLiteral("clinic_backup_key_context"));
    QByteArray out(byteCount, '\0');
    auto nibble = [](QChar c) -> int {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            return u - u'0';
        if (u >= u'a' && u <= u'f')
            return u - u'a' + 10;
        return -1;
    };
    for (qsizetype i = 0; i < byteCount; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        // Tested before the shift, since -1 would otherwise be merged into a byte. For "a7", hi is
        // 10 and lo is 7, giving (10 << 4) | 7 = 167.
        if (hi < 0 || lo < 0)
            throw FormatError(QStringLiteral("clinic_backup_key_context"));
        out[i] = char((hi << 4) | lo);
    }
    return out;
}

SecureBuffer ClinicCompositeBackupKeyPackage::_password(const QString& passphrase)
{
    // Counts UTF-16 units, which bounds the conversion; the UTF-8 length is tested again below.
    // 600 letters "é" pass here but make 1,200 bytes and are refused there.
    if (passphrase.isEmpty() || passphrase.size() > kMaximumPassphraseUnits)
        throw FormatError(QStringLiteral("clinic_backup_passphrase_size"));
    QByteArray utf8 = passphrase.toUtf8();
    // An unpaired surrogate turns into a replacement character in UTF-8, so different passphrases
    // could yield the same bytes. Comparing the text after a round trip refuses such input.
    const bool roundTrips = QString::fromUtf8(utf8) == passphrase;
    if (utf8.size() > kMaximumPassphraseUnits || !roundTrips) {
        SecureBuffer::wipe(utf8);
        throw FormatError(QStringLiteral("clinic_backup_passphrase_size"));
    }
    return SecureBuffer::takeFrom(utf8);
}

SecureBuffer ClinicCompositeBackupKeyPackage::deriveWrappingKey(SecureBuffer password, SecureBuffer salt)
{
    SecureBuffer key(32);
    int rc = ARGON2_OK;
    try {
        // The job writes rc and key through references to this frame, and both are read right
        // after the call, so this relies on run returning only once the job has ended.
        ShortLivedWorker::run(QStringLiteral("backup-argon2id"), [&] {
            rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key.data(), key.size());
        });
    } catch (...) {
        password.clear();
        salt.clear();
        throw;
    }
    // Cleared before rc is looked at, so a failed derivation drops the inputs as well.
    password.clear();
    salt.clear();
    if (rc != ARGON2_OK)
        throw StateError(QStringLiteral("clinic_backup_key_derivation_failed"));
    return key;
}

ClinicCompositeBackupKeyPackage ClinicCompositeBackupKeyPackage::create(const QString& fingerprint,
                                                                        QByteArrayView payloadKey,
                                                                        const QString& passphrase)
{
    // Fingerprint, key length and passphrase are checked in this order before any random bytes are
    // drawn or Argon2 is run.
    const QByteArray fp = hex(fingerprint, 32);
    if (payloadKey.size() != 32)
        throw FormatError(QStringLiteral("clinic_backup_key_length"));
    SecureBuffer password = _password(passphrase);
    SecureBuffer keyCopy(payloadKey);

    QByteArray bytes;
    bytes.reserve(kBytes);
    bytes.append(kMagic);
    bytes.append(fp);
    bytes.append(SecureRandom::bytes(16));  // artifact id
    bytes.append(SecureRandom::bytes(16));  // salt
    bytes.append(SecureRandom::bytes(12));  // nonce
    SecureBuffer salt(QByteArrayView(bytes).sliced(kSaltAt, 16));
    SecureBuffer wrapping = deriveWrappingKey(std::move(password), std::move(salt));
    // At this point bytes holds 8 + 32 + 16 + 16 + 12 = 84 bytes, all of them associated data.
    // Ciphertext and tag are appended afterwards, so the fields above must be complete before
    // sealing.
    auto sealed = CryptoPrimitives::aes256GcmEncrypt(wrapping.view(), QByteArrayView(bytes).sliced(kNonceAt, 12),
                                                     QByteArrayView(bytes).first(kAadBytes), keyCopy.view());
    bytes.append(sealed.ciphertext);
    bytes.append(sealed.tag);
    SecureBuffer::wipe(sealed.ciphertext);
    return ClinicCompositeBackupKeyPackage(std::move(bytes));
}

ClinicCompositeBackupKeyPackage ClinicCompositeBackupKeyPackage::parse(QByteArrayView bytes)
{
    // The size test comes first because first(8) needs at least eight bytes.
    if (bytes.size() != kBytes || !SecureBuffer::constantTimeEquals(bytes.first(8), kMagic))
        throw FormatError(QStringLiteral("clinic_backup_key_package_invalid"));
    return ClinicCompositeBackupKeyPackage(bytes.toByteArray());
}

QString ClinicCompositeBackupKeyPackage::artifactId() const
{
    return ProtocolV2Framing::hexLower(QByteArrayView(_bytes).sliced(kArtifactAt, 16));
}

QString ClinicCompositeBackupKeyPackage::fingerprint() const
{
    return ProtocolV2Framing::hexLower(QByteArrayView(_bytes).sliced(kFingerprintAt, 32));
}

SecureBuffer ClinicCompositeBackupKeyPackage::open(const QString& artifactId, const QString& fingerprint,
                                                   const QString& passphrase) const
{
    const QByteArray fp = hex(fingerprint, 32);
    const QByteArray id = hex(artifactId, 16);
    // Both comparisons run before either result is used, and a mismatch in one or both raises the
    // same exception. This also happens before the costly derivation.
    const bool fpOk = SecureBuffer::constantTimeEquals(fp, QByteArrayView(_bytes).sliced(kFingerprintAt, 32));
    const bool idOk = SecureBuffer::constantTimeEquals(id, QByteArrayView(_bytes).sliced(kArtifactAt, 16));
    if (!fpOk || !idOk)
        throw CryptoAuthenticationException();
    SecureBuffer password = _password(passphrase);
    SecureBuffer salt(QByteArrayView(_bytes).sliced(kSaltAt, 16));
    SecureBuffer wrapping = deriveWrappingKey(std::move(password), std::move(salt));
    auto key = CryptoPrimitives::aes256GcmDecrypt(wrapping.view(), QByteArrayView(_bytes).sliced(kNonceAt, 12),
                                                  QByteArrayView(_bytes).first(kAadBytes),
                                                  QByteArrayView(_bytes).sliced(kWrappedAt, 32),
                                                  QByteArrayView(_bytes).sliced(kTagAt, 16));
    // An empty result means the tag did not verify; a key of another length is reported the same
    // way.
    if (!key || key->size() != 32)
        throw CryptoAuthenticationException();
    return std::move(*key);
}
