/*
 * Turns an orthodontic event's JSON into a typed payload, or into a rejection carrying one code.
 * The shared skeleton reads the head, and the event type then governs which fields may appear:
 * assessment findings, plan details, an auxiliary, an aligner range or a retention appliance. A
 * field's value is generally checked before its place, so a bad value on the wrong event type is
 * reported as invalid rather than misplaced. The first fault ends the read.
 */
#include "services/dental/specialty/orthodontic_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"
#include "services/dental/specialty/specialty_resource_links.h"

namespace {

using OT = OrthodonticEventType;

const SpecialtyEventSkeleton::Shape& orthodonticShape()
{
    // Built on the first call and shared by later ones. The key list has to grow with any field
    // added to decode.
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("orthodontic"),
        {QStringLiteral("case_id"), QStringLiteral("type"), QStringLiteral("occurred_at"), QStringLiteral("teeth"),
         QStringLiteral("diagnosis"), QStringLiteral("goals"), QStringLiteral("mixed_dentition"),
         QStringLiteral("appliance"), QStringLiteral("review_interval_weeks"), QStringLiteral("vendor_reference"),
         QStringLiteral("auxiliary"), QStringLiteral("aligner_from"), QStringLiteral("aligner_to"),
         QStringLiteral("retention"), QStringLiteral("note"), QStringLiteral("audited_reason"), QStringLiteral("links")},
        QStringLiteral("case_id"),
        QStringLiteral("type"),
        SpecialtyTokens<OrthodonticEventType>::list(),
        QStringLiteral("orthodontic_type_invalid"),
        {}};
    return shape;
}

OrthodonticPayloadResult orthodonticRejected(const char* code)
{
    return OrthodonticPayloadResult::rejected(QString::fromLatin1(code));
}

} // namespace

