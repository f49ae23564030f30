/*
 * Maps a store-room item to its JSON object and back, rejecting it only when the id or name is
 * blank after trimming and giving the other fields defaults.
 */
#include "services/stock/stock_item.h"

#include "runtime/text_utils.h"
#include "utils/value_text.h"

JsonObject StockItem::toJson() const
{
    return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("unit"), unit},
        {QStringLiteral("reorder_level"), JsonValue(std::int64_t(reorderLevel))},
        {QStringLiteral("active"), active},
    };
}

std::optional<StockItem> StockItem::tryFromJson(const JsonValue& value)
{
    const JsonObject* map = value.objectPtr();
    if (!map)
        return std::nullopt;
    StockItem item;
    item.id = TextUtils::trim(ValueText::of(map->value(QStringLiteral("id"))));
    item.name = TextUtils::trim(ValueText::of(map->value(QStringLiteral("name"))));
    if (item.id.isEmpty() || item.name.isEmpty())
        return std::nullopt;
    item.unit = ValueText::of(map->value(QStringLiteral("unit")));
    // A level that is not a whole number becomes 0, which silences the low-stock warning for the
    // item but keeps the item itself.
    item.reorderLevel = ValueText::parseInteger(ValueText::of(map->value(QStringLiteral("reorder_level")))).value_or(0);
    // Only the JSON boolean false switches an item off; the text "false" does not.
    const JsonValue& active = map->value(QStringLiteral("active"));
    // A null or a number such as 0 also leaves the item active.
    item.active = !(active.isBool() && !active.toBool());
    return item;
}
