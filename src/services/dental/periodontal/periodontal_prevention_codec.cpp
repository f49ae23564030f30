/*
 * Reads a decoded clinical resource as a prevention event or a risk assessment, or tells why it is
 * not one. decodeResource settles tenant, module, scope and tombstone from the envelope before it
 * touches the payload. The payload readers then check JSON types and pass the filled struct to its
 * make function, which checks sizes and ranges. The helpers report failure by throwing, and
 * decodeResource turns those throws into alternatives of its result. validateDecoded runs the same
 * decode under the record's own tenant and reduces the outcome to one code or none.
 */
#include "services/dental/periodontal/periodontal_prevention_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/dental/periodontal/periodontal_canonical_value.h"

#include <QSet>
#include <algorithm>

namespace {

const QString kModule = QStringLiteral("dental.periodontal");
const QString kEventSchema = QStringLiteral("dental.prevention_event.v1");
const QString kRiskSchema = QStringLiteral("dental.risk_assessment.v1");

// The order must stay that of PreventionEventKind: tryParseWire casts the index to the enum and
// wireName indexes with it. For example "sealant_application" at index 3 is sealantApplication.
const char* const kKinds[] = {"counselling",         "oral_hygiene_index", "fluoride_application", "sealant_application",
                              "silver_diamine_fluoride", "tobacco_counselling", "diet_counselling"};

// Thrown for a kind that is text but not in the table. It is kept apart from FormatError so that
// the record ends as unsupported, not malformed.
struct NotRead {};

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// Present and not null.
const JsonValue* given(const JsonObject& payload, const char* key)
{
    const JsonValue* v = payload.find(QLatin1String(key));
    // An explicit null thus counts as a missing key for the optional fields.
    return v && !v->isNull() ? v : nullptr;
}

// Shared by both payload kinds. The time is required, so a value that is no text and a text that
// does not parse end in the same refusal.
Instant observedAt(const JsonObject& payload)
{
    const QString* text = payload.value(QStringLiteral("observed_at")).stringPtr();
    const std::optional<Instant> at = text ? PeriodontalCanonicalValue::parseLenientTimestamp(*text) : std::nullopt;
    if (!at)
        refuse("prevention_timestamp_invalid");
    return *at;
}

PreventionEvent decodeEvent(const JsonObject& payload)
{
    // The kind is settled before the other fields are read, so an unknown kind makes the record
    // unsupported even if its teeth or note are broken.
    const QString* kindText = payload.value(QStringLiteral("kind")).stringPtr();
    if (!kindText)
        refuse("prevention_kind_invalid");
    const std::optional<PreventionEventKind> kind = PreventionEvent::tryParseWire(*kindText);
    if (!kind)
        throw NotRead{};
    PreventionEvent e;
    e.kind = *kind;
    if (const JsonValue* teeth = given(payload, "teeth_fdi")) {
        if (!teeth->isArray())
            refuse("prevention_teeth_invalid");
        // Only the type is checked here; the count and duplicates are left to make.
        for (const JsonValue& t : teeth->toArray()) {
            if (!t.isInteger())
                refuse("prevention_teeth_invalid");
            e.teethFdi.append(t.toInteger());
        }
    }
    e.observedAt = observedAt(payload);
    if (const JsonValue* index = given(payload, "oral_hygiene_index_percent")) {
        if (!index->isInteger())
            refuse("prevention_value_invalid");
        e.oralHygieneIndexPercent = index->toInteger();
    }
    if (const JsonValue* note = given(payload, "note")) {
        if (!note->isString())
            refuse("prevention_value_invalid");
        e.note = note->toString();
    }
    return PreventionEvent::make(std::move(e));
}

RiskAssessment decodeRisk(const JsonObject& payload)
{
    RiskAssessment r;
    if (const JsonValue* selections = given(payload, "selections")) {
        if (!selections->isObject())
            refuse("risk_selections_invalid");
        // Each selection needs a text value: a null inside the map is refused, while a null in
        // place of the whole map means no selections.
        for (const auto& [key, value] : selections->toObject()) {
            if (!value.isString())
                refuse("risk_selections_invalid");
            r.selections.append({key, value.toString()});
        }
    }
    // The instrument's version and name are required and checked, but RiskAssessment has no field
    // for them, so they do not reach the result.
    const JsonValue& version = payload.value(QStringLiteral("instrument_version"));
    if (!version.isInteger() || version.toInteger() < 1)
        refuse("risk_instrument_invalid");
    const QString* name = payload.value(QStringLiteral("instrument_name")).stringPtr();
    // A blank name is refused, and so is one with outer whitespace: the trimmed text must equal
    // the given one.
    if (!name || TextUtils::trim(*name).isEmpty() || TextUtils::trim(*name) != *name)
        refuse("risk_instrument_invalid");
    r.observedAt = observedAt(payload);
    if (const JsonValue* days = given(payload, "recall_interval_days")) {
        if (!days->isInteger())
            refuse("prevention_value_invalid");
        r.recallIntervalDays = days->toInteger();
    }
    // Checked for type only; neither text is carried into the assessment.
    for (const char* key : {"recall_reason_id", "clinician_interpretation"})
        if (const JsonValue* v = given(payload, key); v && !v->isString())
            refuse("prevention_value_invalid");
    return RiskAssessment::make(std::move(r));
}

} // namespace

