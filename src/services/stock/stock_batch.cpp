/*
 * Judges a batch's expiry against a given moment and converts the batch to and from its stored
 * JSON object. The two expiry tests exclude each other: whatever isExpired accepts, expiresWithin
 * turns down, so one batch cannot count as both. Reading drops a batch only when its ids, quantity
 * or receipt time are unusable; the other fields fall back to defaults.
 */
#include "services/stock/stock_batch.h"

#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

bool StockBatch::isExpired(const ClinicDateTime& now) const
{
    if (!expiry)
        return false;
    // With an expiry of 5 March at local midnight, any time on 4 March compares with the midnight
    // before and passes, while 00:00 on 5 March compares equal and is already expired.
    const ClinicDateTime midnight = ClinicDateTime::localMidnight(now.toLocal().date());
    return !expiry->isAfter(midnight);
}

bool StockBatch::expiresWithin(const ClinicDateTime& now) const
{
    if (!expiry || isExpired(now))
        return false;
    // The upper bound is exclusive: an expiry exactly 5184000 seconds ahead is not flagged yet.
    return expiry->isBefore(now.plusMicros(kExpiryWindowSeconds * 1000000LL));
}

JsonObject StockBatch::toJson() const
{
    return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("item_id"), itemId},
        {QStringLiteral("batch_no"), batchNo},
        {QStringLiteral("expiry"), expiry ? JsonValue(expiry->toIsoString()) : JsonValue()},
        {QStringLiteral("purchase_rate"), purchaseRate},
        {QStringLiteral("sale_rate"), saleRate},
        {QStringLiteral("quantity_received"), JsonValue(std::int64_t(quantityReceived))},
        {QStringLiteral("received_at"), receivedAt.toUtc().toIsoString()},
    };
}

std::optional<StockBatch> StockBatch::tryFromJson(const JsonValue& value)
{
    const JsonObject* map = value.objectPtr();
    if (!map)
        return std::nullopt;
    auto text = [map](const char* key) { return ValueText::of(map->value(QString::fromLatin1(key))); };
    StockBatch batch;
    batch.id = TextUtils::trim(text("id"));
    batch.itemId = TextUtils::trim(text("item_id"));
    if (batch.id.isEmpty() || batch.itemId.isEmpty())
        return std::nullopt;
    const std::optional<std::int64_t> quantity = ValueText::parseInteger(text("quantity_received"));
    const std::optional<ClinicDateTime> received = ClinicDateUtils::parseIso8601(TextUtils::trim(text("received_at")));
    if (!quantity || !received || !received->isValid())
        return std::nullopt;
    batch.quantityReceived = *quantity;
    batch.receivedAt = received->toUtc();
    batch.batchNo = text("batch_no");
    // A batch that loses its expiry here is treated as undated from then on, so isExpired answers
    // false for it on every day.
    if (const auto expiry = ClinicDateUtils::parseIso8601(TextUtils::trim(text("expiry"))); expiry && expiry->isValid())
        batch.expiry = *expiry;
    batch.purchaseRate = ValueText::parseReal(text("purchase_rate")).value_or(0);
    batch.saleRate = ValueText::parseReal(text("sale_rate")).value_or(0);
    return batch;
}
