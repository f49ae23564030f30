/*
 * Reads a decoded clinical resource as a periodontal exam and answers with one of three results:
 * the exam, an unsupported result holding a snapshot, or a malformed code. decodeResource first
 * settles tenant, schema, scope and tombstone, then looks for unknown fields, and only then lets
 * decodeExam go down through teeth and sites, each level ending in the make of its type. Two
 * exceptions steer the outcome from any depth: NotRead leads to unsupported, FormatError to
 * malformed. validateDecoded runs the same path and reports only whether the result is malformed.
 */
#include "services/dental/periodontal/periodontal_exam_codec.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/periodontal/periodontal_canonical_value.h"

#include <QSet>

namespace {

const QString kModule = QStringLiteral("dental.periodontal");

// Raised while reading a payload that holds something this codec does not know.
struct NotRead {};

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// A field added to the decoder must be added to its key set too; otherwise payloads that carry it
// come back unsupported before the decoder runs.
const QSet<QString>& examKeys()
{
    static const QSet<QString> k{"exam_id", "patient_id", "observed_at", "gingival_margin_sign_convention", "teeth", "note"};
    return k;
}
const QSet<QString>& toothKeys()
{
    static const QSet<QString> k{"tooth_fdi", "state", "sites", "mobility_code", "furcation_code", "exclusion_reason"};
    return k;
}
const QSet<QString>& siteKeys()
{
    static const QSet<QString> k{"position", "state", "probing_depth_mm", "gingival_margin_mm", "bleeding_on_probing",
                                 "suppuration", "plaque", "calculus", "mgj_mm", "exclusion_reason"};
    return k;
}

// Counts the keys of one map outside its known set; more than 32 is a refusal.
bool hasUnknown(const JsonObject& map, const QSet<QString>& known)
{
    int unknown = 0;
    for (const auto& member : map.members())
        if (!known.contains(member.first) && ++unknown > PeriodontalExamCodec::MaxUnknownFieldsPerMap)
            refuse("periodontal_unknown_fields_too_many");
    return unknown > 0;
}

// Every map the payload's shape reaches is inspected before any value is read.
bool anyUnknownField(const JsonObject& payload)
{
    bool unknown = hasUnknown(payload, examKeys());
    if (const JsonArray* teeth = payload.value(QStringLiteral("teeth")).arrayPtr()) {
        for (const JsonValue& t : *teeth) {
            const JsonObject* tooth = t.objectPtr();
            // An entry that is not a map is passed over here and left for decodeTooth to refuse,
            // unless an unknown field elsewhere makes the payload unsupported first.
            if (!tooth)
                continue;
            // The call stands left of || so that it runs even when an unknown field has been found
            // already; the other way round, later maps would escape the limit on unknown keys.
            unknown = hasUnknown(*tooth, toothKeys()) || unknown;
            if (const JsonArray* sites = tooth->value(QStringLiteral("sites")).arrayPtr())
                for (const JsonValue& s : *sites)
                    if (const JsonObject* site = s.objectPtr())
                        unknown = hasUnknown(*site, siteKeys()) || unknown;
        }
    }
    return unknown;
}

QString text(const JsonObject& map, const char* key)
{
    const QString* s = map.value(QLatin1String(key)).stringPtr();
    if (!s)
        refuse("periodontal_field_invalid");
    return *s;
}

QString token(const JsonObject& map, const char* key)
{
    QString t = text(map, key);
    if (!PeriodontalCanonicalValue::isWireToken(t))
        refuse("periodontal_wire_token_invalid");
    return t;
}

QString identifier(const JsonObject& map, const char* key)
{
    QString t = text(map, key);
    if (!PeriodontalCanonicalValue::isIdentifier(t))
        refuse("periodontal_identifier_invalid");
    return t;
}

// Separates a value that is unknown from one that is ill-formed. As token runs first, a site state
// of "planned" ends in NotRead and an unsupported result, while "Planned" breaks the token pattern
// and ends malformed.
template <typename T>
T known(const std::optional<T>& value)
{
    if (!value)
        throw NotRead{};
    return *value;
}

PeriodontalSiteMeasurement decodeSite(const JsonValue& value, DentalToothId tooth)
{
    if (!value.isObject())
        refuse("periodontal_field_invalid");
    const JsonObject site = PeriodontalCanonicalValue::snapshotMap(value);
    PeriodontalSiteMeasurement m{PeriodontalSiteId{tooth, known(PeriodontalWire::tryParseSitePosition(token(site, "position")))}};
    m.state = known(PeriodontalWire::tryParseSiteState(token(site, "state")));
    // An absent key leaves the field empty, while a key present with null is refused, as null is
    // no integer. The flags below follow the same rule.
    const auto integer = [&](const char* key, std::optional<std::int64_t>& out) {
        if (const JsonValue* v = site.find(QLatin1String(key))) {
            if (!v->isInteger())
                refuse("periodontal_measurement_invalid");
            if (v->toInteger() < -PeriodontalSiteMeasurement::MeasurementBound
                || v->toInteger() > PeriodontalSiteMeasurement::MeasurementBound)
                refuse("periodontal_measurement_bounds_invalid");
            out = v->toInteger();
        }
    };
    const auto flag = [&](const char* key, std::optional<bool>& out) {
        if (const JsonValue* v = site.find(QLatin1String(key))) {
            if (!v->isBool())
                refuse("periodontal_flag_invalid");
            out = v->toBool();
        }
    };
    integer("probing_depth_mm", m.probingDepthMm);
    integer("gingival_margin_mm", m.gingivalMarginMm);
    flag("bleeding_on_probing", m.bleedingOnProbing);
    flag("suppuration", m.suppuration);
    flag("plaque", m.plaque);
    flag("calculus", m.calculus);
    integer("mgj_mm", m.mgjMm);
    if (site.contains(QStringLiteral("exclusion_reason")))
        m.exclusionReason = text(site, "exclusion_reason");
    return PeriodontalSiteMeasurement::make(std::move(m));
}

PeriodontalToothRecord decodeTooth(const JsonValue& value)
{
    if (!value.isObject())
        refuse("periodontal_field_invalid");
    const JsonObject tooth = PeriodontalCanonicalValue::snapshotMap(value);
    const std::optional<DentalToothId> id = DentalToothId::tryParse(tooth.value(QStringLiteral("tooth_fdi")));
    if (!id)
        refuse("periodontal_tooth_invalid");
    PeriodontalToothRecord r{*id};
    r.state = known(PeriodontalWire::tryParseToothState(token(tooth, "state")));
    // The list is required in every state, so a missing tooth has to send an empty one. Its length
    // is checked before any site is decoded.
    const JsonArray* sites = tooth.value(QStringLiteral("sites")).arrayPtr();
    if (!sites || sites->size() > 6)
        refuse("periodontal_sites_invalid");
    // Each site is given the tooth's own id, so the mismatch check in PeriodontalToothRecord::make
    // cannot fire from here.
    for (const JsonValue& s : *sites)
        r.sites.append(decodeSite(s, *id));
    // Any well-formed token is kept as it is; no list of known codes applies, so an unfamiliar
    // code does not make the exam unsupported.
    if (tooth.contains(QStringLiteral("mobility_code")))
        r.mobilityCode = token(tooth, "mobility_code");
    if (tooth.contains(QStringLiteral("furcation_code")))
        r.furcationCode = token(tooth, "furcation_code");
    if (tooth.contains(QStringLiteral("exclusion_reason")))
        r.exclusionReason = text(tooth, "exclusion_reason");
    return PeriodontalToothRecord::make(std::move(r));
}

PeriodontalExam decodeExam(const ClinicalResourceEnvelope& envelope)
{
    const JsonObject payload = PeriodontalCanonicalValue::snapshotMap(envelope.payload);
    PeriodontalExam exam;
    exam.resourceId = envelope.id;
    exam.tenantNamespace = envelope.tenantNamespace;
    exam.patientId = identifier(payload, "patient_id");
    // An identifier is never empty, so an envelope without a patient cannot match.
    if (exam.patientId != envelope.patientId.value_or(QString()))
        refuse("periodontal_patient_mismatch");
    exam.examId = identifier(payload, "exam_id");
    const QString* observed = payload.value(QStringLiteral("observed_at")).stringPtr();
    // The strict reader is needed: the lenient one would turn 30 February into a day in March and
    // date the exam to a day the payload does not name.
    const std::optional<Instant> at = observed ? PeriodontalCanonicalValue::parseCanonicalTimestamp(*observed) : std::nullopt;
    if (!at)
        refuse("periodontal_observed_at_invalid");
    exam.observedAt = *at;
    // The first problem met decides the outcome: an unknown convention ends the reading here as
    // unsupported, even if a tooth further on is malformed.
    exam.signConvention = known(PeriodontalWire::tryParseSignConvention(token(payload, "gingival_margin_sign_convention")));
    if (payload.contains(QStringLiteral("note")))
        exam.note = text(payload, "note");
    const JsonArray* teeth = payload.value(QStringLiteral("teeth")).arrayPtr();
    if (!teeth || teeth->isEmpty() || teeth->size() > PeriodontalExam::MaxTeeth)
        refuse("periodontal_teeth_invalid");
    for (const JsonValue& t : *teeth)
        exam.teeth.append(decodeTooth(t));
    return PeriodontalExam::make(std::move(exam));
}

} // namespace

