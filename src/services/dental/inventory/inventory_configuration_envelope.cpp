/*
 * Checks the envelope of an inventory configuration record before its payload is read, and throws
 * FormatError with a code at the first rule broken. Live records go through requireLive, which
 * begins with requireTenant; deleted ones go through requireTombstone, which makes its own tenant
 * comparison. Neither looks at deletedAt, so the caller has to know which of the two applies.
 */
#include "services/dental/inventory/inventory_configuration_envelope.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_value.h"

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// For the optional ids presence alone counts, whatever the id holds.
bool hasLinks(const ClinicalResourceEnvelope& e)
{
    return e.patientId || e.parentResourceId || e.rootResourceId || e.correctionOfId || e.supersedesId
        || !e.referenceIds.isEmpty();
}

} // namespace

void InventoryConfigurationEnvelope::requireTenant(const ClinicalResourceEnvelope& e, const QString& tenantNamespace)
{
    // The expected tenant is checked for form before the comparison, so a malformed one is refused
    // even when the envelope carries the same text.
    if (!InventoryValue::isIdentifier(tenantNamespace))
        refuse("inventory_tenant_invalid");
    if (e.tenantNamespace != tenantNamespace)
        refuse("inventory_tenant_mismatch");
}

void InventoryConfigurationEnvelope::requireLive(const ClinicalResourceEnvelope& e, const QString& tenantNamespace,
                                                 const QString& schemaName, const QString& scopeType)
{
    requireTenant(e, tenantNamespace);
    if (e.moduleId != DentalInventoryResourceTypes::ModuleId || e.schemaName != schemaName || e.schemaVersion != 1
        || e.eventKind != u"configured" || ClinicalResourceScopeTypes::wireName(e.scope.type) != scopeType)
        refuse("inventory_resource_type_invalid");
    // Only the form of the two ids is checked here. Whether they agree with each other and with
    // the payload is left to the record's own fromEnvelope.
    if (!InventoryValue::isIdentifier(e.id) || !InventoryValue::isIdentifier(e.scope.id))
        refuse("inventory_resource_identity_invalid");
    if (!InventoryValue::isIdentifier(e.actorUserId) || !InventoryValue::isIdentifier(e.actorDeviceId))
        refuse("inventory_resource_actor_invalid");
    if (hasLinks(e))
        refuse("inventory_resource_linkage_invalid");
}

void InventoryConfigurationEnvelope::requireTombstone(const ClinicalResourceEnvelope& e, const QString& tenantNamespace)
{
    // A foreign tenant or wrong module gets the tombstone code here, not the separate codes that
    // requireLive uses.
    if (!e.payload.isEmpty() || e.tenantNamespace != tenantNamespace || e.moduleId != DentalInventoryResourceTypes::ModuleId
        || e.schemaVersion != 1 || e.eventKind != u"configured" || hasLinks(e))
        refuse("inventory_configuration_tombstone_invalid");
    if (!InventoryValue::isIdentifier(e.id) || !InventoryValue::isIdentifier(e.scope.id))
        refuse("inventory_resource_identity_invalid");
    if (!InventoryValue::isIdentifier(e.actorUserId) || !InventoryValue::isIdentifier(e.actorDeviceId))
        refuse("inventory_resource_actor_invalid");
    const QString scope = ClinicalResourceScopeTypes::wireName(e.scope.type);
    // With no payload to name the record, schema, scope type and scope id must agree. An item "a1"
    // needs scope stock_item with id "a1"; a supplier needs scope clinic with the tenant namespace
    // as id. A stock movement fits no branch and is refused.
    const bool fits = (e.schemaName == DentalInventoryResourceTypes::ItemSchema && scope == u"stock_item" && e.scope.id == e.id)
        || (e.schemaName == DentalInventoryResourceTypes::LocationSchema && scope == u"stock_location" && e.scope.id == e.id)
        || (e.schemaName == DentalInventoryResourceTypes::SupplierSchema && scope == u"clinic"
            && e.scope.id == e.tenantNamespace);
    if (!fits)
        refuse("inventory_configuration_tombstone_invalid");
}
