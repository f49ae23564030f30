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
const QRegularExpression& olderShape()
{
    static const QRegularExpression re(QStringLiteral("^encrypted_media/([^/]+)\\.json$"));
    return re;
}
}  // namespace

QString MediaBackupLocator::_encodedPath(const QString& relativePath)
{
    return ByteCodecs::base64UrlEncode(relativePath.toUtf8(), ByteCodecs::Padding::Padded);
}

QString MediaBackupLocator::current(const QString& relativePath, const QString& storageLicenseKey)
{
    if (relativePath.isEmpty())
        throw ArgumentError(QStringLiteral("relativePath"), QStringLiteral("Must not be empty"));
    const QString key = storageLicenseKey.trimmed();
    if (key.isEmpty())
        throw ArgumentError(QStringLiteral("storageLicenseKey"), QStringLiteral("Must not be empty"));
    const QString ns = ByteCodecs::hexEncode(CryptoPrimitives::sha256(("tessaro-drive-license-v1:" + key).toUtf8())).left(32);
    return QStringLiteral("encrypted_media/") + ns + QLatin1Char('/') + _encodedPath(relativePath) + QStringLiteral(".json");
}

QString MediaBackupLocator::legacy(const QString& relativePath)
{
    if (relativePath.isEmpty())
        throw ArgumentError(QStringLiteral("relativePath"), QStringLiteral("Must not be empty"));
    return QStringLiteral("encrypted_media/") + _encodedPath(relativePath) + QStringLiteral(".json");
}

bool MediaBackupLocator::isValidCurrentForPath(const QString& locator, const QString& relativePath)
{
    if (relativePath.isEmpty())
        return false;
    const auto match = currentShape().match(locator);
    return match.hasMatch() && match.captured(2) == _encodedPath(relativePath);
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
    const auto text = Utf8Codec::decode(*bytes);
    if (!text || text->isEmpty() || text->contains(QLatin1Char('\\')) || _encodedPath(*text) != part)
        return std::nullopt;
    return text;
}
