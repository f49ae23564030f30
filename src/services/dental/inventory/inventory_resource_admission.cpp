/*
 * Decides whether an inventory record may be admitted, answering nullopt for yes or not concerned
 * and a code for a refusal. Typed records of the module go through the full decoders, whose
 * results are dropped because just success or failure counts. Records that could not be typed fall
 * back to validateRaw, which checks the few raw fields that can be judged without decoding.
 */
#include "services/dental/inventory/inventory_resource_admission.h"

#include "runtime/halvyra_error.h"
#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_configuration_envelope.h"
#include "services/dental/inventory/inventory_item.h"
#include "services/dental/inventory/inventory_location.h"
#include "services/dental/inventory/inventory_movement.h"
#include "services/dental/inventory/inventory_supplier.h"
#include "services/dental/inventory/inventory_value.h"

namespace {

using Types = DentalInventoryResourceTypes;

std::optional<QString> code(const char* text)
{
    return QString::fromLatin1(text);
}

void decodeLive(const ClinicalResourceEnvelope& e)
{
    // The record is checked against its own tenant, so this tests that the tenant is well formed
    // and used consistently, not that it is a particular one.
    const QString& ns = e.tenantNamespace;
    if (e.schemaName == Types::ItemSchema)
        InventoryItem::fromEnvelope(e, ns);
    else if (e.schemaName == Types::LocationSchema)
        InventoryLocation::fromEnvelope(e, ns);
    else if (e.schemaName == Types::SupplierSchema)
        InventorySupplier::fromEnvelope(e, ns);
    else if (e.schemaName == Types::MovementSchema)
        InventoryMovement::fromEnvelope(e, ns);
    else
        throw HalvyraError(QStringLiteral("inventory_schema_unknown"));
}

} // namespace

std::optional<QString> InventoryResourceAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    if (result.isUnsupported())
        return validateRaw(result.document());
    // The support test comes first, so envelope() is read just for a supported result.
    if (!result.isSupported() || result.envelope().moduleId != Types::ModuleId)
        return std::nullopt;
    const ClinicalResourceEnvelope& e = result.envelope();
    try {
        if (!e.isTombstone())
            decodeLive(e);
        else if (e.schemaName == Types::MovementSchema)
            InventoryMovement::requireTombstone(e, e.tenantNamespace);
        else
            InventoryConfigurationEnvelope::requireTombstone(e, e.tenantNamespace);
    } catch (const HalvyraError&) {
        // The decoder's specific code is dropped here. Exceptions of types other than HalvyraError
        // pass through to the caller.
        return code("inventory_value_malformed");
    }
    return std::nullopt;
}

std::optional<QString> InventoryResourceAdmission::validateRaw(const JsonObject& row)
{
    const JsonValue* schema = row.find(QStringLiteral("schema_name"));
    if (!schema || !schema->isString() || !Types::isReserved(*schema->stringPtr()))
        return std::nullopt;
    const QString& schemaName = *schema->stringPtr();
    // A missing key and a value that is not a string both give nullopt, which never equals an
    // actual string.
    const auto text = [&row](const char* key) -> std::optional<QString> {
        const JsonValue* v = row.find(QString::fromLatin1(key));
        return v && v->isString() ? std::optional(*v->stringPtr()) : std::nullopt;
    };
    if (text("module_id") != QString::fromUtf16(Types::ModuleId))
        return code("inventory_schema_module_mismatch");
    const std::optional<QString> tenant = text("tenant_namespace");
    if (!tenant || !InventoryValue::isIdentifier(*tenant))
        return code("inventory_tenant_invalid");
    if (text("scope_type") != Types::scopeTypeOf(schemaName))
        return code("inventory_schema_scope_invalid");
    const std::optional<QString> scopeId = text("scope_id");
    if (schemaName == Types::ItemSchema || schemaName == Types::LocationSchema) {
        // An item or location is its own scope. The explicit scopeId test is needed because two
        // missing values would compare equal.
        if (!scopeId || scopeId != text("id"))
            return code("inventory_resource_scope_identity_invalid");
    } else if (schemaName == Types::SupplierSchema) {
        if (!scopeId || scopeId != tenant)
            return code("inventory_supplier_tenant_scope_invalid");
    } else {
        // Reached by the reserved schema left over, the movement, whose scope is the item named
        // inside the payload.
        const JsonValue* payload = row.find(QStringLiteral("payload"));
        const JsonValue* item = payload && payload->isObject() ? payload->objectPtr()->find(QStringLiteral("item_id")) : nullptr;
        if (!scopeId || !item || !item->isString() || *item->stringPtr() != *scopeId)
            return code("inventory_movement_item_scope_invalid");
    }
    const JsonValue* version = row.find(QStringLiteral("schema_version"));
    if (!version || !version->isInteger() || version->toInteger() < 1)
        return code("inventory_schema_version_invalid");
    // Event kinds are checked for version 1 alone: a version 2 row passes with an unfamiliar
    // event_kind, or with none.
    if (version->toInteger() == 1) {
        const std::optional<QString> kind = text("event_kind");
        if (!kind || !Types::eventKindsOf(schemaName).contains(*kind))
            return code("inventory_event_kind_invalid");
    }
    return std::nullopt;
}
