/*
 * Builds and reads the Drive names of media backups. The writing side trims and checks the clinic
 * code, hashes it into a namespace and encodes or seals the path; the reading side matches a
 * shape, decodes it, then builds the name again and accepts only an exact match. The three shapes
 * never overlap, since the patterns allow a different number of slashes for each. No state is
 * shared beyond the compiled patterns.
 */
#include "services/drive/media_backup_locator.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/utf8_codec.h"
#include "services/security/crypto_primitives.h"

#include <QRegularExpression>

namespace {
const QRegularExpression& currentShape()
{
    static const QRegularExpression re(QStringLiteral("^encrypted_media/([a-f0-9]{32})/([^/]+)\\.json$"));
    return re;
}
const QRegularExpression& sealedShape()
{
    static const QRegularExpression re(QStringLiteral("^encrypted_media/([a-f0-9]{32})/n/([A-Za-z0-9_-]+=*)\\.json$"));
    return re;
}

QString namespaceOf(const QString& key)
{
    // Keeps the first 16 of the digest's 32 bytes, as 32 hex digits. They must be lower case,
    // because the patterns accept only a-f.
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(("tessaro-drive-license-v1:" + key).toUtf8())).left(32);
}

SecureBuffer nameKey(const QString& key)
{
    // The salt and info texts are part of the name format: with either changed, sealed names
    // already on Drive would no longer open and the same path would get a new name.
    return CryptoPrimitives::hkdfSha256(key.toUtf8(), QByteArrayLiteral("halvyra-media-name"), QByteArrayLiteral("v1"),
                                        CryptoPrimitives::kGcmKeyBytes);
}

QString requireKey(const QString& storageLicenseKey)
{
    const QString key = storageLicenseKey.trimmed();
    if (key.isEmpty())
        throw ArgumentError(QStringLiteral("storageLicenseKey"), QStringLiteral("Must not be empty"));
    return key;
}

const QRegularExpression& olderShape()
{
    static const QRegularExpression re(QStringLiteral("^encrypted_media/([^/]+)\\.json$"));
    return re;
}
}  // namespace

QString MediaBackupLocator::encodedPath(const QString& relativePath)
{
    // The URL alphabet has no slash, so a path with folders stays one name segment: "a/b" becomes
    // "YS9i".
    return ByteCodecs::base64UrlEncode(relativePath.toUtf8(), ByteCodecs::Padding::Padded);
}

QString MediaBackupLocator::current(const QString& relativePath, const QString& storageLicenseKey)
{
    if (relativePath.isEmpty())
        throw ArgumentError(QStringLiteral("relativePath"), QStringLiteral("Must not be empty"));
    const QString ns = namespaceOf(requireKey(storageLicenseKey));
    return QStringLiteral("encrypted_media/") + ns + QLatin1Char('/') + encodedPath(relativePath) + QStringLiteral(".json");
}

QString MediaBackupLocator::sealed(const QString& relativePath, const QString& storageLicenseKey)
{
    if (relativePath.isEmpty())
        throw ArgumentError(QStringLiteral("relativePath"), QStringLiteral("Must not be empty"));
    const QString ns = namespaceOf(requireKey(storageLicenseKey));
    const SecureBuffer key = nameKey(storageLicenseKey.trimmed());
    const QByteArray path = relativePath.toUtf8();
    // Taking the nonce from the path instead of at random is what makes the name repeatable, and
    // relativePathFromSealed relies on it when it seals the path again to compare.
    const QByteArray nonce = CryptoPrimitives::hmacSha256(key.view(), path).left(CryptoPrimitives::kGcmNonceBytes);
    // The namespace is the associated data, so a sealed part moved under another namespace fails
    // to open.
    const CryptoPrimitives::GcmOutput out = CryptoPrimitives::aes256GcmEncrypt(key.view(), nonce, ns.toLatin1(), path);
    // The layout is nonce, ciphertext, tag. A 40-byte path gives 12 + 40 + 16 = 68 bytes, or 92
    // characters with one "=" of padding.
    return QStringLiteral("encrypted_media/") + ns + QStringLiteral("/n/")
           + ByteCodecs::base64UrlEncode(nonce + out.ciphertext + out.tag, ByteCodecs::Padding::Padded) + QStringLiteral(".json");
}

