/*
 * Reads a favourite prescription from JSON and writes it back. Reading is strict about the name
 * and lenient about the medicines, and both directions handle a fixed set of fields, so other keys
 * in the input do not survive a round trip.
 */
#include "services/prescriptions/prescription_favourite.h"

#include "runtime/text_utils.h"
#include "utils/value_text.h"

std::optional<PrescriptionFavourite> PrescriptionFavourite::tryFromJson(const JsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const JsonObject& map = value.toObject();
    PrescriptionFavourite out;
    // The name is trimmed because it identifies the favourite, and a blank one rejects the whole
    // entry. The other texts are kept as stored.
    out.name = TextUtils::trim(ValueText::of(map.value(QStringLiteral("name"))));
    if (out.name.isEmpty())
        return std::nullopt;
    out.complaint = ValueText::of(map.value(QStringLiteral("complaint")));
    out.diagnosis = ValueText::of(map.value(QStringLiteral("diagnosis")));
    out.notes = ValueText::of(map.value(QStringLiteral("notes")));
    for (const JsonValue& element : map.value(QStringLiteral("medicines")).toArray()) {
        // A damaged medicine costs only itself; the others are still read.
        if (!element.isObject())
            continue;
        const JsonObject& m = element.toObject();
        // Copying just these four texts keeps a composition or drug id in the input out of the
        // favourite.
        out.medicines.append({ValueText::of(m.value(QStringLiteral("name"))), ValueText::of(m.value(QStringLiteral("dosage"))),
                              ValueText::of(m.value(QStringLiteral("duration"))),
                              ValueText::of(m.value(QStringLiteral("instructions")))});
    }
    return out;
}

QList<JsonObject> PrescriptionFavourite::medicineMaps() const
{
    QList<JsonObject> out;
    for (const Medicine& m : medicines)
        out << JsonObject{{"name", m.name}, {"dosage", m.dosage}, {"duration", m.duration}, {"instructions", m.instructions}};
    return out;
}

JsonObject PrescriptionFavourite::toJson() const
{
    JsonArray list;
    // Going through medicineMaps gives the saved JSON and the stored entries the same shape.
    for (const JsonObject& m : medicineMaps())
        list.append(m);
    return JsonObject{{"name", name}, {"complaint", complaint}, {"diagnosis", diagnosis}, {"notes", notes},
                      {"medicines", std::move(list)}};
}
