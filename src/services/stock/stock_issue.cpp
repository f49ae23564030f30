/*
 * Turns one dispensing into the JSON text kept as a document's content and reads it back from the
 * parsed value. A record is given up when its ids, quantity or time cannot be used, because it
 * could not be counted against a batch without them. The patient, encounter and issuer texts are
 * taken over without a check.
 */
#include "services/stock/stock_issue.h"

#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

JsonObject StockIssue::toJson() const
{
    // The time is brought to UTC before it is written, so the text does not depend on the zone of
    // the value the caller set.
    return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("item_id"), itemId},
        {QStringLiteral("batch_id"), batchId},
        {QStringLiteral("patient_id"), patientId},
        {QStringLiteral("quantity"), JsonValue(std::int64_t(quantity))},
        {QStringLiteral("issued_at"), issuedAt.toUtc().toIsoString()},
        {QStringLiteral("encounter_id"), encounterId.isEmpty() ? JsonValue() : JsonValue(encounterId)},
        {QStringLiteral("issued_by"), issuedBy},
    };
}

QString StockIssue::toJsonText() const
{
    return QString::fromUtf8(JsonWriter::write(JsonValue(toJson())));
}

std::optional<StockIssue> StockIssue::tryFromJson(const JsonValue& value)
{
    const JsonObject* map = value.objectPtr();
    if (!map)
        return std::nullopt;
    auto text = [map](const char* key) { return ValueText::of(map->value(QString::fromLatin1(key))); };
    StockIssue issue;
    issue.id = TextUtils::trim(text("id"));
    issue.itemId = TextUtils::trim(text("item_id"));
    issue.batchId = TextUtils::trim(text("batch_id"));
    // The ids were trimmed first, so one made only of blanks counts as missing.
    if (issue.id.isEmpty() || issue.itemId.isEmpty() || issue.batchId.isEmpty())
        return std::nullopt;
    const std::optional<std::int64_t> quantity = ValueText::parseInteger(text("quantity"));
    const std::optional<ClinicDateTime> issued = ClinicDateUtils::parseIso8601(TextUtils::trim(text("issued_at")));
    if (!quantity || !issued || !issued->isValid())
        return std::nullopt;
    issue.quantity = *quantity;
    issue.issuedAt = issued->toUtc();
    issue.patientId = text("patient_id");
    issue.encounterId = text("encounter_id");
    issue.issuedBy = text("issued_by");
    return issue;
}