bool MediaBackupLocator::isSealedShape(const QString& locator) { return sealedShape().match(locator).hasMatch(); }

std::optional<QString> MediaBackupLocator::relativePathFromSealed(const QString& locator, const QString& storageLicenseKey)
{
    const QString code = storageLicenseKey.trimmed();
    const auto m = sealedShape().match(locator);
    // A blank code gives nothing here, where sealed would throw. The namespace comparison also
    // turns away other clinics' names before any decryption.
    if (code.isEmpty() || !m.hasMatch() || m.captured(1) != namespaceOf(code))
        return std::nullopt;
    const auto bytes = ByteCodecs::base64UrlDecode(m.captured(2), ByteCodecs::Padding::Padded);
    constexpr qsizetype overhead = CryptoPrimitives::kGcmNonceBytes + CryptoPrimitives::kGcmTagBytes;
    // 28 bytes would hold an empty path, which sealed never produces, so at least 29 are needed.
    if (!bytes || bytes->size() <= overhead)
        return std::nullopt;
    const SecureBuffer key = nameKey(code);
    const QByteArrayView all(*bytes);
    const QByteArrayView nonce = all.first(CryptoPrimitives::kGcmNonceBytes);
    // For 68 bytes the ciphertext is the 40 bytes from offset 12 and the tag is the last 16. The
    // views point into the decoded bytes, which must outlive this call.
    const std::optional<SecureBuffer> plain = CryptoPrimitives::aes256GcmDecrypt(
        key.view(), nonce, m.captured(1).toLatin1(), all.sliced(nonce.size(), all.size() - overhead),
        all.last(CryptoPrimitives::kGcmTagBytes));
    if (!plain)
        return std::nullopt;
    const auto text = Utf8Codec::decode(plain->view());
    // The nonce is the path's own digest: any other is a name this clinic did not make.
    if (!text || text->isEmpty() || sealed(*text, code) != locator)
        return std::nullopt;
    return text;
}

QString MediaBackupLocator::legacy(const QString& relativePath)
{
    if (relativePath.isEmpty())
        throw ArgumentError(QStringLiteral("relativePath"), QStringLiteral("Must not be empty"));
    return QStringLiteral("encrypted_media/") + encodedPath(relativePath) + QStringLiteral(".json");
}

bool MediaBackupLocator::isValidCurrentForPath(const QString& locator, const QString& relativePath)
{
    if (relativePath.isEmpty())
        return false;
    const auto match = currentShape().match(locator);
    // The namespace is checked for its shape only, so a true result does not show which clinic the
    // name belongs to.
    return match.hasMatch() && match.captured(2) == encodedPath(relativePath);
}

std::optional<QString> MediaBackupLocator::relativePathFromLocator(const QString& locator)
{
    QString part;
    if (const auto m = currentShape().match(locator); m.hasMatch())
        part = m.captured(2);
    else if (const auto o = olderShape().match(locator); o.hasMatch())
        part = o.captured(1);
    else
        return std::nullopt;
    if (part.isEmpty())
        return std::nullopt;
    const auto bytes = ByteCodecs::base64UrlDecode(part, ByteCodecs::Padding::Padded);
    if (!bytes)
        return std::nullopt;
    // Encoding the text again leaves one spelling for each path: "YQ==" stands for "a", while
    // "YR==" is refused even if it decodes to the same byte. Paths with a backslash are refused
    // too.
    const auto text = Utf8Codec::decode(*bytes);
    if (!text || text->isEmpty() || text->contains(QLatin1Char('\\')) || encodedPath(*text) != part)
        return std::nullopt;
    return text;
}
