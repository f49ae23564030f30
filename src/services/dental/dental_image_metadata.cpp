/*
 * Turns the JSON payload of an image record into a checked DentalImageMetadata, or throws at the
 * first rule broken. The small readers settle the JSON type of a member, and fromPayload then
 * judges the values and fills the result. Two kinds of refusal leave here: coded FormatErrors
 * through refuse, and the codeless TypeError from the readers. Because types are settled before
 * values, the order of the statements decides which error a payload with several faults gets.
 */
#include "services/dental/dental_image_metadata.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

const JsonValue& member(const JsonObject& payload, const char* key)
{
    return payload.value(QLatin1String(key));
}

// Null is not a string either, so a missing member throws here. An empty string passes, and the
// caller must judge it.
QString requiredText(const JsonObject& payload, const char* key)
{
    const JsonValue& value = member(payload, key);
    if (!value.isString())
        throw DentalImageMetadata::TypeError();
    return value.toString();
}

std::int64_t requiredInteger(const JsonObject& payload, const char* key)
{
    const JsonValue& value = member(payload, key);
    if (!value.isInteger())
        throw DentalImageMetadata::TypeError();
    return value.toInteger();
}

// An optional text member: absent or null gives the empty text; another kind is a type error.
QString optionalText(const JsonObject& payload, const char* key)
{
    const JsonValue& value = member(payload, key);
    if (value.isNull())
        return QString();
    if (!value.isString())
        throw DentalImageMetadata::TypeError();
    return value.toString();
}

// At most `max` UTF-16 units and no leading or trailing white space.
bool boundedTrimmed(const QString& text, qsizetype max)
{
    return text.size() <= max && text.trimmed().size() == text.size();
}

}  // namespace

// Splits the number into its decimal digits: 48 gives quadrant 4 and tooth 8 and passes, while 56
// gives quadrant 5 and tooth 6 and fails, as quadrants 5 to 8 stop at tooth 5. Zero and negative
// numbers match neither quadrant range.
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
    // The list of teeth and the capture time are read first, each with a code of its own.
    QList<std::int64_t> teeth;
    const JsonValue& teethValue = member(payload, "teeth");
    if (!teethValue.isNull()) {
        if (!teethValue.isArray())
            refuse("dental_core_image_teeth_invalid");
        // Only the type is settled here. With teeth [99] and no sha256, the payload ends in
        // TypeError, because the range check comes after the required members are read.
        for (const JsonValue& tooth : teethValue.toArray()) {
            if (!tooth.isInteger())
                throw TypeError();
            teeth << tooth.toInteger();
        }
    }
    std::optional<QDateTime> capturedAt;
    const JsonValue& captured = member(payload, "captured_at");
    if (!captured.isNull()) {
        // A value that is not a string becomes an invalid QDateTime, so it gets the same code as
        // unreadable text instead of a TypeError.
        const QDateTime when =
            captured.isString() ? QDateTime::fromString(captured.toString(), Qt::ISODateWithMs) : QDateTime();
        if (!when.isValid())
            refuse("dental_core_image_captured_at_invalid");
        capturedAt = when.toUTC();
    }

    // Every other member must have its JSON type before any value is judged.
    DentalImageMetadata m;
    m.mediaRelativeReference = requiredText(payload, "media_relative_reference");
    m.mimeType = requiredText(payload, "mime_type");
    const std::int64_t byteSize = requiredInteger(payload, "byte_size");
    const std::int64_t width = requiredInteger(payload, "width");
    const std::int64_t height = requiredInteger(payload, "height");
    m.sha256 = requiredText(payload, "sha256");
    m.sourceView = optionalText(payload, "source_view");
    m.acquisitionSource = optionalText(payload, "acquisition_source");
    m.note = optionalText(payload, "note");
    m.displayName = optionalText(payload, "display_name");

    // The values, in field order; the first that breaks its rule decides the code.
    for (const std::int64_t tooth : teeth) {
        // The range test must come first: it proves the number fits an int before the cast. A
        // repeated tooth is refused, not merged.
        if (!isFdiTooth(tooth) || m.teeth.contains(int(tooth)))
            refuse("dental_core_image_tooth_invalid");
        m.teeth << int(tooth);
    }
    // The order in the payload carries no meaning: [21, 11] is held as 11, 21.
    std::sort(m.teeth.begin(), m.teeth.end());
    if (m.mediaRelativeReference.isEmpty() || !boundedTrimmed(m.mediaRelativeReference, kMaxReferenceLength))
        refuse("dental_core_image_mediaRelativeReference_invalid");
    if (m.mimeType != QLatin1String("image/jpeg") && m.mimeType != QLatin1String("image/png"))
        refuse("dental_core_image_mime_invalid");
    // The sides are bounded before they are multiplied, so the 64-bit product cannot overflow. The
    // pixel limit is stricter than the side limit: 10000 by 5000 is exactly 50,000,000 and passes,
    // 10000 by 5001 does not.
    if (byteSize < 1 || byteSize > kMaxByteSize || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide
        || width * height > kMaxPixels)
        refuse("dental_core_image_dimension_invalid");
    m.byteSize = byteSize;
    m.width = int(width);
    m.height = int(height);
    // Anchored, so the whole text must be 64 digits; upper-case hex is refused.
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    if (!hex.match(m.sha256).hasMatch())
        refuse("dental_core_image_hash_invalid");
    if (!boundedTrimmed(m.sourceView, kMaxSourceViewLength))
        refuse("dental_core_image_source_view_invalid");
    if (!m.acquisitionSource.isEmpty() && m.acquisitionSource != QLatin1String("camera")
        && m.acquisitionSource != QLatin1String("gallery") && m.acquisitionSource != QLatin1String("file"))
        refuse("dental_core_image_acquisition_source_invalid");
    m.capturedAt = capturedAt;  // held in UTC, as read
    // Only the length counts for a note; surrounding white space is kept.
    if (m.note.size() > kMaxNoteLength)
        refuse("dental_core_image_note_invalid");
    if (!boundedTrimmed(m.displayName, kMaxDisplayNameLength))
        refuse("dental_core_image_name_invalid");
    return m;
}
