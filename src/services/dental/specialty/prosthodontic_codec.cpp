/*
 * Decodes a prosthodontic event: the skeleton reads case id, stage and time and runs an extra
 * check on the kind, then the body is read. Between them the two stages make the kind present
 * exactly when the stage is planned. The other body fields are not tied to a stage here. The first
 * failure decides the code.
 */
#include "services/dental/specialty/prosthodontic_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"

namespace {

using PrS = ProsthodonticStage;

ProsthodonticPayloadResult prosthodonticRejected(const char* code)
{
    return ProsthodonticPayloadResult::rejected(QString::fromLatin1(code));
}

} // namespace

ProsthodonticPayloadResult ProsthodonticCodec::decode(const JsonValue& value)
{
    // Shared by later calls, so the check inside it captures nothing and works from its two
    // arguments alone.
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("prosthodontic"),
        {QStringLiteral("case_id"), QStringLiteral("stage"), QStringLiteral("occurred_at"), QStringLiteral("kind"),
         QStringLiteral("teeth"), QStringLiteral("material"), QStringLiteral("shade"), QStringLiteral("mould"),
         QStringLiteral("impression_material"), QStringLiteral("jaw_relation_method"), QStringLiteral("approved"),
         QStringLiteral("note"), QStringLiteral("audited_reason"), QStringLiteral("links")},
        QStringLiteral("case_id"), QStringLiteral("stage"), SpecialtyTokens<ProsthodonticStage>::list(),
        QStringLiteral("prosthodontic_stage_invalid"),
        // The kind is placed before the time is read.
        [](const JsonObject& payload, int stage) -> std::optional<QString> {
            // Looks only at presence; the value is parsed later. A kind of "xyz" is therefore
            // misplaced at the impression stage, but invalid at the planned stage.
            if (SpecialtyValue::given(payload, QStringLiteral("kind")) && PrS(stage) != PrS::planned)
                return QStringLiteral("prosthodontic_kind_misplaced");
            return std::nullopt;
        }};
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(shape, value);
    // Also returns a misplaced kind, since the extra check reports through the head.
    if (head.code)
        return ProsthodonticPayloadResult::rejected(*head.code);
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("prosthodontic_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };
    const auto given = [&](const char* k) { return SpecialtyValue::givenValue(p, key(k)); };

    ProsthodonticEventPayload out;
    out.caseId = head.identifier;
    out.stage = PrS(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        // A kind that reaches this point belongs to a planned event, so only its token is left to
        // check.
        if (const JsonValue* v = given("kind")) {
            out.kind = specialtyTryParse<ProsthesisKind>(*v);
            if (!out.kind)
                return prosthodonticRejected("prosthodontic_kind_invalid");
        }
        // The other half of the rule: the head check forbids a kind outside planned, and this one
        // demands it inside.
        if (out.stage == PrS::planned && !out.kind)
            return prosthodonticRejected("prosthodontic_kind_required");
        // Must be a real JSON boolean; the text "true" is refused and not converted.
        if (const JsonValue* v = given("approved")) {
            if (!v->isBool())
                return prosthodonticRejected("prosthodontic_approved_invalid");
            out.approved = v->toBool();
        }
        // Without the presence test, teeth that were not given would be refused like unreadable
        // ones.
        if (given("teeth")) {
            out.teeth = SpecialtyValue::teeth(p, key("teeth"), 32);
            if (!out.teeth)
                return prosthodonticRejected("prosthodontic_teeth_invalid");
        }
        // Links come before the texts, so a payload with a bad link and a bad text reports the
        // link.
        if (std::optional<QString> code = SpecialtyEventSkeleton::readLinks(p, out.links))
            return ProsthodonticPayloadResult::rejected(*code);
        out.material = SpecialtyValue::text(p, key("material"), textCode);
        out.shade = SpecialtyValue::text(p, key("shade"), textCode);
        out.mould = SpecialtyValue::text(p, key("mould"), textCode);
        out.impressionMaterial = SpecialtyValue::text(p, key("impression_material"), textCode);
        out.jawRelationMethod = SpecialtyValue::text(p, key("jaw_relation_method"), textCode);
        out.note = SpecialtyValue::text(p, key("note"), textCode);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
    } catch (const FormatError& e) {
        // An error thrown by any read above ends up here, and its message becomes the code.
        return ProsthodonticPayloadResult::rejected(e.message());
    }
    return ProsthodonticPayloadResult::acceptedWith(std::move(out));
}
