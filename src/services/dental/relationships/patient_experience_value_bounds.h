#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <QStringView>
#include <optional>

// The value rules of the patient-experience records (relationships, guardian authorities,
// financial guarantors). Each rule raises a FormatError carrying the code it is given.
//
// Their timestamps are written with three fraction digits, or six when the microseconds within
// the millisecond are not zero ("2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.000123Z"); the
// six-digit form of a whole millisecond is refused.
class PatientExperienceValueBounds {
public:
    PatientExperienceValueBounds() = delete;

    // Not empty, trimmed, at most 128 code points, no control character.
    static void validateIdentifier(QStringView text, const QString& code);
    // The same with at most 256 code points.
    static void validateReference(QStringView text, const QString& code);
    // Not empty, trimmed, at most 128 UTF-16 code units, no control character.
    static void validateRelationshipId(QStringView text, const QString& code);
    static bool isRelationshipId(QStringView text);
    // A year from 1 to 9999.
    static void validateUtc(Instant instant, const QString& code);
    static Instant parseCanonicalUtc(QStringView text, const QString& code);
    // This family's form of an instant.
    static QString formatUtc(Instant instant);
    // The payload's text under key, read under the reference rule; failure otherwise.
    static QString requireReference(const JsonObject& payload, const char* key, const char* failure);
    // The payload's instant under key; failure when it is missing or not a canonical instant.
    static Instant requireInstant(const JsonObject& payload, const char* key, const char* failure);
    // The same, none when the key is missing or null.
    static std::optional<Instant> optionalInstant(const JsonObject& payload, const char* key, const char* failure);
    // The canonical snapshot of the payload; any refusal raises code.
    static JsonObject snapshotPayload(const JsonValue& payload, const QString& code);
};
