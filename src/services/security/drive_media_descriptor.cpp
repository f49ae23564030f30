/*
 * Converts a media descriptor to and from its canonical JSON bytes. The same validation guards
 * both directions: encoding runs it before writing, decoding after the members have been read with
 * the right types. Broken rules and parser errors surface alike as DriveObjectRejected, so a
 * caller cannot tell which check failed.
 */
#include "services/security/drive_media_descriptor.h"

#include "runtime/byte_codecs.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/storage_path_manager.h"

namespace {

// ^[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12}$
bool isVersion4Uuid(QStringView t)
{
    // This check comes first, because the fixed positions below need a string of full UUID length.
    if (!SecureRandom::isCanonicalUuid(t))
        return false;
    // Counting groups and hyphens, the version digit stands at 8 + 1 + 4 + 1 = 14 and the variant
    // at 14 + 4 + 1 = 19.
    const char16_t variant = t[19].unicode();
    return t[14] == u'4' && (variant == u'8' || variant == u'9' || variant == u'a' || variant == u'b');
}

bool isContentHash(QStringView t) { return t.size() == 64 && ByteCodecs::isLowerHex(t); }

bool isRelativePathAcceptable(const QString& path)
{
    // The UTF-16 count is a cheap first test, the UTF-8 length the stricter one: 2,000 characters
    // of three bytes pass the first and fail the second with 6,000.
    if (path.size() > 4'096 || TextUtils::utf8Length(path) > 4'096)
        return false;
    if (TextUtils::trim(path) != path || path.contains(u'\\'))
        return false;
    // Splitting keeps empty parts, so a/b passes this loop, while /a, a//b and a/ each yield an
    // empty segment and are refused.
    for (QStringView segment : QStringView(path).split(u'/')) {
        if (segment.isEmpty() || segment == u".")
            return false;
    }
    return StoragePathManager::isPathSafe(path) && !StoragePathManager::isProtectedApplicationPath(path)
        && !StoragePathManager::isTextPayloadSentinel(path);
}

void validate(const DriveMediaDescriptor& d)
{
    if (!isVersion4Uuid(d.objectId) || !isContentHash(d.contentHash) || d.byteLength < 1
        || d.byteLength > DriveMediaDescriptor::kMaximumByteLength || !isRelativePathAcceptable(d.relativePath))
        throw DriveObjectRejected();
}

}  // namespace

QByteArray encodeDriveMediaDescriptor(const DriveMediaDescriptor& descriptor)
{
    validate(descriptor);
    QByteArray bytes = ProtocolV2CanonicalJson::instance().encode(JsonObject{
        {QStringLiteral("v"), 1},
        {QStringLiteral("object_id"), descriptor.objectId},
        {QStringLiteral("relative_path"), descriptor.relativePath},
        {QStringLiteral("content_hash"), descriptor.contentHash},
        {QStringLiteral("byte_length"), descriptor.byteLength},
    });
    // The size is known only after encoding. The refused bytes hold the path in clear, so they are
    // wiped before the throw.
    if (bytes.size() > DriveMediaDescriptor::kMaximumBytes) {
        SecureBuffer::wipe(bytes);
        throw DriveObjectRejected();
    }
    return bytes;
}

DriveMediaDescriptor decodeDriveMediaDescriptor(QByteArrayView bytes)
{
    // Oversized input is refused before any parsing work.
    if (bytes.size() > DriveMediaDescriptor::kMaximumBytes)
        throw DriveObjectRejected();
    // Declared outside the try block because the pointers taken below refer into it.
    JsonValue value;
    try {
        value = ProtocolV2CanonicalJson::instance().decodeAndRequireCanonical(bytes);
    } catch (const std::exception&) {
        throw DriveObjectRejected();
    }
    const JsonObject* o = value.objectPtr();
    // Five members, with all five names required below, exclude any unknown one.
    if (!o || o->size() != 5)
        throw DriveObjectRejected();
    const JsonValue& v = o->value(QStringLiteral("v"));
    const QString* objectId = o->value(QStringLiteral("object_id")).stringPtr();
    const QString* relativePath = o->value(QStringLiteral("relative_path")).stringPtr();
    const QString* contentHash = o->value(QStringLiteral("content_hash")).stringPtr();
    const JsonValue& byteLength = o->value(QStringLiteral("byte_length"));
    if (!v.isInteger() || v.toInteger() != 1 || !objectId || !relativePath || !contentHash || !byteLength.isInteger())
        throw DriveObjectRejected();
    DriveMediaDescriptor descriptor{*objectId, *relativePath, *contentHash, byteLength.toInteger()};
    validate(descriptor);
    return descriptor;
}
