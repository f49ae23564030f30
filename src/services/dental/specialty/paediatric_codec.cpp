/*
 * Decodes a paediatric event in two stages: SpecialtyEventSkeleton reads the common head, then the
 * body is checked field by field. Some rules join two fields, such as guardian and relationship,
 * or type and preventive agent. The first failed check ends the decoding, so the order of the
 * checks decides which code a payload with several faults gets. A FormatError raised while the
 * body is read becomes a refusal as well.
 */
#include "services/dental/specialty/paediatric_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"
#include "services/patient_number.h"

namespace {

using PT = PaediatricVisitType;

PaediatricPayloadResult paediatricRejected(const char* code)
{
    return PaediatricPayloadResult::rejected(QString::fromLatin1(code));
}

} // namespace

PaediatricPayloadResult PaediatricCodec::decode(const JsonValue& value)
{
    // Built once and shared by later calls. The two empty slots are the identifier key, which
    // these events do not have, and the extra check that can run on the head.
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("paediatric"),
        {QStringLiteral("type"), QStringLiteral("occurred_at"), QStringLiteral("guardian_patient_id"),
         QStringLiteral("guardian_cleared"), QStringLiteral("guardian_relationship"), QStringLiteral("teeth"),
         QStringLiteral("preventive_agent"), QStringLiteral("caries_risk_level"), QStringLiteral("behaviour"),
         QStringLiteral("note"), QStringLiteral("audited_reason"), QStringLiteral("screening_entry_id"),
         QStringLiteral("links")},
        {}, QStringLiteral("type"), SpecialtyTokens<PaediatricVisitType>::list(),
        QStringLiteral("paediatric_type_invalid"), {}};
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(shape, value);
    // The head's payload pointer is dereferenced next, so a refusal must return before that.
    if (head.code)
        return PaediatricPayloadResult::rejected(*head.code);
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("paediatric_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };
    const auto given = [&](const char* k) { return SpecialtyValue::givenValue(p, key(k)); };

    PaediatricEventPayload out;
    // head.kind is a position in the token list, so the cast is right only while tokens and
    // enumerators stand in the same order.
    out.type = PT(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        out.guardianPatientId = SpecialtyValue::text(p, key("guardian_patient_id"), textCode);
        // A given value that matches no token is refused here; a relationship that is not given
        // goes on to the pairing rule.
        if (const JsonValue* v = given("guardian_relationship")) {
            out.guardianRelationship = specialtyTryParse<PaediatricGuardianRelationship>(*v);
            if (!out.guardianRelationship)
                return paediatricRejected("paediatric_guardian_relationship_invalid");
        }
        // Both or neither: an id without a relationship compares true with false and is refused,
        // and so is a relationship without an id.
        if (out.guardianPatientId.has_value() != out.guardianRelationship.has_value())
            return paediatricRejected("paediatric_guardian_incomplete");
        if (const JsonValue* v = given("guardian_cleared")) {
            if (!v->isBool())
                return paediatricRejected("paediatric_guardian_cleared_invalid");
            out.guardianCleared = v->toBool();
        }
        // Cleared as true cannot stand beside a guardian id. Cleared as false with an id passes,
        // and so does true with no guardian.
        if (out.guardianCleared.value_or(false) && out.guardianPatientId)
            return paediatricRejected("paediatric_guardian_contradictory");
        // The number must already be in canonical form; another spelling is refused, not
        // rewritten, so later comparisons can use plain string equality.
        if (out.guardianPatientId && PatientNumber::canonical(*out.guardianPatientId) != *out.guardianPatientId)
            return paediatricRejected("paediatric_guardian_invalid");
        // Presence is tested apart from the reading, because an empty result alone could not tell
        // teeth that were not given from teeth that were refused.
        if (given("teeth")) {
            out.teeth = SpecialtyValue::teeth(p, key("teeth"), 32);
            if (!out.teeth)
                return paediatricRejected("paediatric_teeth_invalid");
        }
        if (const JsonValue* v = given("preventive_agent")) {
            out.preventiveAgent = specialtyTryParse<PaediatricPreventiveAgent>(*v);
            if (!out.preventiveAgent)
                return paediatricRejected("paediatric_agent_invalid");
        }
        // With the next check this makes the agent present exactly when the type is
        // preventiveApplication: "preventive_application" without an agent is required, "eruption"
        // with "fluoride_varnish" is misplaced.
        if (out.type == PT::preventiveApplication && !out.preventiveAgent)
            return paediatricRejected("paediatric_agent_required");
        if (out.type != PT::preventiveApplication && out.preventiveAgent)
            return paediatricRejected("paediatric_agent_misplaced");
        if (const JsonValue* v = given("caries_risk_level")) {
            static const QStringList levels{QStringLiteral("low"), QStringLiteral("moderate"), QStringLiteral("high")};
            if (!SpecialtyValue::tokenIndex(levels, *v))
                return paediatricRejected("paediatric_risk_invalid");
            // The level is kept as text, which is one of the three listed tokens once the check
            // above has passed.
            out.cariesRiskLevel = v->toString();
        }
        // The same two-way rule as for the agent: a risk level is present exactly when the type is
        // cariesRisk.
        if (out.type == PT::cariesRisk && !out.cariesRiskLevel)
            return paediatricRejected("paediatric_risk_required");
        if (out.type != PT::cariesRisk && out.cariesRiskLevel)
            return paediatricRejected("paediatric_risk_misplaced");
        if (const JsonValue* v = given("behaviour")) {
            const JsonObject* b = v->objectPtr();
            if (!b)
                return paediatricRejected("paediatric_behaviour_invalid");
            // The shape names top-level keys only, so the keys inside the behaviour object are
            // checked here.
            for (const auto& member : *b)
                if (member.first != u"scale_id" && member.first != u"scale_version" && member.first != u"value")
                    return paediatricRejected("paediatric_behaviour_field_unknown");
            const std::optional<QString> scaleId = SpecialtyValue::text(*b, key("scale_id"), textCode);
            const std::optional<QString> rating = SpecialtyValue::text(*b, key("value"), textCode);
            const std::optional<std::int64_t> version =
                SpecialtyValue::integerIn(b->value(QStringLiteral("scale_version")), 1, 999);
            // A rating means little without its scale and version, so the three come together or
            // the event is refused. A version of 0 or 1000 lies outside the range and ends here
            // too; the bounds also make the cast to int lossless.
            if (!scaleId || !rating || !version)
                return paediatricRejected("paediatric_behaviour_invalid");
            out.behaviour = PaediatricBehaviour{*scaleId, int(*version), *rating};
        }
        if (const JsonValue* v = given("screening_entry_id")) {
            if (!SpecialtyValue::isUuid(v))
                return paediatricRejected("paediatric_screening_entry_invalid");
            out.screeningEntryId = v->toString();
        }
        // Links go straight into out, and a link code is passed on unchanged.
        if (std::optional<QString> code = SpecialtyEventSkeleton::readLinks(p, out.links))
            return PaediatricPayloadResult::rejected(*code);
        out.note = SpecialtyValue::text(p, key("note"), textCode);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
    } catch (const FormatError& e) {
        // The message of the error serves as the refusal code, so whatever throws inside the try
        // must carry a code as its message.
        return PaediatricPayloadResult::rejected(e.message());
    }
    return PaediatricPayloadResult::acceptedWith(std::move(out));
}
