// What the inventory admission answers for records of module "dental.inventory" as the
// production codec decodes them: typed items, locations, suppliers and movements (every
// failure "inventory_value_malformed"), their tombstones, and rows this device cannot type.

#include "services/dental/dental_resource_envelopes.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_configuration_envelope.h"
#include "services/dental/inventory/inventory_item.h"
#include "services/dental/inventory/inventory_movement.h"
#include "services/dental/inventory/inventory_resource_admission.h"
#include "services/dental/inventory/inventory_supplier.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

// Stands for any fault in a typed record, so a row expecting it does not show which rule was
// broken; itemCode and movementCode are there for that. Rows that cannot be typed get specific
// codes from the admission itself.
const QString kMalformed = QStringLiteral("inventory_value_malformed");
const QString kAdmitted = QStringLiteral("admitted");

QString admit(const JsonObject& doc)
{
    return answer(&InventoryResourceAdmission::validateDecoded, doc);
}

// The code the typed decoder raises, where the admission only says "malformed".
QString itemCode(const JsonObject& doc)
{
    // Decoding is done outside the caught call, so the code returned comes from the typed decoder
    // and not from the envelope codec.
    const auto r = decode(doc);
    return thrownMessage<FormatError>([&] { InventoryItem::fromEnvelope(r.envelope(), kTenant); });
}

QString movementCode(const JsonObject& doc)
{
    // As in itemCode, the record is decoded first, so that a fault of the envelope is not taken
    // for one of the movement.
    const auto r = decode(doc);
    return thrownMessage<FormatError>([&] { InventoryMovement::fromEnvelope(r.envelope(), kTenant); });
}

// The scope id, the resource id and the payload's item_id are all "item-1" and have to stay equal.
// The quantities are in base units and in order: minimum 10, reorder level 20, maximum 200. One
// box converts to 50 cartridges. Tax, purchase rate and barcode are left out, so a row can add
// them.
JsonObject item()
{
    return envelope("dental.inventory", "dental.inventory_item.v1", "configured", "stock_item", "item-1", "item-1",
                    JsonObject{{"item_id", "item-1"},
                               {"name", "Lidocaine 2% cartridge"},
                               {"category", "Anaesthetics"},
                               {"unit_definition",
                                JsonObject{{"base_unit_code", "cartridge"},
                                           {"conversions", JsonArray{JsonObject{{"base_numerator", 50},
                                                                                {"unit_code", "box"},
                                                                                {"unit_denominator", 1}}}}}},
                               {"minimum_base_quantity", 10},
                               {"maximum_base_quantity", 200},
                               {"reorder_level_base_quantity", 20},
                               {"reorder_quantity_base_quantity", 100},
                               {"cold_chain_required", false},
                               {"traceability_required", true},
                               {"active", true},
                               {"archived", false}});
}

// A location is its own scope, so its id appears three times, like an item's.
JsonObject location()
{
    return envelope("dental.inventory", "dental.inventory_location.v1", "configured", "stock_location", "loc-1", "loc-1",
                    JsonObject{{"location_id", "loc-1"}, {"kind", "refrigerator"}, {"name", "Vaccine fridge"}, {"active", true}});
}

// A supplier belongs to the clinic rather than to itself: the scope id is the tenant, and only the
// resource id and the payload's supplier_id name the supplier.
JsonObject supplier()
{
    return envelope("dental.inventory", "dental.supplier.v1", "configured", "clinic", kTenant, "sup-1",
                    JsonObject{{"supplier_id", "sup-1"},
                               {"business_name", "Sri Dental Supplies"},
                               {"active", true},
                               {"preferred", false},
                               {"lead_time_days", 7}});
}

// A movement is scoped to the item it moves and has an id of its own, so the scope id is compared
// with item_id and not with movement_id. The kind goes into both the envelope and the payload,
// which have to agree. The default kind needs no reason, unlike "issued".
JsonObject movement(const char* kind = "received")
{
    // occurred_at takes the shared stamp because a time one microsecond away is refused as a
    // mismatch.
    return envelope("dental.inventory", "dental.stock_movement.v1", kind, "stock_item", "item-1", "mov-1",
                    JsonObject{{"movement_id", "mov-1"},
                               {"item_id", "item-1"},
                               {"movement_kind", kind},
                               {"batch_id", "batch-1"},
                               {"location_id", "loc-1"},
                               {"base_quantity", 50},
                               {"occurred_at", kStamp}});
}