PeriodontalExamDecodeResult PeriodontalExamCodec::decodeResource(const ClinicalResourceDecodeResult& result) const
{
    if (!PeriodontalCanonicalValue::isIdentifier(_tenant))
        return PeriodontalExamMalformed{QStringLiteral("periodontal_identifier_invalid")};
    if (result.isMalformed())
        return PeriodontalExamMalformed{result.code()};
    try {
        if (result.isUnsupported()) {
            // The tenant is read from the document itself here, and a missing one counts as a
            // mismatch, so another tenant's payload is not handed out as unsupported.
            const QString* tenant = result.document().value(QStringLiteral("tenant_namespace")).stringPtr();
            if (!tenant || *tenant != _tenant)
                return PeriodontalExamMalformed{QStringLiteral("periodontal_tenant_mismatch")};
            return PeriodontalExamUnsupported{ClinicalResourceCodec::snapshotPayload(result.document())};
        }
        const ClinicalResourceEnvelope& e = result.envelope();
        if (e.tenantNamespace != _tenant)
            return PeriodontalExamMalformed{QStringLiteral("periodontal_tenant_mismatch")};
        // Taken ahead of the schema checks, so a FormatError from the snapshot ends as malformed
        // whatever schema the envelope names.
        const PeriodontalExamUnsupported opaque{ClinicalResourceCodec::snapshotPayload(result.document())};
        if (e.moduleId != kModule || e.schemaName != QLatin1String("dental.periodontal_exam.v1") || e.schemaVersion != 1
            || e.eventKind != QLatin1String("finalized"))
            return opaque;
        // Comes after the schema check, so resources of other schemas may have another scope, and
        // before the tombstone check, so a tombstone of this schema must still be scoped to its
        // patient.
        if (e.scope.type != ClinicalResourceScopeType::patient || !e.patientId || e.scope.id != *e.patientId)
            return PeriodontalExamMalformed{QStringLiteral("periodontal_patient_scope_invalid")};
        if (e.isTombstone())
            return opaque;
        // Has to come before decodeExam, which reads only the keys it knows and would drop the
        // others silently.
        if (anyUnknownField(e.payload))
            return opaque;
        return PeriodontalExamDecoded{decodeExam(e)};
    } catch (const NotRead&) {
        return PeriodontalExamUnsupported{ClinicalResourceCodec::snapshotPayload(result.document())};
    } catch (const FormatError& error) {
        return PeriodontalExamMalformed{error.message().isEmpty() ? QStringLiteral("periodontal_value_invalid") : error.message()};
    } catch (const ArgumentError&) {
        return PeriodontalExamMalformed{QStringLiteral("periodontal_value_invalid")};
    }
}

std::optional<QString> PeriodontalExamCodec::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    // An empty answer means no objection; a result that is malformed already gets no second code
    // from here.
    if (result.isMalformed())
        return std::nullopt;
    QString module;
    std::optional<QString> tenant;
    if (result.isSupported()) {
        module = result.envelope().moduleId;
        tenant = result.envelope().tenantNamespace;
    } else {
        if (const QString* m = result.document().value(QStringLiteral("module_id")).stringPtr())
            module = *m;
        if (const QString* t = result.document().value(QStringLiteral("tenant_namespace")).stringPtr())
            tenant = *t;
    }
    if (module != kModule || !tenant)
        return std::nullopt;
    // The tenant comes from the result itself, so a tenant mismatch cannot arise here. Unsupported
    // results pass, and the detailed code of a malformed one is replaced by a single general code.
    if (std::holds_alternative<PeriodontalExamMalformed>(PeriodontalExamCodec(*tenant).decodeResource(result)))
        return QStringLiteral("periodontal_value_malformed");
    return std::nullopt;
}
