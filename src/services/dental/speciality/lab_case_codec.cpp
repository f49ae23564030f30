/*
 * Decodes a lab case event into a typed payload or a rejection code. SpecialityEventSkeleton first
 * reads the parts described by the shape, namely the allowed keys, case id, state and time; decode
 * then reads the optional values from the same payload object. Checking stops at the first
 * refusal, so one code is reported even when several values are bad.
 */
#include "services/dental/speciality/lab_case_codec.h"

#include "runtime/format_error.h"
#include "services/dental/speciality/speciality_event_skeleton.h"
#include "utils/clinic_date_utils.h"

LabCasePayloadResult LabCaseCodec::decode(const JsonValue& value)
{
    // The prefix starts the skeleton's codes: an unknown key gives "lab_case_field_unknown". The
    // last, empty entry means that no extra check runs after the state.
    static const SpecialityEventSkeleton::Shape shape{
        QStringLiteral("lab_case"),
        {QStringLiteral("case_id"), QStringLiteral("state"), QStringLiteral("occurred_at"),
         QStringLiteral("audited_reason"), QStringLiteral("lab_name"), QStringLiteral("case_type"),
         QStringLiteral("teeth"), QStringLiteral("shade"), QStringLiteral("material"), QStringLiteral("target_date"),
         QStringLiteral("links")},
        QStringLiteral("case_id"), QStringLiteral("state"), SpecialityTokens<LabCaseState>::list(),
        QStringLiteral("lab_case_state_invalid"), {}};
    const SpecialityEventSkeleton::Head head = SpecialityEventSkeleton::read(shape, value);
    if (head.code)
        return LabCasePayloadResult::rejected(*head.code);
    // Points into the value passed in, and may be followed only once the head has no code.
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("lab_case_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };

    LabCaseEventPayload out;
    out.caseId = head.identifier;
    // The kind is the position of the state's token in the list, so the list and the enum must
    // keep the same order.
    out.state = LabCaseState(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        if (SpecialityValue::given(p, key("teeth"))) {
            out.teeth = SpecialityValue::teeth(p, key("teeth"), MaxTeeth);
            // An empty result here means the teeth were given but refused; teeth not given leave
            // the field at its default.
            if (!out.teeth)
                return LabCasePayloadResult::rejected(QStringLiteral("lab_case_teeth_invalid"));
        }
        if (const JsonValue* v = SpecialityValue::givenValue(p, key("target_date"))) {
            if (!ClinicDateUtils::isStorageDate(*v))
                return LabCasePayloadResult::rejected(QStringLiteral("lab_case_target_date_invalid"));
            out.targetDate = v->toString();
        }
        if (std::optional<QString> code = SpecialityEventSkeleton::readLinks(p, out.links))
            return LabCasePayloadResult::rejected(*code);
        out.auditedReason = SpecialityValue::text(p, key("audited_reason"), textCode);
        out.labName = SpecialityValue::text(p, key("lab_name"), textCode);
        out.caseType = SpecialityValue::text(p, key("case_type"), textCode);
        out.shade = SpecialityValue::text(p, key("shade"), textCode);
        out.material = SpecialityValue::text(p, key("material"), textCode);
    } catch (const FormatError& e) {
        // A FormatError raised by the readers above becomes a rejection, so the caller gets its
        // message as the code.
        return LabCasePayloadResult::rejected(e.message());
    }
    return LabCasePayloadResult::acceptedWith(std::move(out));
}
