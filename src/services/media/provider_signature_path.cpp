/*
 * Turns a provider id, storage key, image hash and file type into one relative media path, and
 * reads such a path back. tryParse is the only place where the constructor is called, and build
 * runs its own result through it, so both directions obey one grammar. matchesOwner recomputes the
 * storage key's digest with _storageBinding, since the key cannot be read out of a path.
 */
#include "services/media/provider_signature_path.h"

#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"

#include <QRegularExpression>

namespace {
const QString kMarker = QStringLiteral("provider-signatures");

bool isDigest(QStringView s) { return s.size() == 64 && ByteCodecs::isLowerHex(s); }

const QRegularExpression& encodedProviderPattern()
{
    // One to 64 bytes as lower-case hex pairs; the decoded id is checked again by providerPattern.
    static const QRegularExpression p(QStringLiteral("^p-(?:[0-9a-f]{2}){1,64}$"));
    return p;
}

const QRegularExpression& providerPattern()
{
    static const QRegularExpression p(QStringLiteral("^[a-z0-9][a-z0-9._-]{0,63}$"));
    return p;
}
} // namespace

std::optional<ProviderSignaturePath> ProviderSignaturePath::tryParse(QStringView relativePath)
{
    // The longest path the grammar yields is 64+1+19+1+130+1+64+4 = 284 characters, so 300 leaves
    // room and longer input is dropped before any splitting.
    if (relativePath.size() > kMaximumLength)
        return std::nullopt;
    // split keeps empty parts, so a leading, trailing or doubled slash changes the count and is
    // refused.
    const QList<QStringView> s = relativePath.split(u'/');
    if (s.size() != 4 || !isDigest(s[0]) || s[1] != kMarker || !encodedProviderPattern().match(s[2].toString()).hasMatch())
        return std::nullopt;
    const QList<QStringView> file = s[3].split(u'.');
    if (file.size() != 2 || !isDigest(file[0]) || (file[1] != u"png" && file[1] != u"jpg"))
        return std::nullopt;
    // mid(2) skips "p-": "p-647231" decodes to "dr1".
    const std::optional<QByteArray> bytes = ByteCodecs::hexDecode(s[2].mid(2));
    if (!bytes)
        return std::nullopt;
    for (const char c : *bytes)
        if (static_cast<unsigned char>(c) > 127)
            return std::nullopt;
    const QString id = QString::fromLatin1(*bytes);
    if (!providerPattern().match(id).hasMatch())
        return std::nullopt;
    return ProviderSignaturePath(s[0].toString(), id, file[0].toString());
}

// Deliberately wider than tryParse: either slash, any letter case and any position of the marker
// count, so a path may be a candidate and still fail to parse.
bool ProviderSignaturePath::isManagedCandidate(QStringView relativePath)
{
    const QString normalized = relativePath.toString().replace(u'\\', u'/');
    for (const QStringView segment : QStringView(normalized).split(u'/'))
        if (segment.compare(kMarker, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::optional<QString> ProviderSignaturePath::_storageBinding(QStringView storageKey)
{
    // The limit is 256 UTF-8 bytes, not characters. The two placeholder keys are refused because
    // clinics sharing one would also share a binding.
    if (storageKey.isEmpty() || storageKey != storageKey.trimmed() || storageKey.toUtf8().size() > 256
        || storageKey == u"UNKNOWN_CLINIC" || storageKey == u"UNKNOWN_LICENSE")
        return std::nullopt;
    for (const QChar c : storageKey)
        if (c.unicode() < 32 || c.unicode() == 127)
            return std::nullopt;
    // The fixed prefix and the zero byte keep this digest different from a plain SHA-256 of the
    // key; changing either would stop existing paths from matching their owner.
    QByteArray input = QByteArrayLiteral("provider-signature-storage-v1");
    input.append('\0').append(storageKey.toUtf8());
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(input));
}

std::optional<QString> ProviderSignaturePath::build(QStringView providerId, QStringView storageKey,
                                                    QStringView contentHash, QStringView extension)
{
    const std::optional<QString> binding = _storageBinding(storageKey);
    if (!binding)
        return std::nullopt;
    const QString path = *binding + u'/' + kMarker + QStringLiteral("/p-")
        + ByteCodecs::hexEncode(providerId.toLatin1()) + u'/' + contentHash.toString() + u'.' + extension.toString();
    // toLatin1 loses characters outside Latin-1, so the id read back must equal the one given.
    // This parse also checks the hash and extension, which were joined in unchecked.
    const std::optional<ProviderSignaturePath> parsed = tryParse(path);
    if (!parsed || parsed->providerId() != providerId)
        return std::nullopt;
    return path;
}

bool ProviderSignaturePath::matchesOwner(QStringView providerId, QStringView storageKey) const
{
    const std::optional<QString> binding = _storageBinding(storageKey);
    return binding && _providerId == providerId && *binding == _binding;
}
