/*
 * Reads one event about a batch entry into a typed payload, or gives the code of the first rule it
 * breaks. Field checks come first, in a fixed order, and the rule that ties the consent flags to
 * the state comes last, once both are known to be well formed. The timestamp and the flags are
 * checked but not handed on in the payload.
 */
#include "services/dental/specialty/screening_entry_event_codec.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"

namespace {

ScreeningEntryEventPayloadResult entryEventRejected(const char* code)
{
    return ScreeningEntryEventPayloadResult::rejected(QString::fromLatin1(code));
}

// An optional flag: absent, a boolean, or present but not a boolean (null included).
enum class Flag { absent, yes, no, invalid };

// Absent is kept apart from false because decode needs the difference: a declined event may not
// carry a consent flag even when it is false.
Flag optionalFlag(const JsonObject& p, const char* key)
{
    const JsonValue* value = p.find(QString::fromLatin1(key));
    if (!value)
        return Flag::absent;
    if (!value->isBool())
        return Flag::invalid;
    return value->toBool() ? Flag::yes : Flag::no;
}

// Canonical means that parsing and formatting again gives the same text, so another spelling of
// the same instant is refused. A FormatError from formatting counts as not canonical and does not
// leave this function.
bool isCanonicalTimestamp(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    if (!text)
        return false;
    const std::optional<Instant> instant = ClinicalResourceCodec::parseTimestamp(*text);
    if (!instant)
        return false;
    try {
        return ClinicalResourceCodec::formatTimestamp(*instant) == *text;
    } catch (const FormatError&) {
        return false;
    }
}

} // namespace

ScreeningEntryEventPayloadResult ScreeningEntryEventCodec::decode(const JsonValue& value)
{
    const JsonObject* p = value.objectPtr();
    if (!p)
        return entryEventRejected("screening_entry_event_shape_invalid");
    if (p->contains(QStringLiteral("display_name")))
        return entryEventRejected("screening_batch_display_name_forbidden");
    static const QStringList keys{QStringLiteral("batch_id"), QStringLiteral("entry_id"), QStringLiteral("state"),
                                  QStringLiteral("occurred_at"), QStringLiteral("audited_reason"),
                                  QStringLiteral("patient_matching_consent"), QStringLiteral("patient_creation_consent"),
                                  QStringLiteral("display_name")};
    for (const auto& member : *p)
        if (!keys.contains(member.first))
            return entryEventRejected("screening_entry_event_field_unknown");
    ScreeningEntryEventPayload out;
    const JsonValue& batchId = p->value(QStringLiteral("batch_id"));
    const JsonValue* entryId = p->find(QStringLiteral("entry_id"));
    // The order matters: isString guards the dereference of stringPtr, while isUuid takes the null
    // pointer of an absent entry_id itself. Both identifiers share one code.
    if (!batchId.isString() || !SpecialtyValue::isIdentifier(*batchId.stringPtr()) || !SpecialtyValue::isUuid(entryId))
        return entryEventRejected("screening_entry_event_identifier_invalid");
    out.batchId = batchId.toString();
    out.entryId = entryId->toString();
    const std::optional<ScreeningEntryState> state = specialtyTryParse<ScreeningEntryState>(p->value(QStringLiteral("state")));
    // "staged" parses, as the enumeration is shared with the batch's entries, but an event may not
    // set it.
    if (!state || *state == ScreeningEntryState::staged)
        return entryEventRejected("screening_entry_state_invalid");
    out.state = *state;
    if (!isCanonicalTimestamp(p->value(QStringLiteral("occurred_at"))))
        return entryEventRejected("screening_entry_occurred_at_invalid");
    // Both flags are read whatever the state, so a null flag on a declined event is reported as
    // invalid, not as misplaced.
    const Flag matching = optionalFlag(*p, "patient_matching_consent");
    const Flag creation = optionalFlag(*p, "patient_creation_consent");
    if (matching == Flag::invalid || creation == Flag::invalid)
        return entryEventRejected("screening_entry_consent_invalid");
    // Only an absent key leaves the reason empty; a null is present, is not text and is refused.
    if (const JsonValue* reason = p->find(QStringLiteral("audited_reason"))) {
        if (!SpecialtyValue::isText(*reason))
            return entryEventRejected("screening_entry_audited_reason_invalid");
        out.auditedReason = reason->toString();
    }
    // A match needs both flags true: matching true with creation false or absent is refused. For
    // the other states any flag at all is misplaced.
    if (out.state == ScreeningEntryState::matched) {
        if (matching != Flag::yes || creation != Flag::yes)
            return entryEventRejected("screening_entry_matching_consent_required");
    } else if (matching != Flag::absent || creation != Flag::absent) {
        return entryEventRejected("screening_entry_consent_misplaced");
    }
    return ScreeningEntryEventPayloadResult::acceptedWith(std::move(out));
}
