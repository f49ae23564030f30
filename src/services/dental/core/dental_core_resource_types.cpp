/*
 * Reads the payloads of the reserved core schemas and turns each into a result object.
 * decodeReaderValue checks schema name, version and event kind, takes a canonical snapshot of the
 * payload and passes it to the reader for its schema. Broken rules raise a FormatError, which is
 * caught there and becomes a malformed result, so the first broken rule decides the code. The
 * readers test part of their rules before the event kind matters, so a payload of an unknown kind
 * can still be malformed instead of unsupported.
 */
#include "services/dental/core/dental_core_resource_types.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/dental/core/dental_core_value_rules.h"
#include "services/dental/dental_image_metadata.h"
#include "services/sync/sync_canonical_json.h"

#include <QHash>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

QString k(const char* name)
{
    return QString::fromLatin1(name);
}

// Built once, on first use. Its keys are the reserved schemas, so adding one here makes isReserved
// accept it; without a branch of its own in decodeReaderValue it would fall to the image reader,
// which takes whatever the other branches leave.
const QHash<QString, QSet<QString>>& kindsBySchema()
{
    static const QHash<QString, QSet<QString>> table = [] {
        const auto set = [](std::initializer_list<const char*> names) {
            QSet<QString> out;
            for (const char* n : names)
                out.insert(QString::fromLatin1(n));
            return out;
        };
        return QHash<QString, QSet<QString>>{
            {k("dental.finding_event.v1"), set({"added", "corrected", "resolved", "entered_in_error"})},
            {k("dental.plan_event.v1"),
             set({"plan_created", "title_changed", "phase_added", "phase_reordered", "item_added", "item_updated",
                  "item_reordered", "decision_recorded", "appointment_linked", "consent_linked", "procedure_linked",
                  "bill_linked", "item_entered_in_error"})},
            {k("dental.procedure_event.v1"), set({"completed", "entered_in_error"})},
            {k("dental.plan_snapshot.v1"), set({"generated"})},
            {k("dental.image_metadata.v1"), set({"filed", "corrected", "entered_in_error"})},
        };
    }();
    return table;
}

// The payload rules, each raising a FormatError with its code. "Present" means a member that is
// there and not null.
class Fields {
public:
    explicit Fields(const JsonObject& payload) : _p(payload) {}

    bool has(const char* name) const
    {
        const JsonValue* v = _p.find(k(name));
        return v && !v->isNull();
    }
    const JsonValue& at(const char* name) const { return _p.value(k(name)); }

    // Two codes tell the cases apart: a value that is not a string, or is empty, is an invalid
    // field, while " a1" with its leading blank is an invalid identifier.
    QString identifier(const char* name) const
    {
        const JsonValue& v = at(name);
        if (!v.isString() || v.toString().isEmpty())
            refuse("dental_core_field_invalid");
        if (!DentalCoreValueRules::isIdentifier(v.toString()))
            refuse("dental_core_identifier_invalid");
        return v.toString();
    }
    QString text(const char* name) const
    {
        const JsonValue& v = at(name);
        if (!v.isString() || v.toString().isEmpty())
            refuse("dental_core_field_invalid");
        return v.toString();
    }
    // An empty array passes. An empty entry is reported as an invalid identifier, unlike an empty
    // single identifier, which is an invalid field.
    void identifierList(const char* name) const
    {
        const JsonValue& v = at(name);
        if (!v.isArray())
            refuse("dental_core_identifier_list_invalid");
        for (const JsonValue& e : v.toArray()) {
            if (!e.isString())
                refuse("dental_core_identifier_list_invalid");
            if (!DentalCoreValueRules::isIdentifier(e.toString()))
                refuse("dental_core_identifier_invalid");
        }
    }
    // text runs first, so a missing or empty time is reported as an invalid field and only a
    // wrongly written one as an invalid timestamp.
    void timestamp(const char* name) const
    {
        if (!DentalCoreValueRules::isCanonicalTimestamp(text(name)))
            refuse("dental_core_timestamp_invalid");
    }
    QString mediaReference(const char* name) const
    {
        const QString t = text(name);
        if (!DentalCoreValueRules::isRelativeMediaReference(t))
            refuse("dental_core_media_reference_invalid");
        return t;
    }
    QString token(const char* name) const
    {
        const QString t = text(name);
        if (!DentalCoreValueRules::isWireName(t))
            refuse("dental_core_token_invalid");
        return t;
    }
    // The caller names the code because the same lower bound is reported differently by field: a
    // plan_version of 0 and a pdf_byte_size of 0 give different codes.
    void positiveInteger(const char* name, const char* code) const
    {
        const JsonValue& v = at(name);
        if (!v.isInteger() || v.toInteger() < 1)
            refuse(code);
    }