// Above 32,768 bytes of canonical JSON, in texts the envelope codec takes (at most 8,192 bytes each).
JsonObject large(JsonObject doc)
{
    // Four texts of 8,000 and one of 1,000 come to 33,000 characters, past the limit even before
    // keys and quotes are counted. The keys x1 to x5 are unknown to an item as well, yet the code
    // expected for such an item is the one for size, so size is reported ahead of keys.
    return withPayload(std::move(doc), {{"x1", QString(8'000, u'1')}, {"x2", QString(8'000, u'2')},
                                        {"x3", QString(8'000, u'3')}, {"x4", QString(8'000, u'4')},
                                        {"x5", QString(1'000, u'5')}});
}

// Empties the payload and sets the deletion time, and leaves ids, scope, kind and links as they
// were. A tombstone with something left in its payload is refused.
JsonObject tombstone(JsonObject doc)
{
    return with(std::move(doc), {{"payload", JsonObject{}}, {"deleted_at", "2024-05-02T00:00:00.000000Z"}});
}

struct Case {
    const char* name;
    JsonObject doc;
    QString expected;
};

// Failures here do not stop the loop, so one run reports all the rows that differ.
void expectAll(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(admit(c.doc).toStdString(), c.expected.toStdString()) << c.name;
}

} // namespace

TEST(InventoryResourceAdmission, ItemsLocationsAndSuppliers)
{
    // Makes sure the base records decode as typed ones. Otherwise the rows below would test the
    // treatment of records that cannot be typed; ASSERT therefore ends the test at once.
    for (const JsonObject& doc : {item(), location(), supplier(), movement()})
        ASSERT_EQ(kindOf(doc), u"supported");
    // Tax is a fraction in lowest terms and at most one: 9/50 is admitted, 18/100 is the same rate
    // but not reduced, and 51/50 is reduced but above one. Null is not treated alike everywhere: a
    // null barcode passes and a null purchase rate does not. An archived item has to be inactive.
    // An item whose envelope names a patient is refused.
    expectAll({
        {"item", item(), kAdmitted},
        {"item with tax 9/50", withPayload(item(), {{"tax_numerator", 9}, {"tax_denominator", 50}}), kAdmitted},
        {"item with tax 18/100", withPayload(item(), {{"tax_numerator", 18}, {"tax_denominator", 100}}), kMalformed},
        {"item with tax 51/50", withPayload(item(), {{"tax_numerator", 51}, {"tax_denominator", 50}}), kMalformed},
        {"item with a numerator alone", withPayload(item(), {{"tax_numerator", 9}}), kMalformed},
        {"item with a null purchase rate", withPayload(item(), {{"purchase_rate_paise", JsonValue()}}), kMalformed},
        {"item with a null barcode", withPayload(item(), {{"barcode", JsonValue()}}), kAdmitted},
        {"item with minimum above maximum", withPayload(item(), {{"minimum_base_quantity", 10}, {"maximum_base_quantity", 5}}),
         kMalformed},
        {"item active and archived", withPayload(item(), {{"archived", true}}), kMalformed},
        {"item archived and inactive", withPayload(item(), {{"archived", true}, {"active", false}}), kAdmitted},
        {"item of another id", withPayload(item(), {{"item_id", "item-2"}}), kMalformed},
        {"item with an unknown key", withPayload(item(), {{"colour", "blue"}}), kMalformed},
        {"item of 33,000 bytes", large(item()), kMalformed},
        {"item of another tenant's scope", with(item(), {{"patient_id", "P1"}}), kMalformed},
        {"location", location(), kAdmitted},
        {"location of an unknown kind", withPayload(location(), {{"kind", "cupboard"}}), kMalformed},
        {"location with a description", withPayload(location(), {{"description", "Second shelf\nleft"}}), kAdmitted},
        {"supplier", supplier(), kAdmitted},
        {"supplier with lead time 3650", withPayload(supplier(), {{"lead_time_days", 3650}}), kAdmitted},
        {"supplier with lead time 3651", withPayload(supplier(), {{"lead_time_days", 3651}}), kMalformed},
        {"supplier with a contact", withPayload(supplier(), {{"phone", "+91 98450 12345"}}), kAdmitted},
    });

    // The typed decoder names what the admission folds into one code.
    EXPECT_EQ(itemCode(withPayload(item(), {{"tax_numerator", 18}, {"tax_denominator", 100}})), u"inventory_item_tax_invalid");
    // The minimum stays at 10, so a maximum of 5 puts the limits in conflict. This counts as a
    // fault of the item's state, while a reorder quantity of 0 is a fault of the quantity itself.
    EXPECT_EQ(itemCode(withPayload(item(), {{"maximum_base_quantity", 5}})), u"inventory_item_state_invalid");
    EXPECT_EQ(itemCode(withPayload(item(), {{"item_id", "item-2"}})), u"inventory_item_identity_mismatch");
    EXPECT_EQ(itemCode(withPayload(item(), {{"purchase_rate_paise", JsonValue()}})), u"inventory_item_purchase_rate_invalid");
    EXPECT_EQ(itemCode(withPayload(item(), {{"reorder_quantity_base_quantity", 0}})), u"inventory_item_quantity_invalid");
    EXPECT_EQ(itemCode(withPayload(item(), {{"colour", "blue"}})), u"inventory_payload_keys_invalid");
    // The oversized item has unknown keys too, but the size is what gets reported.
    EXPECT_EQ(itemCode(large(item())), u"inventory_payload_too_large");
    // Equal lists read from a peer's text are distinct values, never one list met twice.
    EXPECT_EQ(itemCode(withPayload(item(), {{"x1", JsonArray{1, 2}}, {"x2", JsonArray{1, 2}}})),
              u"inventory_payload_keys_invalid");
    EXPECT_EQ(itemCode(with(item(), {{"reference_ids", JsonArray{"x"}}})), u"inventory_resource_linkage_invalid");
    // The base unit is listed as a conversion of itself at two to one, which contradicts its fixed
    // ratio of one to one.
    EXPECT_EQ(itemCode(withPayload(item(), {{"unit_definition", JsonObject{{"base_unit_code", "cartridge"},
                                                                           {"conversions", JsonArray{JsonObject{
                                                                                               {"base_numerator", 2},
                                                                                               {"unit_code", "cartridge"},
                                                                                               {"unit_denominator", 1}}}}}}})),
              u"inventory_unit_base_ratio_invalid");
    // The envelope is unchanged and valid; the other tenant is passed as the one expected, so the
    // mismatch comes from the argument.
    EXPECT_EQ(thrownMessage<FormatError>(
                  [&] { InventoryItem::fromEnvelope(decode(item()).envelope(), QStringLiteral("clinic-tenant-2")); }),
              u"inventory_tenant_mismatch");
    // The envelope codec already refuses a clinic scope of another tenant; the typed rules hold alone too.
    ClinicalResourceEnvelope elsewhere = decode(supplier()).envelope();
    // Only the scope id changes. The envelope keeps its own tenant, so the supplier's scope rule
    // answers and not the tenant rule.
    elsewhere.scope.id = QStringLiteral("clinic-tenant-2");
    EXPECT_EQ(thrownMessage<FormatError>([&] { InventorySupplier::fromEnvelope(elsewhere, kTenant); }),
              u"inventory_supplier_scope_invalid");
    // With an empty payload and a deletion time the same envelope becomes a tombstone. The foreign
    // scope is still there and is now the reason the tombstone check refuses it.
    elsewhere.payload = JsonObject{};
    elsewhere.deletedAt = Instant::fromUtc(2024, 5, 2);
    EXPECT_EQ(thrownMessage<FormatError>([&] { InventoryConfigurationEnvelope::requireTombstone(elsewhere, kTenant); }),
              u"inventory_configuration_tombstone_invalid");
    // The JSON goes straight to validateRaw, because the envelope codec would refuse the foreign
    // scope first. It is the third place to catch this scope, and it has its own code.
    JsonObject rawSupplier = elsewhere.toJson();
    rawSupplier.insert(QStringLiteral("schema_version"), 2);
    EXPECT_EQ(InventoryResourceAdmission::validateRaw(rawSupplier), u"inventory_supplier_tenant_scope_invalid");

    const InventoryItem typed = InventoryItem::fromEnvelope(decode(item()).envelope(), kTenant);
    // The payload lists a conversion for the box alone; the base unit is present in the decoded
    // conversions as well.
    EXPECT_EQ(typed.unitDefinition.conversions().keys(), (QStringList{"box", "cartridge"}));
    EXPECT_EQ(typed.reorderQuantityBaseQuantity, 100);
}

TEST(InventoryResourceAdmission, MovementRules)
{
    // "issued" needs a reason, so rows that test something else about an issue have to supply one
    // here, or the missing reason would refuse them first.
    const auto issued = [](std::initializer_list<JsonObject::Member> payload) {
        return withPayload(movement("issued"), payload);
    };
    // The patient has to be in both payload and envelope, and the encounter in the payload has to
    // be among the envelope's reference ids. The rows below break one of these links at a time.
    const JsonObject used = with(withPayload(movement("used"), {{"reason", "Extraction"}, {"patient_id", "P-12"},
                                                                 {"encounter_id", "visit-9"}}),
                                 {{"patient_id", "P-12"}, {"reference_ids", JsonArray{"visit-9"}}});
    // The stock leaves "loc-1", set by movement, for the peer "loc-2". The two locations must
    // differ, and no reason is needed.
    const JsonObject transfer = withPayload(movement("transferred_out"), {{"transfer_id", "tr-1"},
                                                                          {"transfer_peer_location_id", "loc-2"}});
    // The reversed movement is named in the payload by reverses_movement_id and in the envelope by
    // correction_of_id, and both must agree. The quantity stays at 50: unlike the ledger's
    // reversals, this one is admitted with a positive number.
    const JsonObject reversal = with(withPayload(movement("reversal"), {{"reason", "Wrong batch"},
                                                                         {"reverses_movement_id", "mov-0"}}),
                                     {{"correction_of_id", "mov-0"}});
    // Only a correction is shown with a negative quantity, and zero is refused for it too. An item
    // may be opened on the day of the movement but not on the day after, nor before the day it was
    // received, nor after its expiry. An encounter needs a patient and a kind that allows it: the
    // received row has patient and reference in agreement and is still refused. Where a row tests
    // a reversal's target, the envelope link is changed along with it, so the two still match.
    expectAll({
        {"received without a reason", movement(), kAdmitted},
        {"issued without a reason", movement("issued"), kMalformed},
        {"issued with a reason", issued({{"reason", "Chair 2"}}), kAdmitted},
        {"correction of -3", withPayload(movement("correction"), {{"reason", "Count"}, {"base_quantity", -3}}), kAdmitted},
        {"received of -3", withPayload(movement(), {{"base_quantity", -3}}), kMalformed},
        {"correction of 0", withPayload(movement("correction"), {{"reason", "Count"}, {"base_quantity", 0}}), kMalformed},
        {"received of 0", withPayload(movement(), {{"base_quantity", 0}}), kMalformed},
        {"transfer", transfer, kAdmitted},
        {"transfer without a peer", withPayload(transfer, {{"transfer_peer_location_id", absent()}}), kMalformed},
        {"transfer to its own location", withPayload(transfer, {{"transfer_peer_location_id", "loc-1"}}), kMalformed},
        {"transfer with a patient", with(withPayload(transfer, {{"patient_id", "P-12"}}), {{"patient_id", "P-12"}}), kMalformed},
        {"received with a transfer id", withPayload(movement(), {{"transfer_id", "tr-1"}}), kMalformed},
        {"occurred a microsecond off", withPayload(movement(), {{"occurred_at", "2024-05-01T09:30:00.000001Z"}}), kMalformed},
        {"occurred in milliseconds", withPayload(movement(), {{"occurred_at", "2024-05-01T09:30:00.000Z"}}), kMalformed},
        {"used for a patient's visit", used, kAdmitted},
        {"issued for a visit without a patient",
         with(issued({{"reason", "Chair 2"}, {"encounter_id", "visit-9"}}), {{"reference_ids", JsonArray{"visit-9"}}}),
         kMalformed},
        {"used with an unnamed reference", with(used, {{"reference_ids", JsonArray{"visit-9", "proc-3"}}}), kMalformed},
        {"used with a reference twice", with(used, {{"reference_ids", JsonArray{"visit-9", "visit-9"}}}), kMalformed},
        {"used with its links", with(withPayload(used, {{"procedure_id", "proc-3"}}),
                                     {{"reference_ids", JsonArray{"proc-3", "visit-9"}}}),
         kAdmitted},
        {"patient only in the payload", withPayload(movement(), {{"patient_id", "P-12"}}), kMalformed},
        {"received with an encounter", with(withPayload(movement(), {{"encounter_id", "visit-9"}, {"patient_id", "P-12"}}),
                                            {{"patient_id", "P-12"}, {"reference_ids", JsonArray{"visit-9"}}}),
         kMalformed},
        {"opened on the day it occurred", withPayload(movement(), {{"opened_date", "2024-05-01"}}), kAdmitted},
        {"opened the day after", withPayload(movement(), {{"opened_date", "2024-05-02"}}), kMalformed},
        {"opened before it was received", withPayload(movement(), {{"opened_date", "2024-04-29"},
                                                                   {"received_at", "2024-04-30T23:59:59.999999Z"}}),
         kMalformed},
        {"opened after expiry", withPayload(movement(), {{"opened_date", "2024-05-01"}, {"expiry_date", "2024-04-30"}}),
         kMalformed},
        {"received with a lot and expiry", withPayload(movement(), {{"lot_number", "LOT-77"}, {"expiry_date", "2026-02-28"},
                                                                    {"purchase_rate_paise_snapshot", 4500}}),
         kAdmitted},
        {"received with an impossible expiry", withPayload(movement(), {{"expiry_date", "2026-02-29"}}), kMalformed},
        {"reversal", reversal, kAdmitted},
        {"reversal without its link", with(reversal, {{"correction_of_id", JsonValue()}}), kMalformed},
        {"reversal of itself", with(withPayload(reversal, {{"reverses_movement_id", "mov-1"}}), {{"correction_of_id", "mov-1"}}),
         kMalformed},
        {"received naming a reversed movement",
         with(withPayload(movement(), {{"reverses_movement_id", "mov-0"}}), {{"correction_of_id", "mov-0"}}), kMalformed},
        {"movement kind unlike the event's", withPayload(movement(), {{"movement_kind", "issued"}}), kMalformed},
        {"movement of another item", withPayload(movement(), {{"item_id", "item-2"}}), kMalformed},
        {"movement with a parent", with(movement(), {{"parent_resource_id", "mov-0"}}), kMalformed},
    });

    // The same kinds of fault, now with the code that names each. An encounter whose patient is
    // missing from the envelope is reported as a patient mismatch, while one with no patient on
    // either side is an encounter fault. A null received_at is invalid, although leaving the key
    // out is allowed.
    const std::pair<JsonObject, const char*> codes[] = {
        {movement("issued"), "inventory_movement_reason_required"},
        {withPayload(transfer, {{"transfer_peer_location_id", "loc-1"}}), "inventory_movement_transfer_invalid"},
        {withPayload(movement(), {{"occurred_at", "2024-05-01T09:30:00.000001Z"}}), "inventory_movement_timestamp_mismatch"},
        {with(issued({{"reason", "Chair 2"}, {"encounter_id", "visit-9"}}), {{"reference_ids", JsonArray{"visit-9"}}}),
         "inventory_movement_encounter_invalid"},
        {with(used, {{"reference_ids", JsonArray{"visit-9", "proc-3"}}}), "inventory_movement_reference_mismatch"},
        {withPayload(movement(), {{"opened_date", "2024-05-02"}}), "inventory_movement_opened_date_invalid"},
        {with(withPayload(reversal, {{"reverses_movement_id", "mov-1"}}), {{"correction_of_id", "mov-1"}}),
         "inventory_movement_reversal_self_invalid"},
        {with(reversal, {{"correction_of_id", JsonValue()}}), "inventory_movement_reversal_mismatch"},
        {withPayload(movement(), {{"patient_id", "P-12"}}), "inventory_movement_patient_mismatch"},
        {withPayload(movement(), {{"received_at", JsonValue()}}), "inventory_movement_received_at_invalid"},
        {withPayload(movement(), {{"encounter_id", "visit-9"}, {"patient_id", "P-12"}}),
         "inventory_movement_patient_mismatch"},
        {with(movement(), {{"supersedes_id", "mov-0"}}), "inventory_movement_linkage_invalid"},
    };
    for (const auto& [doc, code] : codes)
        EXPECT_EQ(movementCode(doc).toStdString(), code);
}

// Items, locations and suppliers must be deleted without references, whereas a movement's
// tombstone may keep its correction, patient and reference ids. A parent is refused for a deleted
// movement just as for a live one.
TEST(InventoryResourceAdmission, Tombstones)
{
    expectAll({
        {"deleted location", tombstone(location()), kAdmitted},
        {"deleted location with a payload key", with(tombstone(location()), {{"payload", JsonObject{{"name", "x"}}}}), kMalformed},
        {"deleted item", tombstone(item()), kAdmitted},
        {"deleted supplier", tombstone(supplier()), kAdmitted},
        {"deleted item under another scope id", with(tombstone(item()), {{"scope_id", "item-2"}}), kMalformed},
        {"deleted item with a reference", with(tombstone(item()), {{"reference_ids", JsonArray{"x"}}}), kMalformed},
        {"deleted movement", tombstone(movement()), kAdmitted},
        {"deleted movement with its correction and patient",
         with(tombstone(movement()), {{"correction_of_id", "mov-0"}, {"patient_id", "P-12"}, {"reference_ids", JsonArray{"v"}}}),
         kAdmitted},
        {"deleted movement with a parent", with(tombstone(movement()), {{"parent_resource_id", "mov-0"}}), kMalformed},
        {"deleted movement with a payload", with(tombstone(movement()), {{"payload", JsonObject{{"a", 1}}}}), kMalformed},
    });
}

TEST(InventoryResourceAdmission, RowsThisDeviceCannotType)
{
    // Applies the changes and confirms that the record really decodes as unsupported, so that the
    // row tests the path for untyped records. The check is an EXPECT because ASSERT returns
    // without a value and cannot be used in a function that returns one.
    const auto raw = [](JsonObject doc, std::initializer_list<JsonObject::Member> members) {
        JsonObject d = with(std::move(doc), members);
        EXPECT_EQ(kindOf(d), u"unsupported") << SyncCanonicalJson::encode(JsonValue(d)).toStdString();
        return d;
    };
    // Version 2 is what lets the unknown event kind pass; the same kind under version 1 is
    // refused. The two scope rows below start from this record, so their refusal is due to the
    // scope alone.
    const JsonObject version2Item = raw(item(), {{"schema_version", 2}, {"event_kind", "relabelled"}});
    // Untyped does not mean unchecked: module, scope type, scope identity and tenant are still
    // held to the rules for a reserved schema name. A version 2 movement must still name the item
    // it is scoped to. Schemas outside the reserved names are admitted, whether under this module
    // or another.
    expectAll({
        {"supplier under the core module", raw(supplier(), {{"module_id", "dental.core"}}), "inventory_schema_module_mismatch"},
        {"version 2 item with a new kind", version2Item, kAdmitted},
        {"version 1 item with a new kind", raw(item(), {{"event_kind", "relabelled"}}), "inventory_event_kind_invalid"},
        {"version 2 item of another scope type", with(version2Item, {{"scope_type", "stock_batch"}}),
         "inventory_schema_scope_invalid"},
        {"version 2 item scoped elsewhere", with(version2Item, {{"scope_id", "item-2"}}),
         "inventory_resource_scope_identity_invalid"},
        {"movement of another item", raw(withPayload(movement(), {{"item_id", "item-2"}}), {{"schema_version", 2}}),
         "inventory_movement_item_scope_invalid"},
        {"version 1 movement of an unknown kind", raw(movement(), {{"event_kind", "lost"}}), "inventory_event_kind_invalid"},
        {"tenant with a blank", raw(item(), {{"schema_version", 2}, {"tenant_namespace", "clinic one"}}),
         "inventory_tenant_invalid"},
        {"unreserved schema of the module", raw(item(), {{"schema_name", "dental.stock_batch.v1"}}), kAdmitted},
        {"unreserved schema of another module", raw(item(), {{"module_id", "dental.lab"}, {"schema_name", "dental.tray.v1"}}),
         kAdmitted},
    });
    // A typed record of another module is not this check's, nor is a malformed one.
    EXPECT_EQ(admit(envelope("dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, "op-1", {})),
              kAdmitted);
    // No code comes back for a malformed result, unlike the finance admission, which answers with
    // one of its own.
    EXPECT_FALSE(InventoryResourceAdmission::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))));
    // Reservation goes by the full schema name with its version ending, so the same name ending in
    // v2 is not reserved. A reserved v1 name with schema_version 2 is a different case and is
    // still checked.
    EXPECT_TRUE(DentalInventoryResourceTypes::isReserved(QStringLiteral("dental.stock_movement.v1")));
    EXPECT_FALSE(DentalInventoryResourceTypes::isReserved(QStringLiteral("dental.stock_movement.v2")));
}
