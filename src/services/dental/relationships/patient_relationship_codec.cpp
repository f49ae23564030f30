/*
 * Decodes a relationship event in stages: snapshot, event kind, key set, single values, and last
 * the relationship id, which must equal the one computed from source, target and type. The value
 * rules raise FormatErrors, which decode catches and returns as malformed, while an unknown event
 * kind, key or relationship type returns unsupported. The first failing stage decides the answer,
 * so reordering the checks changes which code is reported.
 */
#include "services/dental/relationships/patient_relationship_codec.h"

#include "runtime/format_error.h"
#include "services/dental/relationships/patient_experience_value_bounds.h"

namespace {

using B = PatientExperienceValueBounds;

QString code(const char* text)
{
    return QString::fromLatin1(text);
}

} // namespace

// Matches the exact wire text; out is left untouched when the result is false.
bool PatientRelationshipCodec::tryParseEventKind(const QString& wire, PatientRelationshipEventKind& out)
{
    if (wire == u"recorded")
        out = PatientRelationshipEventKind::recorded;
    else if (wire == u"corrected")
        out = PatientRelationshipEventKind::corrected;
    else if (wire == u"entered_in_error")
        out = PatientRelationshipEventKind::enteredInError;
    else
        return false;
    return true;
}

PatientRelationshipDecoded PatientRelationshipCodec::decode(const QString& eventKind, const JsonValue& raw)
{
    if (!raw.isObject())
        return PatientRelationshipDecoded::malformed(code("relationship_payload_invalid"));
    try {
        // Taken before the event kind is looked at, so a payload the snapshot refuses is malformed
        // even when its kind is unknown.
        const JsonObject payload = B::snapshotPayload(raw, code("relationship_payload_bounds_invalid"));
        PatientRelationshipEventKind kind;
        if (!tryParseEventKind(eventKind, kind))
            return PatientRelationshipDecoded::unsupported();
        // The lookups below use positions 1 and 5 of this list for the relationship id and the
        // time, so its order matters.
        static const QStringList keys{QStringLiteral("event_id"),          QStringLiteral("relationship_id"),
                                      QStringLiteral("source_patient_id"), QStringLiteral("target_patient_id"),
                                      QStringLiteral("relationship_type"), QStringLiteral("occurred_at")};
        for (const auto& [key, value] : payload)
            if (!keys.contains(key))
                return PatientRelationshipDecoded::unsupported();
        // The reference rule allows 256 code points. The tighter limit of 128 comes later, for the
        // patient ids in directional and for the event id in validateIdentifier, so an event id of
        // 200 characters is refused only after the id comparison.
        const QString eventId = B::requireReference(payload, "event_id", "relationship_event_id_invalid");
        const QString source = B::requireReference(payload, "source_patient_id", "relationship_source_id_invalid");
        const QString target = B::requireReference(payload, "target_patient_id", "relationship_target_id_invalid");
        const QString typeText = B::requireReference(payload, "relationship_type", "relationship_type_invalid");
        PatientRelationshipType type;
        if (!PatientRelationshipId::tryParseType(typeText, type))
            return PatientRelationshipDecoded::unsupported();
        const JsonValue* id = payload.find(keys[1]);
        if (!id || !id->isString())
            throw FormatError(code("relationship_id_invalid"));
        B::validateRelationshipId(*id->stringPtr(), code("relationship_id_invalid"));
        const JsonValue* occurred = payload.find(keys[5]);
        if (!occurred || !occurred->isString())
            throw FormatError(code("relationship_occurred_at_invalid"));
        const Instant occurredAt = B::parseCanonicalUtc(*occurred->stringPtr(), code("relationship_occurred_at_invalid"));

        // For guardian, source "p1" and target "p2" the id must be "guardian:p1>p2";
        // "guardian:p2>p1" is a mismatch. A self link is raised inside directional, before the
        // comparison.
        if (PatientRelationshipId::directional(source, target, type) != PatientRelationshipId(*id->stringPtr()))
            throw FormatError(code("relationship_directional_id_mismatch"));
        B::validateUtc(occurredAt, code("relationship_occurred_at_invalid"));
        B::validateIdentifier(eventId, code("relationship_event_id_invalid"));
        return PatientRelationshipDecoded::accepted(
            {eventId, {PatientRelationshipId(*id->stringPtr()), source, target, type, occurredAt}});
    } catch (const FormatError& e) {
        // An error without a message still gets a code, so a malformed result does not carry an
        // empty one.
        return PatientRelationshipDecoded::malformed(e.message().isEmpty() ? code("relationship_value_invalid") : e.message());
    }
}