    // Runs a check only on a present member, which makes the field optional but not free in form.
    // A title of null passes here and fails only where the event kind requires a title.
    template <typename Check>
    void ifPresent(const char* name, Check check) const
    {
        if (has(name))
            check(name);
    }

private:
    // Held by reference, so the payload must outlive this object; the readers use it only within
    // the call that owns the payload.
    const JsonObject& _p;
};

// Answers whether the payload was read in full (false: the kind is not one this reader knows).
bool readPlanEvent(const Fields& f, const QString& kind, bool known)
{
    // The first pass tests the form of whatever is present, whatever the kind. A plan_created
    // event with a malformed phase_id is therefore refused, although that kind does not need a
    // phase.
    for (const char* id : {"plan_id", "phase_id", "item_id", "linked_resource_id", "references_event_id"})
        f.ifPresent(id, [&f](const char* n) { f.identifier(n); });
    f.ifPresent("title", [&f](const char* n) { f.text(n); });
    for (const char* list : {"phase_ids", "item_ids"})
        f.ifPresent(list, [&f](const char* n) { f.identifierList(n); });
    f.ifPresent("decision", [&f](const char* n) { f.token(n); });
    // Required before the kind matters: a plan event of an unknown kind that names no plan is
    // malformed, not unsupported.
    f.identifier("plan_id");
    if (!known)
        return false;
    // The second pass makes the members of each kind mandatory. The same checks run again, and
    // this time an absent member fails.
    if (kind == u"plan_created" || kind == u"title_changed") {
        f.text("title");
    } else if (kind == u"phase_added") {
        f.identifier("phase_id");
    } else if (kind == u"phase_reordered") {
        f.identifierList("phase_ids");
    } else if (kind == u"item_added" || kind == u"item_updated") {
        f.identifier("item_id");
    } else if (kind == u"item_reordered") {
        f.identifierList("item_ids");
    } else if (kind == u"decision_recorded") {
        f.identifier("item_id");
        // Only decision_recorded is held to this list. On other kinds a decision needs just the
        // form of a wire name, so "maybe" passes on title_changed and is refused here.
        static const QSet<QString> decisions{k("proposed"), k("accepted"), k("declined"), k("deferred"),
                                             k("needs_discussion")};
        if (!decisions.contains(f.token("decision")))
            refuse("dental_core_plan_decision_invalid");
    } else if (kind == u"appointment_linked" || kind == u"consent_linked" || kind == u"procedure_linked"
               || kind == u"bill_linked") {
        f.identifier("item_id");
        f.identifier("linked_resource_id");
    } else if (kind == u"item_entered_in_error") {
        f.identifier("item_id");
        f.identifier("references_event_id");
    }
    // Each plan kind in the table has a branch above. A kind added to the table alone would reach
    // this line and count as read in full with no rule of its own.
    return true;
}

