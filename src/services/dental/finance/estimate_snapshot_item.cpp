/*
 * Checks one priced line and carries it between JSON and typed form. The constructor holds the
 * range rules and fromJson ends in it, so a line read from JSON meets the same limits as one built
 * in code. The first broken rule throws, and no object results. Equality and hashing rest on
 * canonicalJson, which encodes what toJson builds.
 */
#include "services/dental/finance/estimate_snapshot_item.h"

#include "runtime/format_error.h"
#include "services/dental/finance/finance_value.h"
#include "services/sync/sync_canonical_json.h"

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

} // namespace

EstimateSnapshotItem::EstimateSnapshotItem(Fields fields) : _f(std::move(fields))
{
    constexpr std::int64_t max = MoneyAmount::MaxPaise;
    if (!FinanceValue::isSnapshotIdentifier(_f.itemId))
        refuse("estimate_item_id_invalid");
    if (_f.itemRevision < 1 || _f.itemRevision > max)
        refuse("estimate_item_revision_invalid");
    if (_f.quantity < 1 || _f.quantity > max)
        refuse("estimate_item_quantity_invalid");
    if (_f.unitPrice.paise() < 0)
        refuse("estimate_item_price_invalid");
    if (_f.tax.paise() < 0)
        refuse("estimate_item_tax_invalid");
    if (_f.discount.paise() < 0)
        refuse("estimate_item_discount_invalid");
    // Two 64-bit factors cannot overflow 128 bits, so the limit is tested on the true product: 3
    // at 2500 paise gives 7500.
    const __int128 subtotal = static_cast<__int128>(_f.unitPrice.paise()) * _f.quantity;
    if (subtotal > max)
        refuse("estimate_item_subtotal_invalid");
    // The total check alone would not catch this: with a subtotal of 0, a tax of max + 1 and a
    // discount of 1 give exactly max.
    if (_f.tax.paise() > max || _f.discount.paise() > max)
        refuse("estimate_item_disclosure_invalid");
    // The discount may exceed the subtotal while tax covers the rest: 1000 + 100 - 1100 gives 0
    // and passes, a discount of 1101 is refused.
    const __int128 total = subtotal + _f.tax.paise() - _f.discount.paise();
    if (total < 0 || total > max)
        refuse("estimate_item_total_invalid");
}

EstimateSnapshotItem EstimateSnapshotItem::fromJson(const JsonObject& json)
{
    static const QStringList keys{QStringLiteral("item_id"), QStringLiteral("item_revision"), QStringLiteral("quantity"),
                                  QStringLiteral("unit_price"), QStringLiteral("tax"), QStringLiteral("discount")};
    if (!FinanceValue::hasExactKeys(json, keys))
        refuse("estimate_fields_invalid");
    const JsonValue& id = json.value(keys[0]);
    const JsonValue& revision = json.value(keys[1]);
    const JsonValue& quantity = json.value(keys[2]);
    if (!id.isString() || !revision.isInteger() || !quantity.isInteger())
        refuse("estimate_item_field_invalid");
    Fields f;
    f.itemId = id.toString();
    f.itemRevision = revision.toInteger();
    f.quantity = quantity.toInteger();
    // Amounts are parsed before the constructor runs, so a malformed one is reported ahead of a
    // bad id or range.
    f.unitPrice = FinanceValue::moneyFromJson(json.find(keys[3]));
    f.tax = FinanceValue::moneyFromJson(json.find(keys[4]));
    f.discount = FinanceValue::moneyFromJson(json.find(keys[5]));
    return EstimateSnapshotItem(std::move(f));
}

JsonObject EstimateSnapshotItem::toJson() const
{
    // The keys must match the list in fromJson, or a written line could not be read back.
    const JsonObject json{{"item_id", _f.itemId},
                          {"item_revision", _f.itemRevision},
                          {"quantity", _f.quantity},
                          {"unit_price", FinanceValue::moneyToJson(_f.unitPrice)},
                          {"tax", FinanceValue::moneyToJson(_f.tax)},
                          {"discount", FinanceValue::moneyToJson(_f.discount)}};
    return SyncCanonicalJson::snapshot(JsonValue(json)).toObject();
}

QString EstimateSnapshotItem::canonicalJson() const
{
    return SyncCanonicalJson::encode(JsonValue(toJson()));
}
