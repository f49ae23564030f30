/*
 * Checks and converts single payload values, and turns a refusal into a FormatError with the
 * caller's code. The require and optional readers look a key up in the payload and hand its text
 * to the reference or timestamp rule. Timestamps go both ways through the six-digit form of
 * ClinicalResourceCodec, which is shortened or widened here. Nothing is kept between calls.
 */
#include "services/dental/relationships/patient_experience_value_bounds.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/core/dental_core_canonical_value.h"

namespace {

bool isBounded(QStringView text, qsizetype maxCodePoints)
{
    return TextUtils::isCanonical(text) && DentalCoreCanonicalValue::codePointCount(text) <= maxCodePoints
           && !DentalCoreCanonicalValue::hasControlCharacter(text);
}

} // namespace

void PatientExperienceValueBounds::validateIdentifier(QStringView text, const QString& code)
{
    if (!isBounded(text, 128))
        throw FormatError(code);
}

void PatientExperienceValueBounds::validateReference(QStringView text, const QString& code)
{
    if (!isBounded(text, 256))
        throw FormatError(code);
}

bool PatientExperienceValueBounds::isRelationshipId(QStringView text)
{
    // The limit counts UTF-16 code units, where isBounded counts code points: 100 characters
    // outside the basic plane are 200 units and are refused here, yet would meet the length limit
    // of an identifier.
    return TextUtils::isCanonical(text) && text.size() <= 128 && !DentalCoreCanonicalValue::hasControlCharacter(text);
}

void PatientExperienceValueBounds::validateRelationshipId(QStringView text, const QString& code)
{
    if (!isRelationshipId(text))
        throw FormatError(code);
}

void PatientExperienceValueBounds::validateUtc(Instant instant, const QString& code)
{
    try {
        // Called only for its refusal: the text is dropped, and the error is raised again under
        // the caller's code.
        ClinicalResourceCodec::formatTimestamp(instant);
    } catch (const FormatError&) {
        throw FormatError(code);
    }
}

QString PatientExperienceValueBounds::formatUtc(Instant instant)
{
    QString six = ClinicalResourceCodec::formatTimestamp(instant);  // ...SS.ffffffZ
    // "2024-05-01T10:00:00.123000Z" has 27 characters, so the three zeros from index 23 go and the
    // Z stays.
    if (instant.microsOfSecond() % 1000 == 0)
        six.remove(six.size() - 4, 3);
    return six;
}

Instant PatientExperienceValueBounds::parseCanonicalUtc(QStringView text, const QString& code)
{
    const QString trimmed = TextUtils::trim(text);
    if (trimmed.size() < 20 || trimmed.size() > 32 || !trimmed.endsWith(u'Z'))
        throw FormatError(code);
    // Read through the six-digit form, then require this family's form of the instant.
    QString six = trimmed;
    // A text of 24 characters is taken as the three-digit form; the zeros go in just before its Z.
    if (six.size() == 24)
        six.insert(23, QStringLiteral("000"));
    const std::optional<Instant> instant = ClinicalResourceCodec::parseTimestamp(six);
    if (!instant)
        throw FormatError(code);
    validateUtc(*instant, code);
    // Writing the instant back refuses every other spelling: "10:00:00.000000Z" comes back as
    // "10:00:00.000Z" and does not match. Outer whitespace is already trimmed and so does not
    // count.
    if (formatUtc(*instant) != trimmed)
        throw FormatError(code);
    return *instant;
}

JsonObject PatientExperienceValueBounds::snapshotPayload(const JsonValue& payload, const QString& code)
{
    if (!payload.isObject())
        throw FormatError(code);
    try {
        return DentalCoreCanonicalValue::snapshotMap(payload);
    } catch (const FormatError&) {
        throw FormatError(code);
    }
}

QString PatientExperienceValueBounds::requireReference(const JsonObject& payload, const char* key, const char* failure)
{
    const JsonValue* v = payload.find(QString::fromLatin1(key));
    if (!v || !v->isString())
        throw FormatError(QString::fromLatin1(failure));
    validateReference(*v->stringPtr(), QString::fromLatin1(failure));
    return *v->stringPtr();
}

Instant PatientExperienceValueBounds::requireInstant(const JsonObject& payload, const char* key, const char* failure)
{
    const JsonValue* v = payload.find(QString::fromLatin1(key));
    if (!v || !v->isString())
        throw FormatError(QString::fromLatin1(failure));
    return parseCanonicalUtc(*v->stringPtr(), QString::fromLatin1(failure));
}

std::optional<Instant> PatientExperienceValueBounds::optionalInstant(const JsonObject& payload, const char* key,
                                                                    const char* failure)
{
    const JsonValue* v = payload.find(QString::fromLatin1(key));
    // A value of the wrong type does not count as absent: it goes on to requireInstant and raises.
    if (!v || v->isNull())
        return std::nullopt;
    return requireInstant(payload, key, failure);
}
