/*
 * Turns an endodontic event's JSON into a typed payload, or into a rejection carrying one code.
 * The shared skeleton reads the identifier, visit type, time and payload object first; the visit's
 * own fields follow, and the first fault found ends the read. Faults leave either as a direct
 * return or as a FormatError whose message is the code, so callers see one kind of result. The
 * payload is filled in a local and handed over only after the last check.
 */
#include "services/dental/specialty/endodontic_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"

namespace {

using ET = EndodonticVisitType;

EndodonticPayloadResult endodonticRejected(const char* code)
{
    return EndodonticPayloadResult::rejected(QString::fromLatin1(code));
}

} // namespace

EndodonticPayloadResult EndodonticCodec::decode(const JsonValue& value)
{
    // Built once, on the first call. It gives the skeleton the prefix, the keys of this payload,
    // which keys hold the identifier and the kind, and the tokens to match the kind against. A new
    // payload field needs its key here as well as a read below.
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("endodontic"),
        {QStringLiteral("treatment_id"), QStringLiteral("type"), QStringLiteral("occurred_at"), QStringLiteral("tooth"),
         QStringLiteral("diagnosis"), QStringLiteral("pulp_test"), QStringLiteral("irrigant"),
         QStringLiteral("medicament"), QStringLiteral("sealer"), QStringLiteral("restoration"), QStringLiteral("note"),
         QStringLiteral("finalized"), QStringLiteral("audited_reason"), QStringLiteral("canals"),
         QStringLiteral("links")},
        QStringLiteral("treatment_id"), QStringLiteral("type"), SpecialtyTokens<EndodonticVisitType>::list(),
        QStringLiteral("endodontic_type_invalid"), {}};
    // The accepted canal names, compared as whole tokens, so "MB" and "MB2" are two different
    // canals.
    static const QStringList canalIds{QStringLiteral("MB"), QStringLiteral("MB2"), QStringLiteral("DB"),
                                      QStringLiteral("P"),  QStringLiteral("ML"),  QStringLiteral("DL"),
                                      QStringLiteral("B"),  QStringLiteral("L"),   QStringLiteral("D"),
                                      QStringLiteral("M"),  QStringLiteral("single")};
    // The keys a canal object may hold; the loop below refuses a canal with any other key.
    static const QStringList canalKeys{QStringLiteral("canal_id"), QStringLiteral("working_length_tenths_mm"),
                                       QStringLiteral("reference_cusp"), QStringLiteral("apex_locator_reading"),
                                       QStringLiteral("master_apical_file"), QStringLiteral("obturation_technique")};
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(shape, value);
    if (head.code)
        return EndodonticPayloadResult::rejected(*head.code);
    // Taken only after head.code is ruled out. The given lambda and the text reads all work on
    // this object.
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("endodontic_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };
    const auto given = [&](const char* k) { return SpecialtyValue::givenValue(p, key(k)); };

    EndodonticEventPayload out;
    out.treatmentId = head.identifier;
    // The kind is cast straight to the enum, so the token list must keep the enumerators' order:
    // "working_length" and workingLength both stand third. Reordering one without the other would
    // mislabel visits without any error.
    out.type = ET(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        // The optional is set only when the key is given, so an explicit false remains distinct
        // from no statement at all.
        if (const JsonValue* v = given("finalized")) {
            if (!v->isBool())
                return endodonticRejected("endodontic_finalized_invalid");
            out.finalized = v->toBool();
        }
        if (const JsonValue* v = given("tooth")) {
            // The tooth check comes before toInteger, so the value is converted only once it is
            // known to be an FDI tooth number.
            if (!SpecialtyValue::isFdiTooth(*v))
                return endodonticRejected("endodontic_tooth_invalid");
            out.tooth = int(v->toInteger());
        }
        // Only a diagnosis must name its tooth. An obturation visit without one is accepted and
        // leaves tooth unset.
        if (out.type == ET::diagnosis && !out.tooth)
            return endodonticRejected("endodontic_tooth_required");
        if (const JsonValue* v = given("canals")) {
            const JsonArray* list = v->arrayPtr();
            // Eight canals pass and nine are refused, as is a value that is not an array. An empty
            // array passes and gives a set but empty list, unlike a missing key, which leaves
            // canals unset.
            if (!list || list->size() > MaxCanals)
                return endodonticRejected("endodontic_canals_invalid");
            // Gathered apart from the payload and moved in after the loop, so one bad canal
            // rejects the whole event rather than being skipped.
            QList<EndodonticCanalRecord> canals;
            QStringList seen;
            for (const JsonValue& element : *list) {
                const JsonObject* c = element.objectPtr();
                if (!c)
                    return endodonticRejected("endodontic_canals_invalid");
                // Unknown keys are looked for before any value is read, so a misspelt key is
                // reported as such instead of being dropped.
                for (const auto& member : *c)
                    if (!canalKeys.contains(member.first))
                        return endodonticRejected("endodontic_canal_field_unknown");
                const JsonValue& id = c->value(QStringLiteral("canal_id"));
                if (!SpecialtyValue::tokenIndex(canalIds, id))
                    return endodonticRejected("endodontic_canal_invalid");
                // Each canal may appear once per event: MB, MB2, DB passes, while MB, DB, MB is
                // refused at the third element.
                if (seen.contains(id.toString()))
                    return endodonticRejected("endodontic_canal_duplicated");
                seen << id.toString();
                EndodonticCanalRecord canal;
                canal.canalId = id.toString();
                if (const JsonValue* length = SpecialtyValue::givenValue(*c, key("working_length_tenths_mm"))) {
                    // Whole tenths of a millimetre, so 215 means 21.5 mm and the bounds stand for
                    // 6.0 and 35.0 mm. A length of 21 meant as millimetres falls below the lower
                    // bound and is refused. The bounds also make the narrowing to int lossless.
                    const std::optional<std::int64_t> tenths = SpecialtyValue::integerIn(*length, 60, 350);
                    if (!tenths)
                        return endodonticRejected("endodontic_working_length_invalid");
                    canal.workingLengthTenthsMm = int(*tenths);
                }
                // The canal texts share textCode with the visit's own texts, so the code does not
                // tell which field was at fault.
                canal.referenceCusp = SpecialtyValue::text(*c, key("reference_cusp"), textCode);
                canal.apexLocatorReading = SpecialtyValue::text(*c, key("apex_locator_reading"), textCode);
                canal.masterApicalFile = SpecialtyValue::text(*c, key("master_apical_file"), textCode);
                canal.obturationTechnique = SpecialtyValue::text(*c, key("obturation_technique"), textCode);
                canals << std::move(canal);
            }
            out.canals = std::move(canals);
        }
        // Links report a fault by returning a code rather than by throwing, and that code is
        // passed on unchanged.
        if (std::optional<QString> code = SpecialtyEventSkeleton::readLinks(p, out.links))
            return EndodonticPayloadResult::rejected(*code);
        out.diagnosis = SpecialtyValue::text(p, key("diagnosis"), textCode);
        out.pulpTest = SpecialtyValue::text(p, key("pulp_test"), textCode);
        out.irrigant = SpecialtyValue::text(p, key("irrigant"), textCode);
        out.medicament = SpecialtyValue::text(p, key("medicament"), textCode);
        out.sealer = SpecialtyValue::text(p, key("sealer"), textCode);
        out.restoration = SpecialtyValue::text(p, key("restoration"), textCode);
        out.note = SpecialtyValue::text(p, key("note"), textCode);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
    } catch (const FormatError& e) {
        // The message is used as the rejection code itself, so whatever throws FormatError inside
        // the try must give it a code, not a sentence.
        return EndodonticPayloadResult::rejected(e.message());
    }
    return EndodonticPayloadResult::acceptedWith(std::move(out));
}
