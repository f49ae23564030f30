/*
 * Turns the JSON of one surgical event into a typed payload, or into a rejection carrying a single
 * code. The shared skeleton reads the case id, type and time first, and the event type it finds
 * then decides which of the other fields may appear. Checks run in a fixed order and the first
 * failure ends the decode, so moving a check can change the code reported for a payload with
 * several faults.
 */
#include "services/dental/specialty/surgical_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"

namespace {

using ST = SurgicalEventType;

SurgicalPayloadResult surgicalRejected(const char* code)
{
    return SurgicalPayloadResult::rejected(QString::fromLatin1(code));
}

} // namespace

SurgicalPayloadResult SurgicalCodec::decode(const JsonValue& value)
{
    // Lists every key this decoder reads; a new field has to be added here as well as read below.
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("surgical"),
        {QStringLiteral("case_id"), QStringLiteral("type"), QStringLiteral("occurred_at"), QStringLiteral("teeth"),
         QStringLiteral("anaesthesia"), QStringLiteral("closure"), QStringLiteral("suture_count"),
         QStringLiteral("procedure_name"), QStringLiteral("note"), QStringLiteral("proceeded_without_reason"),
         QStringLiteral("audited_reason"), QStringLiteral("links")},
        QStringLiteral("case_id"), QStringLiteral("type"), SpecialtyTokens<SurgicalEventType>::list(),
        QStringLiteral("surgical_type_invalid"), {}};
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(shape, value);
    if (head.code)
        return SurgicalPayloadResult::rejected(*head.code);
    // Reached only with no code set, which is what allows the payload to be dereferenced.
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("surgical_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };
    const auto given = [&](const char* k) { return SpecialtyValue::givenValue(p, key(k)); };

    SurgicalEventPayload out;
    out.caseId = head.identifier;
    // The kind is cast straight to the enum, so the token list must keep the enumerators' order.
    out.type = ST(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        if (given("teeth")) {
            // An absent list leaves teeth empty, while a list that is present but unreadable
            // rejects the event.
            out.teeth = SpecialtyValue::teeth(p, key("teeth"), 32);
            if (!out.teeth)
                return surgicalRejected("surgical_teeth_invalid");
        }
        if (const JsonValue* v = given("anaesthesia")) {
            out.anaesthesia = specialtyTryParse<AnaesthesiaKind>(*v);
            if (!out.anaesthesia)
                return surgicalRejected("surgical_anaesthesia_invalid");
        }
        // Works in both directions: an anaesthesia event without the field and any other event
        // with it get the same code.
        if (out.anaesthesia.has_value() != (out.type == ST::anaesthesia))
            return surgicalRejected("surgical_anaesthesia_misplaced");
        if (const JsonValue* v = given("closure")) {
            out.closure = specialtyTryParse<ClosureKind>(*v);
            if (!out.closure)
                return surgicalRejected("surgical_closure_invalid");
        }
        if (out.closure.has_value() != (out.type == ST::closure))
            return surgicalRejected("surgical_closure_misplaced");
        if (const JsonValue* v = given("suture_count")) {
            // Value before place: a count of 30 on a review event is reported as invalid, not as
            // misplaced. A closure event may leave the count out.
            const std::optional<std::int64_t> count = SpecialtyValue::integerIn(*v, 0, 24);
            if (!count)
                return surgicalRejected("surgical_suture_count_invalid");
            if (out.type != ST::closure)
                return surgicalRejected("surgical_suture_misplaced");
            out.sutureCount = int(*count);
        }
        out.procedureName = SpecialtyValue::text(p, key("procedure_name"), textCode);
        if (out.procedureName && out.type != ST::assessment && out.type != ST::procedure)
            return surgicalRejected("surgical_name_misplaced");
        out.proceededWithoutReason = SpecialtyValue::text(p, key("proceeded_without_reason"), textCode);
        if (out.proceededWithoutReason && out.type != ST::procedure)
            return surgicalRejected("surgical_override_misplaced");
        if (std::optional<QString> code = SpecialtyEventSkeleton::readLinks(p, out.links))
            return SurgicalPayloadResult::rejected(*code);
        // Unlike the fields above, the note and the audited reason are accepted on every event
        // type.
        out.note = SpecialtyValue::text(p, key("note"), textCode);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
    } catch (const FormatError& e) {
        // The exception's message becomes the rejection code, so whatever throws inside the block
        // must carry a code as its message.
        return SurgicalPayloadResult::rejected(e.message());
    }
    return SurgicalPayloadResult::acceptedWith(std::move(out));
}