OrthodonticPayloadResult OrthodonticCodec::decode(const JsonValue& value)
{
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(orthodonticShape(), value);
    if (head.code)
        return OrthodonticPayloadResult::rejected(*head.code);
    // Reached only when the head has no code, so there is a payload object to read from.
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("orthodontic_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };
    const auto given = [&](const char* k) { return SpecialtyValue::givenValue(p, key(k)); };

    OrthodonticEventPayload out;
    out.caseId = head.identifier;
    // The cast relies on the token list following the order of the enumerators.
    out.type = OT(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        // An absent key is passed over, so an unset result from the teeth reader means a bad list
        // and not a missing one.
        if (given("teeth")) {
            out.teeth = SpecialtyValue::teeth(p, key("teeth"), 32);
            if (!out.teeth)
                return orthodonticRejected("orthodontic_teeth_invalid");
        }
        out.diagnosis = SpecialtyValue::text(p, key("diagnosis"), textCode);
        out.goals = SpecialtyValue::text(p, key("goals"), textCode);
        if (const JsonValue* mixed = given("mixed_dentition")) {
            if (!mixed->isBool())
                return orthodonticRejected("orthodontic_mixed_invalid");
            out.mixedDentition = mixed->toBool();
        }
        // This tests whether the fields were given, not what they say: a plan with mixed_dentition
        // set to false is refused, because the optional holds a value.
        if ((out.diagnosis || out.goals || out.mixedDentition) && out.type != OT::assessment)
            return orthodonticRejected("orthodontic_assessment_misplaced");

        if (const JsonValue* appliance = given("appliance")) {
            out.appliance = specialtyTryParse<ApplianceSystem>(*appliance);
            if (!out.appliance)
                return orthodonticRejected("orthodontic_appliance_invalid");
        }
        // One comparison covers both faults: a plan without an appliance, and an appliance on any
        // other event type. Both give the misplaced code, even when the appliance is in fact
        // missing.
        if (out.appliance.has_value() != (out.type == OT::plan))
            return orthodonticRejected("orthodontic_appliance_misplaced");
        if (const JsonValue* interval = given("review_interval_weeks")) {
            // The value is judged before the event type: 60 weeks on an assessment gives the
            // interval invalid code, while 6 weeks there gives the misplaced one.
            const std::optional<std::int64_t> weeks = SpecialtyValue::integerIn(*interval, 1, 52);
            if (!weeks)
                return orthodonticRejected("orthodontic_interval_invalid");
            // Unlike the appliance, the interval is optional on a plan, so only its presence
            // elsewhere is refused.
            if (out.type != OT::plan)
                return orthodonticRejected("orthodontic_interval_misplaced");
            out.reviewIntervalWeeks = int(*weeks);
        }
        out.vendorReference = SpecialtyValue::text(p, key("vendor_reference"), textCode);
        if (out.vendorReference && out.type != OT::plan)
            return orthodonticRejected("orthodontic_vendor_misplaced");

        if (const JsonValue* auxiliary = given("auxiliary")) {
            out.auxiliary = specialtyTryParse<AuxiliaryKind>(*auxiliary);
            if (!out.auxiliary)
                return orthodonticRejected("orthodontic_auxiliary_invalid");
        }
        // The same two-way rule as for the appliance: an auxiliary event must name its kind and no
        // other event may.
        if (out.auxiliary.has_value() != (out.type == OT::auxiliary))
            return orthodonticRejected("orthodontic_auxiliary_misplaced");

        const bool alignerEvent = out.type == OT::alignersIssued || out.type == OT::alignersReturned;
        const JsonValue* from = given("aligner_from");
        const JsonValue* to = given("aligner_to");
        // Either key alone is enough to enter this branch, so half a range is treated as a fault
        // and not as an absent one.
        if (from || to) {
            // A missing end becomes an empty optional, just like one out of bounds, so the next
            // test handles both alike.
            const std::optional<std::int64_t> first = from ? SpecialtyValue::integerIn(*from, 1, 120) : std::nullopt;
            const std::optional<std::int64_t> last = to ? SpecialtyValue::integerIn(*to, 1, 120) : std::nullopt;
            // The emptiness tests must come first, as the comparison reads both optionals. 5 to 8
            // passes, 5 to 5 is a range of one, and 8 to 5 is refused.
            if (!first || !last || *first > *last)
                return orthodonticRejected("orthodontic_aligner_range_invalid");
            if (!alignerEvent)
                return orthodonticRejected("orthodontic_aligner_misplaced");
            out.alignerFrom = int(*first);
            // The range is stored as a pair: when one end is set, so is the other.
            out.alignerTo = int(*last);
        } else if (alignerEvent) {
            // Issuing or returning aligners must say which ones, so leaving out both keys is
            // refused for these two types alone.
            return orthodonticRejected("orthodontic_aligner_range_required");
        }

        if (const JsonValue* retention = given("retention")) {
            out.retention = specialtyTryParse<RetentionAppliance>(*retention);
            if (!out.retention)
                return orthodonticRejected("orthodontic_retention_invalid");
        }
        // A retention appliance is required when retention is fitted and refused on every other
        // type.
        if (out.retention.has_value() != (out.type == OT::retentionFitted))
            return orthodonticRejected("orthodontic_retention_misplaced");

        // The links are decoded first, and only an accepted list goes on to validateOutbound. The
        // payload keeps what that call returns, not the decoded list itself.
        const SpecialtyLinksResult links = SpecialtyResourceLinks::decode(p.value(key("links")));
        if (!links.accepted())
            return OrthodonticPayloadResult::rejected(*links.code);
        out.links = SpecialtyResourceLinks::validateOutbound(links.links);

        // The note and the audited reason are read without a type check, so any event may carry
        // them.
        out.note = SpecialtyValue::text(p, key("note"), textCode);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
    } catch (const FormatError& e) {
        // Covers FormatError from any read in the try block; its message is passed on as the code.
        return OrthodonticPayloadResult::rejected(e.message());
    }
    return OrthodonticPayloadResult::acceptedWith(std::move(out));
}
