/*
 * Turns the JSON payload of a guardian authority event into a typed value, or answers unsupported
 * or malformed. After the key and status tests it reads the fields, validates them, and then
 * recomputes the relationship id from the two patient ids to prove that the stated one belongs to
 * them. Failures travel as FormatError to the single catch in decode, whose message becomes the
 * malformed code.
 */
#include "services/dental/relationships/guardian_authority_codec.h"

#include "runtime/format_error.h"
#include "services/dental/relationships/patient_experience_value_bounds.h"

namespace {

using B = PatientExperienceValueBounds;

QString code(const char* text)
{
    return QString::fromLatin1(text);
}

} // namespace

GuardianAuthorityDecoded GuardianAuthorityCodec::decode(const JsonValue& raw)
{
    if (!raw.isObject())
        return GuardianAuthorityDecoded::malformed(code("guardian_payload_invalid"));
    try {
        const JsonObject payload = B::snapshotPayload(raw, code("guardian_payload_bounds_invalid"));
        // relationship_id is looked up below as keys[3], so its place in this list must not
        // change.
        static const QStringList keys{
            QStringLiteral("authority_id"),    QStringLiteral("patient_id"),  QStringLiteral("guardian_patient_id"),
            QStringLiteral("relationship_id"), QStringLiteral("status"),      QStringLiteral("proof_reference"),
            QStringLiteral("recorded_at"),     QStringLiteral("actor_id"),    QStringLiteral("starts_at"),
            QStringLiteral("ends_at")};
        for (const auto& [key, value] : payload)
            if (!keys.contains(key))
                return GuardianAuthorityDecoded::unsupported();
        const QString status = B::requireReference(payload, "status", "guardian_status_invalid");
        if (status != u"active" && status != u"ended" && status != u"revoked")
            return GuardianAuthorityDecoded::unsupported();

        const QString authorityId = B::requireReference(payload, "authority_id", "guardian_authority_id_invalid");
        const QString patientId = B::requireReference(payload, "patient_id", "guardian_patient_id_invalid");
        // Both patient ids share one code, so a refusal does not tell which of the two was bad.
        const QString guardianId = B::requireReference(payload, "guardian_patient_id", "guardian_patient_id_invalid");
        const JsonValue* relationship = payload.find(keys[3]);
        if (!relationship || !relationship->isString())
            throw FormatError(code("guardian_relationship_id_invalid"));
        // The text must pass this check before a PatientRelationshipId is built from it further
        // down.
        B::validateRelationshipId(*relationship->stringPtr(), code("guardian_relationship_id_invalid"));
        const QString proof = B::requireReference(payload, "proof_reference", "guardian_proof_reference_invalid");
        const Instant recordedAt = B::requireInstant(payload, "recorded_at", "guardian_recorded_at_invalid");
        const QString actorId = B::requireReference(payload, "actor_id", "guardian_actor_id_invalid");
        const std::optional<Instant> startsAt = B::optionalInstant(payload, "starts_at", "guardian_start_at_invalid");
        const std::optional<Instant> endsAt = B::optionalInstant(payload, "ends_at", "guardian_end_at_invalid");

        B::validateIdentifier(authorityId, code("guardian_authority_id_invalid"));
        B::validateIdentifier(patientId, code("guardian_patient_id_invalid"));
        B::validateIdentifier(guardianId, code("guardian_patient_id_invalid"));
        // Tested before the relationship id is derived, so a patient named as their own guardian
        // gets this code and not a mismatch.
        if (patientId == guardianId)
            throw FormatError(code("guardian_authority_self_link"));
        const PatientRelationshipId relationshipId(*relationship->stringPtr());
        // The patient goes first and the guardian second, so a writer of this payload must derive
        // the id in the same order. This stops an authority from citing a relationship between
        // other people.
        if (PatientRelationshipId::directional(patientId, guardianId, PatientRelationshipType::guardian) != relationshipId)
            throw FormatError(code("guardian_relationship_id_mismatch"));
        B::validateReference(proof, code("guardian_proof_reference_invalid"));
        B::validateIdentifier(actorId, code("guardian_actor_id_invalid"));
        B::validateUtc(recordedAt, code("guardian_recorded_at_invalid"));
        if (startsAt)
            B::validateUtc(*startsAt, code("guardian_start_at_invalid"));
        if (endsAt)
            B::validateUtc(*endsAt, code("guardian_end_at_invalid"));
        // A period that ends at the instant it starts is accepted; with either end absent there is
        // nothing to compare.
        if (startsAt && endsAt && *endsAt < *startsAt)
            throw FormatError(code("guardian_date_range_invalid"));
        // The values are matched to the struct's fields by position. patientId and guardianId have
        // the same type, so swapping them would still compile.
        return GuardianAuthorityDecoded::accepted(
            {authorityId, patientId, guardianId, relationshipId, proof, recordedAt, actorId, startsAt, endsAt});
    } catch (const FormatError& e) {
        return GuardianAuthorityDecoded::malformed(e.message().isEmpty() ? code("guardian_value_invalid") : e.message());
    }
}
