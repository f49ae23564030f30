#include "services/dental/dental_image_metadata.h"

#include "runtime/format_error.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

[[noreturn]] void refuse(const char* what)
{
    throw FormatError(QStringLiteral("dental_core_image_") + QLatin1String(what) + QStringLiteral("_invalid"));
}

// An optional text member: absent or null gives the empty text; another kind is refused.
QString optionalText(const JsonObject& payload, const char* key, const char* what)
{
    const JsonValue& value = payload.value(QLatin1String(key));
    if (value.isNull())
        return QString();
    if (!value.isString())
        refuse(what);
    return value.toString().trimmed();
}

}  // namespace

bool DentalImageMetadata::isFdiTooth(std::int64_t number)
{
    const std::int64_t quadrant = number / 10;
    const std::int64_t tooth = number % 10;
    if (quadrant >= 1 && quadrant <= 4)
        return tooth >= 1 && tooth <= 8;
    if (quadrant >= 5 && quadrant <= 8)
        return tooth >= 1 && tooth <= 5;
    return false;
}

DentalImageMetadata DentalImageMetadata::fromPayload(const JsonObject& payload)
{
    DentalImageMetadata m;
    m.mediaRelativeReference = optionalText(payload, "media_relative_reference", "reference");
    if (m.mediaRelativeReference.isEmpty())
        refuse("reference");
    m.mimeType = optionalText(payload, "mime_type", "mime_type");
    if (m.mimeType != QLatin1String("image/jpeg") && m.mimeType != QLatin1String("image/png"))
        refuse("mime_type");
    const JsonValue& size = payload.value(QStringLiteral("byte_size"));
    if (!size.isInteger() || size.toInteger() < 1 || size.toInteger() > kMaxByteSize)
        refuse("size");
    m.byteSize = size.toInteger();
    const JsonValue& width = payload.value(QStringLiteral("width"));
    const JsonValue& height = payload.value(QStringLiteral("height"));
    if (!width.isInteger() || !height.isInteger() || width.toInteger() < 1 || height.toInteger() < 1
        || width.toInteger() > kMaxSide || height.toInteger() > kMaxSide
        || width.toInteger() * height.toInteger() > kMaxPixels)
        refuse("dimensions");
    m.width = int(width.toInteger());
    m.height = int(height.toInteger());
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    const JsonValue& sha = payload.value(QStringLiteral("sha256"));
    if (!sha.isString() || !hex.match(sha.toString()).hasMatch())
        refuse("hash");
    m.sha256 = sha.toString();
    m.sourceView = optionalText(payload, "source_view", "source_view");
    if (m.sourceView.size() > 64)
        refuse("source_view");
    m.acquisitionSource = optionalText(payload, "acquisition_source", "acquisition_source");
    if (!m.acquisitionSource.isEmpty() && m.acquisitionSource != QLatin1String("camera")
        && m.acquisitionSource != QLatin1String("gallery") && m.acquisitionSource != QLatin1String("file"))
        refuse("acquisition_source");
    const JsonValue& captured = payload.value(QStringLiteral("captured_at"));
    if (!captured.isNull()) {
        const QDateTime when = captured.isString() ? QDateTime::fromString(captured.toString(), Qt::ISODateWithMs) : QDateTime();
        if (!when.isValid())
            refuse("capture_time");
        m.capturedAt = when.toUTC();
    }
    const JsonValue& teeth = payload.value(QStringLiteral("teeth"));
    if (!teeth.isNull()) {
        if (!teeth.isArray())
            refuse("teeth");
        for (const JsonValue& tooth : teeth.toArray()) {
            if (!tooth.isInteger() || !isFdiTooth(tooth.toInteger()) || m.teeth.contains(int(tooth.toInteger())))
                refuse("teeth");
            m.teeth << int(tooth.toInteger());
        }
        std::sort(m.teeth.begin(), m.teeth.end());
    }
    const JsonValue& note = payload.value(QStringLiteral("note"));
    if (!note.isNull() && !note.isString())
        refuse("note");
    m.displayName = optionalText(payload, "display_name", "name");
    if (m.displayName.size() > 128)
        refuse("name");
    return m;
}