bool readProcedureEvent(const Fields& f, const QString& kind, bool known)
{
    for (const char* id : {"procedure_id", "clinician_id", "references_event_id"})
        f.ifPresent(id, [&f](const char* n) { f.identifier(n); });
    f.ifPresent("performed_at", [&f](const char* n) { f.timestamp(n); });
    // Shared by two calls: one for a tooth given with any kind, one for completed, where the test
    // runs whether or not the member is there.
    const auto tooth = [&f] {
        if (!DentalToothId::tryParse(f.at("tooth_fdi")))
            refuse("dental_core_procedure_tooth_invalid");
    };
    if (f.has("tooth_fdi"))
        tooth();
    f.identifier("procedure_id");
    if (!known)
        return false;
    // The else branch stands for entered_in_error, the only other known kind; a third one added to
    // the table would fall under its rule.
    if (kind == u"completed") {
        f.identifier("clinician_id");
        f.timestamp("performed_at");
        tooth();
    } else {
        f.identifier("references_event_id");
    }
    return true;
}

bool readPlanSnapshot(const Fields& f, bool known)
{
    // Unlike in the event readers, all rules here apply whatever the kind. known only decides at
    // the end whether the value is opaque or unsupported.
    f.identifier("plan_id");
    f.identifier("plan_root_hash");
    f.identifierList("included_item_ids");
    for (const char* id : {"plan_root_resource_id", "projection_sha256", "generated_by_actor_id", "pdf_sha256"})
        f.ifPresent(id, [&f](const char* n) { f.identifier(n); });
    for (const char* text : {"clinic_name", "doctor_name", "patient_name", "patient_number", "plan_title"})
        f.ifPresent(text, [&f](const char* n) { f.text(n); });
    f.ifPresent("included_resource_ids", [&f](const char* n) { f.identifierList(n); });
    f.ifPresent("generated_at", [&f](const char* n) { f.timestamp(n); });
    f.ifPresent("plan_version",
                [&f](const char* n) { f.positiveInteger(n, "dental_core_plan_snapshot_version_invalid"); });
    // The three PDF members come together or not at all: a snapshot with only pdf_sha256 enters
    // this block and is refused by the next test.
    if (f.has("pdf_media_relative_reference") || f.has("pdf_sha256") || f.has("pdf_byte_size")) {
        if (!f.has("pdf_media_relative_reference") || !f.has("pdf_sha256") || !f.has("pdf_byte_size"))
            refuse("dental_core_plan_snapshot_pdf_invalid");
        // The reference rule runs first and raises its own code. The ending is compared in lower
        // case, so "plans/A.PDF" passes.
        if (!f.mediaReference("pdf_media_relative_reference").toLower().endsWith(u".pdf"))
            refuse("dental_core_plan_snapshot_pdf_invalid");
        // Stricter than the identifier test already passed above: "abc" is a valid identifier but
        // not 64 lower-case hexadecimal digits.
        if (!DentalCoreValueRules::isContentHash(f.at("pdf_sha256").toString()))
            refuse("dental_core_plan_snapshot_pdf_invalid");
        f.positiveInteger("pdf_byte_size", "dental_core_plan_snapshot_pdf_invalid");
    }
    return known;
}

