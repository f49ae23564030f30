/*
 * Converts an order to and from its JSON text and works out its age. Encoding and decoding both
 * pass through the JSON object form, so the member names in toJson and tryFromJson must stay in
 * step.
 */
#include "services/labs/lab_order.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

namespace {

// Gives none for null, unreadable or invalid text. The caller decides what that means: without
// ordered on the whole order is rejected, without cancelled on it is simply not cancelled.
std::optional<Instant> momentOf(const JsonValue& value)
{
    if (value.isNull())
        return std::nullopt;
    const auto parsed = ClinicDateUtils::parseIso8601(ValueText::of(value));
    if (!parsed || !parsed->isValid())
        return std::nullopt;
    return parsed->instant();
}

}  // namespace

qint64 LabOrder::daysOutstanding(Instant now) const
{
    // Microseconds in a day, 86,400 seconds times 1,000,000. An order placed 47 hours ago gives 1,
    // and one dated 12 hours ahead gives 0, not -1.
    constexpr std::int64_t kDay = 86'400'000'000;
    return (now.micros() - orderedOn.micros()) / kDay;  // C++ division truncates toward zero
}

JsonObject LabOrder::toJson() const
{
    JsonObject out;
    out.insert(QStringLiteral("id"), id);
    out.insert(QStringLiteral("patient_id"), patientId);
    out.insert(QStringLiteral("analyte"), analyte);
    out.insert(QStringLiteral("ordered_on"), orderedOn.toIsoString());
    out.insert(QStringLiteral("encounter_id"), encounterId);
    out.insert(QStringLiteral("result_id"), resultId);
    // The key is written even when there is no moment, so the document keeps the same members in
    // every state.
    out.insert(QStringLiteral("cancelled_on"), cancelledOn ? JsonValue(cancelledOn->toIsoString()) : JsonValue());
    return out;
}

QString LabOrder::encode() const { return QString::fromUtf8(JsonWriter::write(JsonValue(toJson()))); }

std::optional<LabOrder> LabOrder::tryFromJson(const JsonValue& json)
{
    const JsonObject* object = json.objectPtr();
    if (!object)
        return std::nullopt;
    auto text = [object](const char* key) { return ValueText::of(object->value(QString::fromLatin1(key))); };
    LabOrder order;
    order.analyte = TextUtils::trim(text("analyte"));
    // The check follows the trim, so an analyte made only of spaces is rejected too.
    if (order.analyte.isEmpty())
        return std::nullopt;
    const std::optional<Instant> ordered = momentOf(object->value(QStringLiteral("ordered_on")));
    if (!ordered)
        return std::nullopt;
    order.orderedOn = *ordered;
    order.id = text("id");
    order.patientId = text("patient_id");
    order.encounterId = text("encounter_id");
    order.resultId = text("result_id");
    order.cancelledOn = momentOf(object->value(QStringLiteral("cancelled_on")));
    return order;
}

std::optional<LabOrder> LabOrder::tryDecode(const QString& text)
{
    const JsonReader::Result read = JsonReader::read(text.toUtf8());
    if (!read.ok())
        return std::nullopt;
    return tryFromJson(read.value);
}
