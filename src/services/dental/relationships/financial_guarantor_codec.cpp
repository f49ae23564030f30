/*
 * Turns the JSON payload of a financial guarantor event into a typed value, or answers unsupported
 * or malformed. Unknown keys, then role and status, are tested before the other fields, so a
 * payload with an unknown key is unsupported whatever its other fields hold. The value helpers
 * report a bad field by throwing FormatError with the code passed to them, and the single catch in
 * decode turns that into the malformed answer.
 */
#include "services/dental/relationships/financial_guarantor_codec.h"

#include "runtime/format_error.h"
#include "services/dental/relationships/patient_experience_value_bounds.h"

namespace {

using B = PatientExperienceValueBounds;

QString code(const char* text)
{
    return QString::fromLatin1(text);
}

} // namespace

FinancialGuarantorDecoded FinancialGuarantorCodec::decode(const JsonValue& raw)
{
    if (!raw.isObject())
        return FinancialGuarantorDecoded::malformed(code("financial_payload_invalid"));
    try {
        const JsonObject payload = B::snapshotPayload(raw, code("financial_payload_bounds_invalid"));
        // The order of this list matters: recorded_at and note are looked up below as keys[5] and
        // keys[7], so a key inserted before them would shift those lookups.
        static const QStringList keys{QStringLiteral("fact_id"),    QStringLiteral("patient_id"),
                                      QStringLiteral("party_id"),   QStringLiteral("role"),
                                      QStringLiteral("status"),     QStringLiteral("recorded_at"),
                                      QStringLiteral("actor_id"),   QStringLiteral("note"),
                                      QStringLiteral("starts_at"),  QStringLiteral("ends_at")};
        for (const auto& [key, value] : payload)
            if (!keys.contains(key))
                return FinancialGuarantorDecoded::unsupported();
        const QString role = B::requireReference(payload, "role", "financial_role_invalid");
        // A readable role outside these two is unsupported, while one that requireReference
        // refuses is malformed.
        if (role != u"guarantor" && role != u"payer")
            return FinancialGuarantorDecoded::unsupported();
        const QString status = B::requireReference(payload, "status", "financial_status_invalid");
        if (status != u"active" && status != u"ended" && status != u"revoked")
            return FinancialGuarantorDecoded::unsupported();

        FinancialGuarantor g;
        g.factId = B::requireReference(payload, "fact_id", "financial_fact_id_invalid");
        g.patientId = B::requireReference(payload, "patient_id", "financial_patient_id_invalid");
        g.partyId = B::requireReference(payload, "party_id", "financial_party_id_invalid");
        const JsonValue* recorded = payload.find(keys[5]);
        if (!recorded || !recorded->isString())
            throw FormatError(code("financial_recorded_at_invalid"));
        g.recordedAt = B::parseCanonicalUtc(*recorded->stringPtr(), code("financial_recorded_at_invalid"));
        g.actorId = B::requireReference(payload, "actor_id", "financial_actor_id_invalid");
        // A null note is treated like an absent one and leaves g.note empty.
        if (const JsonValue* note = payload.find(keys[7]); note && !note->isNull())
            g.note = B::requireReference(payload, "note", "financial_note_invalid");
        g.startsAt = B::optionalInstant(payload, "starts_at", "financial_start_at_invalid");
        g.endsAt = B::optionalInstant(payload, "ends_at", "financial_end_at_invalid");

        // These checks start only after every field has been read, so an unreadable ends_at is
        // reported ahead of a fact_id that fails validateIdentifier.
        B::validateIdentifier(g.factId, code("financial_fact_id_invalid"));
        B::validateIdentifier(g.patientId, code("financial_patient_id_invalid"));
        B::validateIdentifier(g.partyId, code("financial_party_id_invalid"));
        B::validateIdentifier(g.actorId, code("financial_actor_id_invalid"));
        B::validateUtc(g.recordedAt, code("financial_recorded_at_invalid"));
        if (g.startsAt)
            B::validateUtc(*g.startsAt, code("financial_start_at_invalid"));
        if (g.endsAt)
            B::validateUtc(*g.endsAt, code("financial_end_at_invalid"));
        // Equal start and end pass, and a period with either end open is not tested.
        if (g.startsAt && g.endsAt && *g.endsAt < *g.startsAt)
            throw FormatError(code("financial_date_range_invalid"));
        return FinancialGuarantorDecoded::accepted(std::move(g));
    } catch (const FormatError& e) {
        // A FormatError without a message still yields a code. Other exception types are not
        // caught here.
        return FinancialGuarantorDecoded::malformed(e.message().isEmpty() ? code("financial_value_invalid") : e.message());
    }
}