// The rules of a stored image record that reading its metadata leaves to the reader: the exact
// key set, stored teeth unique, valid and in canonical order, canonical capture times and
// untrimmed texts refused.
void readImageMetadata(const JsonObject& payload)
{
    // The metadata object is built only for the checks made on the way and then dropped. A
    // FormatError passes on with its own code; other standard exceptions would escape
    // decodeReaderValue's handlers, so they are given a general code here.
    try {
        (void)DentalImageMetadata::fromPayload(payload);
    } catch (const FormatError&) {
        throw;
    } catch (const std::exception&) {
        refuse("dental_core_value_invalid");
    }
    const Fields f(payload);
    if (f.has("teeth")) {
        // Starts below index 0 so that the first tooth is not held back by the order test.
        int previous = -1;
        QSet<int> seen;
        for (const JsonValue& t : f.at("teeth").toArray()) {
            const std::optional<DentalToothId> tooth = DentalToothId::tryParse(t);
            // seen catches a repeated tooth, which the order test alone would let through because
            // its index equals previous. With canonical indexes 3, 5, 4 the third tooth is
            // refused, as 4 is less than 5.
            if (!tooth || seen.contains(tooth->toothFdi()) || tooth->canonicalIndex() < previous)
                refuse("dental_core_image_tooth_invalid");
            seen.insert(tooth->toothFdi());
            previous = tooth->canonicalIndex();
        }
    }
    if (f.has("captured_at")
        && !(f.at("captured_at").isString() && DentalCoreValueRules::isCanonicalTimestamp(f.at("captured_at").toString())))
        refuse("dental_core_image_captured_at_invalid");
    const auto trimmed = [&f](const char* name, qsizetype max, const char* code) {
        if (!f.has(name))
            return;
        // Lengths count UTF-16 units, so a character outside the basic plane counts as two.
        // Comparing sizes is enough to find outer blanks: " ab" has 3 units and its trimmed form
        // 2.
        const QString t = f.at(name).toString();
        if (t.size() > max || t.trimmed().size() != t.size())
            refuse(code);
    };
    trimmed("media_relative_reference", 512, "dental_core_image_mediaRelativeReference_invalid");
    trimmed("source_view", 64, "dental_core_image_source_view_invalid");
    trimmed("display_name", 128, "dental_core_image_name_invalid");
    // The note is held to a length only; unlike the texts above, blanks around it are not refused
    // at this step.
    if (f.has("note") && f.at("note").toString().size() > 512)
        refuse("dental_core_image_note_invalid");
}

bool readImage(const JsonObject& payload, const QString& kind, bool known)
{
    static const QSet<QString> keys{k("media_relative_reference"), k("mime_type"),   k("byte_size"),
                                    k("width"),                    k("height"),      k("sha256"),
                                    k("source_view"),              k("acquisition_source"), k("captured_at"),
                                    k("teeth"),                    k("note"),        k("display_name"),
                                    k("references_event_id")};
    // Extra members are refused only for kinds this reader knows. An unknown kind may bring
    // members of its own and must still be able to come back as unsupported.
    if (known)
        for (const QString& key : payload.keys())
            if (!keys.contains(key))
                refuse("dental_core_image_field_invalid");
    const Fields f(payload);
    f.ifPresent("media_relative_reference", [&f](const char* n) { f.mediaReference(n); });
    f.ifPresent("mime_type", [&f](const char* n) { f.text(n); });
    if (f.has("acquisition_source")) {
        static const QSet<QString> sources{k("camera"), k("gallery"), k("file")};
        if (!sources.contains(f.text("acquisition_source")))
            refuse("dental_core_image_acquisition_source_invalid");
    }
    for (const char* id : {"sha256", "references_event_id"})
        f.ifPresent(id, [&f](const char* n) { f.identifier(n); });
    for (const char* n : {"byte_size", "width", "height"})
        f.ifPresent(n, [&f](const char* name) { f.positiveInteger(name, "dental_core_image_dimension_invalid"); });

    // From here on the members are mandatory whatever the kind, so an image record of an unknown
    // kind without a width is malformed, not unsupported.
    f.mediaReference("media_relative_reference");
    const JsonValue& mime = f.at("mime_type");
    // Whole JSON values are compared, so a missing or non-string type gets the same code as an
    // unlisted one.
    if (mime != JsonValue(k("image/jpeg")) && mime != JsonValue(k("image/png")))
        refuse("dental_core_image_mime_invalid");
    for (const char* n : {"byte_size", "width", "height"})
        f.positiveInteger(n, "dental_core_image_dimension_invalid");
    f.identifier("sha256");
    if (!known)
        return false;
    readImageMetadata(payload);
    // A filed record may carry a reference but needs none; the other two known kinds, corrected
    // and entered_in_error, must name one.
    if (kind != u"filed")
        f.identifier("references_event_id");
    return true;
}

