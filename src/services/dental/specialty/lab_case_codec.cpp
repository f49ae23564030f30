/*
 * Turns a lab case event's JSON into a typed payload, or into a rejection carrying one code. After
 * the shared skeleton has read the head, each remaining field is checked on its own. The state is
 * not compared with earlier events, so the order of a case's states is not enforced here.
 */
#include "services/dental/specialty/lab_case_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"
#include "utils/clinic_date_utils.h"

LabCasePayloadResult LabCaseCodec::decode(const JsonValue& value)
{
    // Here the kind is read from "state", not from "type" as in the other specialty events.
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("lab_case"),
        {QStringLiteral("case_id"), QStringLiteral("state"), QStringLiteral("occurred_at"),
         QStringLiteral("audited_reason"), QStringLiteral("lab_name"), QStringLiteral("case_type"),
         QStringLiteral("teeth"), QStringLiteral("shade"), QStringLiteral("material"), QStringLiteral("target_date"),
         QStringLiteral("links")},
        QStringLiteral("case_id"), QStringLiteral("state"), SpecialtyTokens<LabCaseState>::list(),
        QStringLiteral("lab_case_state_invalid"), {}};
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(shape, value);
    if (head.code)
        return LabCasePayloadResult::rejected(*head.code);
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("lab_case_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };

    LabCaseEventPayload out;
    out.caseId = head.identifier;
    // The cast needs the tokens and enumerators in the same order; "ready_to_send" and readyToSend
    // both stand second.
    out.state = LabCaseState(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        // Presence is tested first, so an unset result from teeth can only mean a bad value.
        // Without the key, teeth stays unset and the event is still accepted.
        if (SpecialtyValue::given(p, key("teeth"))) {
            out.teeth = SpecialtyValue::teeth(p, key("teeth"), MaxTeeth);
            if (!out.teeth)
                return LabCasePayloadResult::rejected(QStringLiteral("lab_case_teeth_invalid"));
        }
        if (const JsonValue* v = SpecialtyValue::givenValue(p, key("target_date"))) {
            // Only the form of the date is checked; it is not compared with the time of the event.
            if (!ClinicDateUtils::isStorageDate(*v))
                return LabCasePayloadResult::rejected(QStringLiteral("lab_case_target_date_invalid"));
            out.targetDate = v->toString();
        }
        if (std::optional<QString> code = SpecialtyEventSkeleton::readLinks(p, out.links))
            return LabCasePayloadResult::rejected(*code);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
        out.labName = SpecialtyValue::text(p, key("lab_name"), textCode);
        out.caseType = SpecialtyValue::text(p, key("case_type"), textCode);
        out.shade = SpecialtyValue::text(p, key("shade"), textCode);
        out.material = SpecialtyValue::text(p, key("material"), textCode);
    } catch (const FormatError& e) {
        // A FormatError carries the rejection code as its message, which for these text fields is
        // the shared textCode.
        return LabCasePayloadResult::rejected(e.message());
    }
    return LabCasePayloadResult::acceptedWith(std::move(out));
}
