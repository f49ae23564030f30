/*
 * Builds a stock item from a live envelope, or throws FormatError with the first code that
 * applies. The shared envelope rules run first, then the key set, then each field by itself, and
 * last the rules that compare fields. Because the first failure ends the work, the order of the
 * statements decides which code a record with several faults reports. The caller gets an item only
 * after all the checks have passed.
 */
#include "services/dental/inventory/inventory_item.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_configuration_envelope.h"
#include "services/dental/inventory/inventory_value.h"

namespace {

InventoryUnitDefinition unitsOf(const JsonObject& p)
{
    return InventoryUnitDefinition::fromJson(p.value(QStringLiteral("unit_definition")));
}

} // namespace

InventoryItem InventoryItem::fromEnvelope(const ClinicalResourceEnvelope& e, const QString& tenantNamespace)
{
    InventoryConfigurationEnvelope::requireLive(e, tenantNamespace, QString::fromUtf16(DentalInventoryResourceTypes::ItemSchema),
                                                QStringLiteral("stock_item"));
    // requireLive does not look at deletedAt, so this test is what keeps a deleted item out.
    if (e.deletedAt)
        throw FormatError(QStringLiteral("inventory_item_tombstoned"));
    const JsonObject p = InventoryValue::snapshotMap(JsonValue(e.payload));
    // The first list names the keys that may be absent, the second those that must be there. A new
    // payload field has to be added to one of them as well as read below.
    InventoryValue::exactKeys(p,
                              {QStringLiteral("preferred_supplier_id"), QStringLiteral("barcode"),
                               QStringLiteral("purchase_rate_paise"), QStringLiteral("tax_numerator"),
                               QStringLiteral("tax_denominator")},
                              {QStringLiteral("item_id"), QStringLiteral("name"), QStringLiteral("category"),
                               QStringLiteral("unit_definition"), QStringLiteral("minimum_base_quantity"),
                               QStringLiteral("maximum_base_quantity"), QStringLiteral("reorder_level_base_quantity"),
                               QStringLiteral("reorder_quantity_base_quantity"), QStringLiteral("cold_chain_required"),
                               QStringLiteral("traceability_required"), QStringLiteral("active"), QStringLiteral("archived")});
    // Yields a pointer, null for an absent key, which the readers take as it is. Keep p unchanged
    // while these pointers are in use.
    const auto field = [&p](const char* key) { return p.find(QString::fromLatin1(key)); };
    const QString quantityCode = QStringLiteral("inventory_item_quantity_invalid");
    const QString taxCode = QStringLiteral("inventory_item_tax_invalid");

    const QString itemId = InventoryValue::identifier(field("item_id"), QStringLiteral("inventory_item_id_invalid"));
    // Payload, scope and envelope must all name the same item: "a1" in two of them and "a2" in the
    // third is refused.
    if (itemId != e.scope.id || itemId != e.id)
        throw FormatError(QStringLiteral("inventory_item_identity_mismatch"));
    // The values follow the member order of InventoryItem, so a member added or moved there must
    // be matched here. Braces evaluate left to right, which puts the name's refusal before the
    // category's and the units'. The empty and literal entries for required fields are
    // placeholders that the lines below overwrite.
    InventoryItem item{itemId,
                       InventoryValue::boundedText(field("name"), 256, QStringLiteral("inventory_item_name_invalid")),
                       InventoryValue::boundedText(field("category"), 128, QStringLiteral("inventory_item_category_invalid")),
                       unitsOf(p),
                       {}, {}, {}, {}, false, false, true, false, {}, {}, {}, {}, {}};
    item.minimumBaseQuantity = InventoryValue::nonNegativeInteger(field("minimum_base_quantity"), quantityCode);
    item.maximumBaseQuantity = InventoryValue::nonNegativeInteger(field("maximum_base_quantity"), quantityCode);
    item.reorderLevelBaseQuantity = InventoryValue::nonNegativeInteger(field("reorder_level_base_quantity"), quantityCode);
    // Unlike the three quantities above, a reorder quantity of zero is refused.
    item.reorderQuantityBaseQuantity = InventoryValue::positiveInteger(field("reorder_quantity_base_quantity"), quantityCode);
    item.coldChainRequired = InventoryValue::boolean(field("cold_chain_required"), QStringLiteral("inventory_item_cold_chain_invalid"));
    item.traceabilityRequired =
        InventoryValue::boolean(field("traceability_required"), QStringLiteral("inventory_item_traceability_invalid"));
    item.active = InventoryValue::boolean(field("active"), QStringLiteral("inventory_item_active_invalid"));
    item.archived = InventoryValue::boolean(field("archived"), QStringLiteral("inventory_item_archived_invalid"));
    item.preferredSupplierId =
        InventoryValue::optionalIdentifier(field("preferred_supplier_id"), QStringLiteral("inventory_item_supplier_invalid"));
    item.barcode = InventoryValue::optionalText(field("barcode"), 128, QStringLiteral("inventory_item_barcode_invalid"));
    // For the money and tax keys the key's presence counts: a null is refused.
    if (const JsonValue* rate = field("purchase_rate_paise"))
        item.purchaseRatePaise = InventoryValue::nonNegativeInteger(rate, QStringLiteral("inventory_item_purchase_rate_invalid"));
    if (const JsonValue* n = field("tax_numerator"))
        item.taxNumerator = InventoryValue::nonNegativeInteger(n, taxCode);
    if (const JsonValue* d = field("tax_denominator"))
        item.taxDenominator = InventoryValue::positiveInteger(d, taxCode);

    // The maximum bounds both the minimum and the reorder level, with equality allowed: minimum
    // 10, maximum 50 and level 60 fails, while level 5 passes although it is below the minimum. An
    // item may be neither active nor archived, but not both.
    if (item.maximumBaseQuantity < item.minimumBaseQuantity || item.maximumBaseQuantity < item.reorderLevelBaseQuantity
        || (item.active && item.archived))
        throw FormatError(QStringLiteral("inventory_item_state_invalid"));
    // Numerator and denominator come together or not at all. This also makes it sound to
    // dereference both below once the numerator is known to be set.
    if (item.taxNumerator.has_value() != item.taxDenominator.has_value())
        throw FormatError(taxCode);
    if (item.taxNumerator) {
        // The result is not used; the call is made for the refusal it can throw.
        InventoryValue::canonicalRational(*item.taxNumerator, *item.taxDenominator);
        // A rate of 1/1 passes and 3/2 is refused.
        if (*item.taxNumerator > *item.taxDenominator)
            throw FormatError(taxCode);
    }
    return item;
}