DentalCoreValueDecodeResult readFinding(const QString& kind, const JsonObject& payload, const QString& schema,
                                        std::int64_t version)
{
    // A finding repeats its event kind inside the payload, and the two must agree: an outer
    // "added" with an inner "corrected" is malformed. This comes before decoding, so the mismatch
    // is reported ahead of other faults in the payload.
    const JsonValue& own = payload.value(k("event_kind"));
    if (!own.isString() || own.toString() != kind)
        return DentalCoreValueDecodeResult::malformed(k("dental_core_finding_event_kind_mismatch"));
    const DentalFindingEvent::DecodeResult r = DentalFindingEvent::decode(JsonValue(payload));
    if (const auto* decoded = std::get_if<DentalFindingEvent::Decoded>(&r))
        return DentalCoreValueDecodeResult::finding(decoded->event);
    if (const auto* malformed = std::get_if<DentalFindingEvent::Malformed>(&r))
        return DentalCoreValueDecodeResult::malformed(malformed->code);
    // Neither decoded nor malformed leaves the unsupported case. The payload is kept whole, so
    // nothing the reader did not understand is lost.
    return DentalCoreValueDecodeResult::unsupported(schema, version, kind, payload);
}

QString canonicalValueOf(const QString& schema, std::int64_t version, const QString& kind, const JsonObject& payload)
{
    // This text is what operator== compares for opaque and unsupported values, so schema, version
    // and kind must be in it beside the payload.
    const JsonObject value{{"event_kind", kind}, {"payload", payload}, {"schema_name", schema},
                           {"schema_version", version}};
    return QString::fromUtf8(SyncCanonicalJson::encodeUtf8(JsonValue(value)));
}

} // namespace

DentalCoreValueDecodeResult DentalCoreValueDecodeResult::opaque(QString schemaName, std::int64_t version,
                                                                QString eventKind, JsonObject payload)
{
    DentalCoreValueDecodeResult r;
    r._kind = Kind::opaquePreserved;
    // Must come before the moves below, which leave the arguments without dependable contents.
    r._canonical = canonicalValueOf(schemaName, version, eventKind, payload);
    r._schemaName = std::move(schemaName);
    r._version = version;
    r._eventKind = std::move(eventKind);
    r._payload = std::move(payload);
    return r;
}

DentalCoreValueDecodeResult DentalCoreValueDecodeResult::finding(DentalFindingEvent event)
{
    // Only the payload and the event are filled. Schema name, version, event kind and canonical
    // text keep their defaults on a decoded finding.
    DentalCoreValueDecodeResult r;
    r._kind = Kind::findingDecoded;
    // The JSON is taken before the event is moved from.
    r._payload = event.toJson();
    r._finding = std::move(event);
    return r;
}

DentalCoreValueDecodeResult DentalCoreValueDecodeResult::unsupported(QString schemaName, std::int64_t version,
                                                                     QString eventKind, JsonObject payload)
{
    // Filled exactly like an opaque value, canonical text included; only the kind set afterwards
    // tells the two apart.
    DentalCoreValueDecodeResult r = opaque(std::move(schemaName), version, std::move(eventKind), std::move(payload));
    r._kind = Kind::unsupported;
    return r;
}

DentalCoreValueDecodeResult DentalCoreValueDecodeResult::malformed(QString code)
{
    DentalCoreValueDecodeResult r;
    r._kind = Kind::malformed;
    r._code = std::move(code);
    return r;
}