// The match is exact and case-sensitive; no match gives none, which decodeEvent turns into
// NotRead.
std::optional<PreventionEventKind> PreventionEvent::tryParseWire(QStringView wire)
{
    for (int i = 0; i < int(std::size(kKinds)); ++i)
        if (wire == QLatin1String(kKinds[i]))
            return PreventionEventKind(i);
    return std::nullopt;
}

QString PreventionEvent::wireName(PreventionEventKind kind) { return QString::fromLatin1(kKinds[int(kind)]); }

PreventionEvent PreventionEvent::make(PreventionEvent v)
{
    if (v.oralHygieneIndexPercent && (*v.oralHygieneIndexPercent < 0 || *v.oralHygieneIndexPercent > 100))
        refuse("prevention_oh_index_invalid");
    // The size is tested first, so the set is built for at most MaxTeeth entries. A duplicate
    // shrinks the set: 11, 11, 12 gives a set of 2 against a list of 3 and is refused.
    if (v.teethFdi.size() > MaxTeeth || QSet<std::int64_t>(v.teethFdi.begin(), v.teethFdi.end()).size() != v.teethFdi.size())
        refuse("prevention_teeth_invalid");
    if (v.note && !PeriodontalCanonicalValue::isBoundedText(*v.note, MaxNoteBytes))
        refuse("prevention_note_invalid");
    return v;
}

RiskAssessment RiskAssessment::make(RiskAssessment v)
{
    if (v.selections.size() > MaxSelections)
        refuse("risk_selections_invalid");
    if (v.recallIntervalDays && (*v.recallIntervalDays < 1 || *v.recallIntervalDays > MaxRecallIntervalDays))
        refuse("risk_recall_interval_invalid");
    // Sorting by UTF-16 order of the keys makes the result independent of the order in which the
    // selections were supplied.
    std::sort(v.selections.begin(), v.selections.end(),
              [](const auto& a, const auto& b) { return TextUtils::lessUtf16(a.first, b.first); });
    return v;
}

PreventionDecodeResult PeriodontalPreventionCodec::decodeResource(const ClinicalResourceDecodeResult& result) const
{
    if (result.isMalformed())
        return PreventionDecodeMalformed{result.code()};
    if (result.isUnsupported()) {
        // An unsupported result is judged by its raw document, and the tenant still has to match
        // before it may pass as unsupported.
        const QString* tenant = result.document().value(QStringLiteral("tenant_namespace")).stringPtr();
        if (!tenant || *tenant != _tenant)
            return PreventionDecodeMalformed{QStringLiteral("prevention_tenant_mismatch")};
        return PreventionDecodeUnsupported{};
    }
    const ClinicalResourceEnvelope& e = result.envelope();
    if (e.tenantNamespace != _tenant)
        return PreventionDecodeMalformed{QStringLiteral("prevention_tenant_mismatch")};
    // This comes before the scope check, so records of other modules or versions are not held to
    // the patient rule below.
    if (e.moduleId != kModule || e.schemaVersion != 1 || e.eventKind != QLatin1String("recorded"))
        return PreventionDecodeUnsupported{};
    // The record must be scoped to a patient, and the scope id must repeat the envelope's patient
    // id.
    if (e.scope.type != ClinicalResourceScopeType::patient || !e.patientId || e.scope.id != *e.patientId)
        return PreventionDecodeMalformed{QStringLiteral("prevention_patient_scope_invalid")};
    // Tested after the scope, so a tombstone with a wrong patient scope is malformed, and before
    // the payload is read.
    if (e.isTombstone())
        return PreventionDecodeUnsupported{};
    try {
        if (e.schemaName == kEventSchema)
            return PreventionDecodedEvent{decodeEvent(e.payload)};
        if (e.schemaName == kRiskSchema)
            return RiskDecodedAssessment{decodeRisk(e.payload)};
        return PreventionDecodeUnsupported{};
    } catch (const NotRead&) {
        return PreventionDecodeUnsupported{};
    } catch (const FormatError& error) {
        // The fallback keeps an error without a message from giving a malformed result with an
        // empty code.
        return PreventionDecodeMalformed{error.message().isEmpty() ? QStringLiteral("prevention_value_invalid") : error.message()};
    } catch (const ArgumentError&) {
        return PreventionDecodeMalformed{QStringLiteral("prevention_value_invalid")};
    }
}

std::optional<QString> PeriodontalPreventionCodec::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    // A result that is already malformed adds no second code here.
    if (result.isMalformed())
        return std::nullopt;
    QString module, schema;
    std::optional<QString> tenant;
    if (result.isSupported()) {
        module = result.envelope().moduleId;
        schema = result.envelope().schemaName;
        tenant = result.envelope().tenantNamespace;
    } else {
        const JsonObject& raw = result.document();
        module = raw.value(QStringLiteral("module_id")).toString();
        schema = raw.value(QStringLiteral("schema_name")).toString();
        if (const QString* t = raw.value(QStringLiteral("tenant_namespace")).stringPtr())
            tenant = *t;
    }
    if (module != kModule || !tenant || (schema != kEventSchema && schema != kRiskSchema))
        return std::nullopt;
    // Binding the codec to the record's own tenant rules out a tenant mismatch, so only the other
    // rules can make the record malformed. Unsupported records end with no code.
    if (std::holds_alternative<PreventionDecodeMalformed>(PeriodontalPreventionCodec(*tenant).decodeResource(result)))
        return QStringLiteral("periodontal_prevention_malformed");
    return std::nullopt;
}
