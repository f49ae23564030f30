/*
 * Validates an estimate snapshot, derives its totals from its items, and turns it into JSON and a
 * content hash. The constructor checks the fields and computes subtotal, tax and discount; the
 * grand total is supplied by the caller and must agree. fromJson checks the shape, builds the
 * object through that constructor, and then compares the stored partial totals with the computed
 * ones. toJson is the single source for both the canonical text and the hash.
 */
#include "services/dental/finance/estimate_snapshot.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/core/dental_core_canonical_value.h"
#include "services/dental/finance/finance_value.h"
#include "services/sync/sync_canonical_json.h"

#include <QSet>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// Turns the formatter's exception into an answer, so the constructor can report a code that names
// the field. Errors other than FormatError pass through.
bool formattable(Instant instant)
{
    try {
        ClinicalResourceCodec::formatTimestamp(instant);
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

// Counts UTF-8 bytes, not characters: the euro sign takes 3.
bool isWithinTextBound(const QString& text)
{
    return TextUtils::utf8Length(text) <= FinanceValue::MaxTextBytes;
}

// A text-to-text map; none when the value is not one.
std::optional<QMap<QString, QString>> textMap(const JsonValue& value)
{
    // Not an object gives none, while an empty object gives an empty map; callers rely on that
    // difference.
    if (!value.isObject())
        return std::nullopt;
    QMap<QString, QString> map;
    for (const auto& [key, v] : *value.objectPtr()) {
        if (!v.isString())
            return std::nullopt;
        map.insert(key, v.toString());
    }
    return map;
}

// The caller must already have checked that the value is a string; a text that does not parse is
// refused with the caller's code.
Instant canonicalInstant(const JsonValue& value, const char* code)
{
    const std::optional<Instant> instant = ClinicalResourceCodec::parseTimestamp(value.toString());
    if (!instant)
        refuse(code);
    return *instant;
}

} // namespace

// Plan "p1" at revision 3 gives "plan:p1@3". The revision is part of the key, so a hash taken for
// another revision does not match.
QString EstimateSnapshot::planProvenanceKey(const QString& planId, std::int64_t revision)
{
    return QStringLiteral("plan:") + planId + u'@' + QString::number(revision);
}

// The prefix keeps a plan and an item apart when they share an id and a revision.
QString EstimateSnapshot::itemProvenanceKey(const QString& itemId, std::int64_t revision)
{
    return QStringLiteral("item:") + itemId + u'@' + QString::number(revision);
}

EstimateSnapshot::EstimateSnapshot(Fields fields) : _f(std::move(fields))
{
    // The money ceiling also serves as the upper limit of the plan revision below.
    constexpr std::int64_t max = MoneyAmount::MaxPaise;
    if (!FinanceValue::isSnapshotIdentifier(_f.planId))
        refuse("estimate_plan_id_invalid");
    if (_f.planRevision < 1 || _f.planRevision > max)
        refuse("estimate_plan_revision_invalid");
    if (!FinanceValue::isSnapshotIdentifier(_f.creator))
        refuse("estimate_creator_invalid");
    if (!formattable(_f.createdAt))
        refuse("estimate_created_at_invalid");
    if (!formattable(_f.validUntil))
        refuse("estimate_valid_until_invalid");
    // Strictly earlier: an estimate that ends at the moment it was created is refused.
    if (!(_f.createdAt < _f.validUntil))
        refuse("estimate_validity_invalid");
    if (_f.notes && !isWithinTextBound(*_f.notes))
        refuse("estimate_notes_invalid");

    QSet<QString> itemIds;
    qsizetype taken = 0;
    for (const EstimateSnapshotItem& item : _f.items) {
        // Tested before the item is counted, so exactly MaxItems items pass and the next one is
        // refused, even if it is also a duplicate.
        if (taken == MaxItems)
            refuse("estimate_items_too_many");
        ++taken;
        if (itemIds.contains(item.itemId()))
            refuse("estimate_item_duplicate");
        itemIds.insert(item.itemId());
    }
    if (_f.items.isEmpty())
        refuse("estimate_items_empty");

    if (_f.itemDescriptions) {
        const QMap<QString, QString>& descriptions = *_f.itemDescriptions;
        // Equal sizes plus the check that each key is a known item id mean one description per
        // item, as ids and map keys are both unique. With items a and b, descriptions for a and c
        // pass the size test, but c is then refused.
        if (descriptions.size() != _f.items.size())
            refuse("estimate_item_descriptions_invalid");
        for (auto it = descriptions.cbegin(); it != descriptions.cend(); ++it)
            if (!itemIds.contains(it.key()) || TextUtils::trim(it.value()).isEmpty() || !isWithinTextBound(it.value()))
                refuse("estimate_item_descriptions_invalid");
    }

    // The hashes must cover the plan and each item, nothing else. Plan p1 at revision 3 with items
    // a at 1 and b at 2 expects "plan:p1@3", "item:a@1" and "item:b@2".
    QSet<QString> expected{planProvenanceKey(_f.planId, _f.planRevision)};
    for (const EstimateSnapshotItem& item : _f.items)
        expected.insert(itemProvenanceKey(item.itemId(), item.itemRevision()));
    if (_f.sourceHashes.size() > MaxSourceHashes)
        refuse("estimate_source_hashes_too_many");
    // An unexpected key is only remembered here, so that a malformed key or hash later in the map
    // is still reported with its own code.
    bool allExpected = true;
    for (auto it = _f.sourceHashes.cbegin(); it != _f.sourceHashes.cend(); ++it) {
        if (it.key().isEmpty() || !isWithinTextBound(it.key()) || DentalCoreCanonicalValue::hasControlCharacter(it.key()))
            refuse("estimate_source_hash_key_invalid");
        if (!FinanceValue::isContentHash(it.value()))
            refuse("estimate_source_hash_invalid");
        allExpected = allExpected && expected.contains(it.key());
    }
    // Map keys are unique, so the same size with no unexpected key means the two sets are equal.
    if (_f.sourceHashes.size() != expected.size() || !allExpected)
        refuse("estimate_source_hashes_mismatch");

    // 128 bits wide, so that price times quantity and the sums do not overflow before the limits
    // are checked. The price is widened before the multiplication, since widening the product
    // would come too late.
    __int128 subtotal = 0, tax = 0, discount = 0;
    for (const EstimateSnapshotItem& item : _f.items) {
        subtotal += static_cast<__int128>(item.unitPrice().paise()) * item.quantity();
        tax += item.tax().paise();
        discount += item.discount().paise();
    }
    // Two units at 50000 paise with 9000 tax and 5000 discount give 100000 + 9000 - 5000 = 104000.
    const __int128 total = subtotal + tax - discount;
    // The range is checked before the total is narrowed to 64 bits for the comparison below.
    if (total < 0 || total > max)
        refuse("estimate_total_invalid");
    if (_f.total.paise() != static_cast<std::int64_t>(total))
        refuse("estimate_total_inconsistent");
    // A total within range does not bound its parts: a subtotal of max + 100 with a discount of
    // 100 gives exactly max, yet the subtotal is too large to store.
    if (subtotal > max || tax > max || discount > max)
        refuse("estimate_money_overflow");
    _subtotal = MoneyAmount::inr(static_cast<std::int64_t>(subtotal));
    _taxTotal = MoneyAmount::inr(static_cast<std::int64_t>(tax));
    _discountTotal = MoneyAmount::inr(static_cast<std::int64_t>(discount));
}

EstimateSnapshot EstimateSnapshot::fromJson(const JsonObject& json)
{
    // Read before the key check, because the version decides which keys are allowed; it may be
    // missing here, hence find.
    const JsonValue* version = json.find(QStringLiteral("schema_version"));
    if (!version || !version->isInteger())
        refuse("estimate_schema_invalid");
    static const QStringList keys{
        QStringLiteral("schema_name"), QStringLiteral("schema_version"), QStringLiteral("module_id"),
        QStringLiteral("plan_id"),     QStringLiteral("plan_revision"),  QStringLiteral("creator"),
        QStringLiteral("created_at"),  QStringLiteral("valid_until"),    QStringLiteral("notes"),
        QStringLiteral("items"),       QStringLiteral("subtotal"),       QStringLiteral("tax_total"),
        QStringLiteral("discount_total"), QStringLiteral("total"),       QStringLiteral("source_hashes")};
    static const QStringList keysWithDescriptions = keys + QStringList{QStringLiteral("item_descriptions")};
    // Version 2 is the fifteen keys plus item_descriptions. Any other version is measured against
    // the fifteen, so version 3 with those keys gets past this check and is refused as a schema
    // error below.
    const bool described = version->toInteger() == 2;
    if (!FinanceValue::hasExactKeys(json, described ? keysWithDescriptions : keys))
        refuse("estimate_fields_invalid");
    if (FinanceValue::text(json, QStringLiteral("module_id")) != ModuleId
        || FinanceValue::text(json, QStringLiteral("schema_name")) != SchemaName
        || (version->toInteger() != 1 && version->toInteger() != 2))
        refuse("estimate_schema_invalid");
    const JsonValue& planId = json.value(QStringLiteral("plan_id"));
    const JsonValue& creator = json.value(QStringLiteral("creator"));
    const JsonValue& validUntil = json.value(QStringLiteral("valid_until"));
    const JsonValue& createdAt = json.value(QStringLiteral("created_at"));
    const JsonValue& planRevision = json.value(QStringLiteral("plan_revision"));
    // Types are settled here for the conversions further down, which do not check them again.
    if (!planId.isString() || !creator.isString() || !validUntil.isString() || !createdAt.isString()
        || !planRevision.isInteger())
        refuse("estimate_field_invalid");

    const JsonValue& items = json.value(QStringLiteral("items"));
    if (!items.isArray())
        refuse("estimate_items_invalid");
    Fields f;
    for (const JsonValue& item : *items.arrayPtr()) {
        if (!item.isObject())
            refuse("estimate_item_invalid");
        f.items << EstimateSnapshotItem::fromJson(*item.objectPtr());
    }
    std::optional<QMap<QString, QString>> hashes = textMap(json.value(QStringLiteral("source_hashes")));
    // An empty object passes here but fails in the constructor, which expects at least the plan's
    // key.
    if (!hashes)
        refuse("estimate_source_hashes_invalid");
    const JsonValue& notes = json.value(QStringLiteral("notes"));
    // Null means no notes; an empty string is kept as notes that are present.
    if (!notes.isNull() && !notes.isString())
        refuse("estimate_notes_invalid");
    if (described) {
        f.itemDescriptions = textMap(json.value(QStringLiteral("item_descriptions")));
        if (!f.itemDescriptions)
            refuse("estimate_item_descriptions_invalid");
    }
    f.total = FinanceValue::moneyFromJson(json.find(QStringLiteral("total")));
    f.validUntil = canonicalInstant(validUntil, "estimate_valid_until_invalid");
    f.createdAt = canonicalInstant(createdAt, "estimate_created_at_invalid");
    f.planId = planId.toString();
    f.planRevision = planRevision.toInteger();
    f.creator = creator.toString();
    if (notes.isString())
        f.notes = notes.toString();
    f.sourceHashes = std::move(*hashes);

    // Built before the stored partial totals are read, so a fault in the fields or the grand total
    // is reported first. The comparison needs the sums the constructor computes.
    EstimateSnapshot snapshot(std::move(f));
    const MoneyAmount subtotal = FinanceValue::moneyFromJson(json.find(QStringLiteral("subtotal")));
    const MoneyAmount taxTotal = FinanceValue::moneyFromJson(json.find(QStringLiteral("tax_total")));
    const MoneyAmount discountTotal = FinanceValue::moneyFromJson(json.find(QStringLiteral("discount_total")));
    // Stored sums are never adopted: a subtotal of 100001 over items that add up to 100000 is
    // refused.
    if (subtotal != snapshot._subtotal || taxTotal != snapshot._taxTotal || discountTotal != snapshot._discountTotal)
        refuse("estimate_totals_inconsistent");
    return snapshot;
}

// Writes the computed subtotal, tax and discount, the same values fromJson compares against.
JsonObject EstimateSnapshot::toJson() const
{
    JsonArray items;
    for (const EstimateSnapshotItem& item : _f.items)
        items.append(item.toJson());
    JsonObject hashes;
    for (auto it = _f.sourceHashes.cbegin(); it != _f.sourceHashes.cend(); ++it)
        hashes.insert(it.key(), it.value());
    JsonObject json{{"schema_name", SchemaName},
                    {"schema_version", snapshotVersion()},
                    {"module_id", ModuleId},
                    {"plan_id", _f.planId},
                    {"plan_revision", _f.planRevision},
                    {"creator", _f.creator},
                    {"created_at", ClinicalResourceCodec::formatTimestamp(_f.createdAt)},
                    {"valid_until", ClinicalResourceCodec::formatTimestamp(_f.validUntil)},
                    {"notes", _f.notes ? JsonValue(*_f.notes) : JsonValue()},
                    {"items", std::move(items)},
                    {"subtotal", FinanceValue::moneyToJson(_subtotal)},
                    {"tax_total", FinanceValue::moneyToJson(_taxTotal)},
                    {"discount_total", FinanceValue::moneyToJson(_discountTotal)},
                    {"total", FinanceValue::moneyToJson(_f.total)},
                    {"source_hashes", std::move(hashes)}};
    // Left out when unset, not written as null, since fromJson accepts this key only with schema
    // version 2.
    if (_f.itemDescriptions) {
        JsonObject descriptions;
        for (auto it = _f.itemDescriptions->cbegin(); it != _f.itemDescriptions->cend(); ++it)
            descriptions.insert(it.key(), it.value());
        json.insert(QStringLiteral("item_descriptions"), std::move(descriptions));
    }
    return SyncCanonicalJson::snapshot(JsonValue(json)).toObject();
}

QString EstimateSnapshot::canonicalJson() const
{
    return SyncCanonicalJson::encode(JsonValue(toJson()));
}

// Hashes the whole of toJson, totals and descriptions included. Adding, renaming or reformatting a
// field there changes the hash of snapshots already issued, and acknowledgements carry a snapshot
// hash.
QString EstimateSnapshot::contentHash() const
{
    return SyncCanonicalJson::sha256Hex(JsonValue(toJson()));
}
