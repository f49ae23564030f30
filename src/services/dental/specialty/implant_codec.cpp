/*
 * Turns an implant event's JSON into a typed payload, or into a rejection carrying one code. The
 * shared skeleton reads the common head, then the event type decides which fields may or must be
 * present before the remaining values are read. The two number helpers throw their code as a
 * FormatError, and decode catches it and returns it like the directly returned ones. The first
 * fault found is the one reported.
 */
#include "services/dental/specialty/implant_codec.h"

#include "runtime/format_error.h"
#include "services/dental/specialty/specialty_event_skeleton.h"
#include "utils/clinic_date_utils.h"

namespace {

using IT = ImplantEventType;

ImplantPayloadResult implantRejected(const char* code)
{
    return ImplantPayloadResult::rejected(QString::fromLatin1(code));
}

// A bounded integer of a given value; FormatError(code) outside the bounds.
std::optional<int> implantInteger(const JsonValue* value, std::int64_t min, std::int64_t max, const char* code)
{
    // A missing value is not an error here; only a value that is present can be out of bounds. A
    // field that is required needs its own check in decode.
    if (!value)
        return std::nullopt;
    const std::optional<std::int64_t> n = SpecialtyValue::integerIn(*value, min, max);
    if (!n)
        throw FormatError(QString::fromLatin1(code));
    // The narrowing loses nothing for the bounds decode passes, the largest of which is 100.
    return int(*n);
}

// A number (an integer read as the equal real) within [min, max]; FormatError otherwise.
std::optional<double> implantDimension(const JsonValue* value, double min, double max)
{
    if (!value)
        return std::nullopt;
    // Both ends are accepted: with 1.8 and 8.0 as bounds, a diameter of 8 or 8.0 passes and 8.1
    // throws. The type test comes first, so toReal is reached only for numbers. Diameter and
    // length share the one code.
    if (!value->isNumber() || value->toReal() < min || value->toReal() > max)
        throw FormatError(QStringLiteral("implant_dimension_invalid"));
    return value->toReal();
}

} // namespace

ImplantPayloadResult ImplantCodec::decode(const JsonValue& value)
{
    static const SpecialtyEventSkeleton::Shape shape{
        QStringLiteral("implant"),
        {QStringLiteral("implant_id"), QStringLiteral("type"), QStringLiteral("occurred_at"), QStringLiteral("tooth"),
         QStringLiteral("system"), QStringLiteral("reference"), QStringLiteral("diameter_mm"),
         QStringLiteral("length_mm"), QStringLiteral("lot"), QStringLiteral("udi"), QStringLiteral("expiry_date"),
         QStringLiteral("torque_ncm"), QStringLiteral("isq"), QStringLiteral("component"),
         QStringLiteral("component_lot"), QStringLiteral("note"), QStringLiteral("maintenance_interval_months"),
         QStringLiteral("provider"), QStringLiteral("audited_reason"), QStringLiteral("links")},
        QStringLiteral("implant_id"), QStringLiteral("type"), SpecialtyTokens<ImplantEventType>::list(),
        QStringLiteral("implant_type_invalid"), {}};
    // The keys that belong to a placement only. A new identity field must be added here too, or
    // the other event types would accept it.
    static const QStringList identityKeys{
        QStringLiteral("tooth"),     QStringLiteral("system"), QStringLiteral("reference"),   QStringLiteral("diameter_mm"),
        QStringLiteral("length_mm"), QStringLiteral("lot"),    QStringLiteral("udi"),         QStringLiteral("expiry_date"),
        QStringLiteral("torque_ncm"), QStringLiteral("isq"),   QStringLiteral("provider")};
    const SpecialtyEventSkeleton::Head head = SpecialtyEventSkeleton::read(shape, value);
    if (head.code)
        return ImplantPayloadResult::rejected(*head.code);
    const JsonObject& p = *head.payload;
    const QString textCode = QStringLiteral("implant_text_invalid");
    const auto key = [](const char* k) { return QString::fromLatin1(k); };
    const auto given = [&](const char* k) { return SpecialtyValue::givenValue(p, key(k)); };

    ImplantEventPayload out;
    out.implantId = head.identifier;
    // Relies on the token list and the enumerators having the same order: "component_placed" and
    // componentPlaced both stand second.
    out.type = IT(head.kind);
    out.occurredAt = head.occurredAt;
    try {
        // Runs before the fields are read, so a maintenance event with a tooth is refused as
        // misplaced whether or not the tooth number is valid. The identity reads further down need
        // no type check of their own because of this.
        if (out.type != IT::placement)
            for (const QString& identity : identityKeys)
                if (SpecialtyValue::given(p, identity))
                    return implantRejected("implant_identity_misplaced");
        if (const JsonValue* v = given("tooth")) {
            if (!SpecialtyValue::isFdiTooth(*v))
                return implantRejected("implant_tooth_invalid");
            out.tooth = int(v->toInteger());
        }
        // Of the identity fields, only the tooth is compulsory on a placement; system, lot,
        // dimensions and the rest may be left out.
        if (out.type == IT::placement && !out.tooth)
            return implantRejected("implant_tooth_required");
        if (const JsonValue* v = given("expiry_date")) {
            // The date is kept as the string it came in, so its form is checked here and not by a
            // later conversion.
            if (!ClinicDateUtils::isStorageDate(*v))
                return implantRejected("implant_expiry_invalid");
            out.expiryDate = v->toString();
        }
        // Read ahead of the other texts because the next check depends on it.
        out.component = SpecialtyValue::text(p, key("component"), textCode);
        // Placing or removing a component must say which one. Other event types may carry a
        // component but need not.
        if ((out.type == IT::componentPlaced || out.type == IT::componentRemoved) && !out.component)
            return implantRejected("implant_component_required");
        // Accepted with every event type, not just maintenance, since it is not among the identity
        // keys.
        out.maintenanceIntervalMonths =
            implantInteger(given("maintenance_interval_months"), 1, 24, "implant_maintenance_interval_invalid");
        if (std::optional<QString> code = SpecialtyEventSkeleton::readLinks(p, out.links))
            return ImplantPayloadResult::rejected(*code);
        out.system = SpecialtyValue::text(p, key("system"), textCode);
        out.reference = SpecialtyValue::text(p, key("reference"), textCode);
        out.diameterMm = implantDimension(given("diameter_mm"), 1.8, 8.0);
        out.lengthMm = implantDimension(given("length_mm"), 4.0, 20.0);
        out.lot = SpecialtyValue::text(p, key("lot"), textCode);
        out.udi = SpecialtyValue::text(p, key("udi"), textCode);
        // Zero is allowed for torque but not for isq, whose lower bound is 1.
        out.torqueNcm = implantInteger(given("torque_ncm"), 0, 100, "implant_torque_invalid");
        out.isq = implantInteger(given("isq"), 1, 100, "implant_isq_invalid");
        out.componentLot = SpecialtyValue::text(p, key("component_lot"), textCode);
        out.note = SpecialtyValue::text(p, key("note"), textCode);
        out.provider = SpecialtyValue::text(p, key("provider"), textCode);
        out.auditedReason = SpecialtyValue::text(p, key("audited_reason"), textCode);
    } catch (const FormatError& e) {
        // The message already is the code, either one the helpers were given or textCode from a
        // text read, so it is returned unchanged.
        return ImplantPayloadResult::rejected(e.message());
    }
    return ImplantPayloadResult::acceptedWith(std::move(out));
}