QString DentalCoreValueDecodeResult::toString() const
{
    switch (_kind) {
    case Kind::malformed: return QStringLiteral("DentalCoreValueMalformed(") + _code + u')';
    case Kind::findingDecoded: return QStringLiteral("DentalCoreFindingValueDecoded(") + _finding->canonicalJson() + u')';
    case Kind::opaquePreserved: return QStringLiteral("DentalCoreOpaqueValuePreserved(") + _canonical + u')';
    case Kind::unsupported: return QStringLiteral("DentalCoreValueUnsupported(") + _canonical + u')';
    }
    return {};
}

bool DentalCoreValueDecodeResult::operator==(const DentalCoreValueDecodeResult& other) const
{
    // Once the kinds agree, only what that kind fills is compared. Dereferencing the finding below
    // relies on finding() being the one factory that sets findingDecoded, and it stores the event
    // as well. An opaque and an unsupported value with the same text are unequal.
    if (_kind != other._kind)
        return false;
    switch (_kind) {
    case Kind::malformed: return _code == other._code;
    case Kind::findingDecoded: return *_finding == *other._finding;
    default: return _canonical == other._canonical;
    }
}

const QString& DentalCoreResourceTypes::moduleId()
{
    static const QString id = QStringLiteral("dental.core");
    return id;
}

bool DentalCoreResourceTypes::isReserved(const QString& schemaName)
{
    return kindsBySchema().contains(schemaName);
}

QSet<QString> DentalCoreResourceTypes::eventKindsFor(const QString& schemaName)
{
    // A schema that is not in the table gives an empty set, so no kind counts as known for it.
    return kindsBySchema().value(schemaName);
}

DentalCoreValueDecodeResult DentalCoreResourceTypes::decodeReaderValue(const JsonValue& eventKindValue,
                                                                       const JsonValue& payloadValue,
                                                                       const QString& schema, std::int64_t version)
{
    using R = DentalCoreValueDecodeResult;
    if (!DentalCoreValueRules::isWireName(schema))
        return R::malformed(k("dental_core_schema_name_invalid"));
    // Zero and negative versions are malformed, while version 2 of a core schema is well formed
    // and comes back as unsupported.
    if (version < 1 || version > DentalCoreCanonicalValue::MaxSafeInteger)
        return R::malformed(k("dental_core_schema_version_invalid"));
    if (!eventKindValue.isString() || !DentalCoreValueRules::isWireName(eventKindValue.toString()))
        return R::malformed(k("dental_core_event_kind_invalid"));
    const QString kind = eventKindValue.toString();
    try {
        // Inside the try because taking the snapshot can itself refuse the payload. It comes
        // before the schema test so that unsupported values hold a canonical snapshot too.
        const JsonObject payload = DentalCoreCanonicalValue::snapshotMap(payloadValue);
        // For a foreign schema or a later version no payload rule is run, since the rules below
        // describe version 1 of the core schemas only.
        if (!isReserved(schema) || version != 1)
            return R::unsupported(schema, version, kind, payload);
        const bool known = eventKindsFor(schema).contains(kind);
        const Fields f(payload);
        bool read = false;
        // Returns directly because a finding yields a decoded event or its own code, which the yes
        // or no of the other readers could not carry.
        if (schema == u"dental.finding_event.v1")
            return readFinding(kind, payload, schema, version);
        if (schema == u"dental.plan_event.v1")
            read = readPlanEvent(f, kind, known);
        else if (schema == u"dental.procedure_event.v1")
            read = readProcedureEvent(f, kind, known);
        else if (schema == u"dental.plan_snapshot.v1")
            read = readPlanSnapshot(f, known);
        else
            read = readImage(payload, kind, known);
        return read ? R::opaque(schema, version, kind, payload) : R::unsupported(schema, version, kind, payload);
    } catch (const FormatError& e) {
        // An empty message is replaced so that a malformed result from here still has a code to
        // report.
        return R::malformed(e.message().isEmpty() ? k("dental_core_value_invalid") : e.message());
    } catch (const ArgumentError&) {
        return R::malformed(k("dental_core_value_invalid"));
    }
}
