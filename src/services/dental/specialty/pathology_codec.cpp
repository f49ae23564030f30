/*
 * Decodes a pathology case event, letting the common skeleton read the case id, state and time
 * before the remaining fields are read. Most fields belong to particular states, and a value given
 * in another state is refused as misplaced. These rules run one way: a dispatched event that names
 * no laboratory still passes them. The first failure decides the code.
 */
#include "services/dental/specialty/pathology_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"

namespace {

using PS = PathologyState;

PathologyPayloadResult pathologyRejected(const char* code)
{
    return PathologyPayloadResult::rejected(QString::fromLatin1(code));
}

} // namespace

PathologyPayloadResult PathologyCodec::decode(const JsonValue& value)
{
    // The last slot, an extra check on the head, stays empty, since the state rules here are
    // applied to the body.
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("pathology"),
        {QStringLiteral("case_id"), QStringLiteral("state"), QStringLiteral("occurred_at"), QStringLiteral("teeth"),
         QStringLiteral("site"), QStringLiteral("laboratory"), QStringLiteral("accession_reference"),
         QStringLiteral("turnaround_days"), QStringLiteral("result_summary"), QStringLiteral("urgent_finding"),
         QStringLiteral("note"), QStringLiteral("audited_reason"), QStringLiteral("links")},
        QStringLiteral("case_id"), QStringLiteral("state"), SpecialtyTokens<PathologyState>::list(),
        QStringLiteral("pathology_state_invalid"), {}};
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(shape, value);
    if (head.code)
        return PathologyPayloadResult::rejected(*head.code);
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("pathology_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };
    const auto given = [&](const char* k) { return SpecialtyValue::givenValue(p, key(k)); };

    PathologyCaseEventPayload out;
    out.caseId = head.identifier;
    // The head gives the token's position, which equals the enumerator's value because both lists
    // share one order.
    out.state = PS(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        if (given("teeth")) {
            out.teeth = SpecialtyValue::teeth(p, key("teeth"), 32);
            if (!out.teeth)
                return pathologyRejected("pathology_teeth_invalid");
        }
        out.site = SpecialtyValue::text(p, key("site"), textCode);
        // Teeth and site tell where the sample came from, so they belong to collected. An empty
        // teeth list says nothing about origin and is let through in other states, while a site is
        // refused there.
        if (((out.teeth && !out.teeth->isEmpty()) || out.site) && out.state != PS::collected)
            return pathologyRejected("pathology_origin_misplaced");
        out.laboratory = SpecialtyValue::text(p, key("laboratory"), textCode);
        // Later states do not repeat the laboratory; even accessionConfirmed may not carry it.
        if (out.laboratory && out.state != PS::dispatched)
            return pathologyRejected("pathology_laboratory_misplaced");
        out.accessionReference = SpecialtyValue::text(p, key("accession_reference"), textCode);
        if (out.accessionReference && out.state != PS::accessionConfirmed)
            return pathologyRejected("pathology_accession_misplaced");
        if (const JsonValue* v = given("turnaround_days")) {
            // The range is tested before the state, so 0 days in a collected event is reported as
            // invalid and not as misplaced. The upper bound also lets the value fit an int.
            const std::optional<std::int64_t> days = SpecialtyValue::integerIn(*v, 1, 180);
            if (!days)
                return pathologyRejected("pathology_turnaround_invalid");
            // The one field here that two states may carry: an estimate can come with the dispatch
            // or with the confirmed accession.
            if (out.state != PS::dispatched && out.state != PS::accessionConfirmed)
                return pathologyRejected("pathology_turnaround_misplaced");
            out.turnaroundDays = int(*days);
        }
        // The summary gets its own length limit in place of the one the other texts use.
        out.resultSummary = SpecialtyValue::text(p, key("result_summary"), textCode, MaxResultSummaryCodePoints);
        if (const JsonValue* v = given("urgent_finding")) {
            if (!v->isBool())
                return pathologyRejected("pathology_urgent_invalid");
            out.urgentFinding = v->toBool();
        }
        // Tests whether urgentFinding was given, not its value: an explicit false outside
        // resultReceived is refused just as true is.
        if ((out.resultSummary || out.urgentFinding) && out.state != PS::resultReceived)
            return pathologyRejected("pathology_result_misplaced");
        // Read after the state rules, so a misplaced value is reported before a bad link.
        if (std::optional<QString> code = SpecialtyEventSkeleton::readLinks(p, out.links))
            return PathologyPayloadResult::rejected(*code);
        out.note = SpecialtyValue::text(p, key("note"), textCode);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
    } catch (const FormatError& e) {
        return PathologyPayloadResult::rejected(e.message());
    }
    return PathologyPayloadResult::acceptedWith(std::move(out));
}
