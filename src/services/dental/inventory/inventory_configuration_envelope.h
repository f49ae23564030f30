#pragma once

#include "services/clinical_resources/clinical_resource_envelope.h"

#include <QString>

// The envelope rules that inventory items, locations and suppliers share.
class InventoryConfigurationEnvelope {
public:
    InventoryConfigurationEnvelope() = delete;

    // A live record, in order: "inventory_tenant_invalid", "inventory_tenant_mismatch",
    // "inventory_resource_type_invalid" (module, schema, version 1, kind "configured", scope
    // type), "inventory_resource_identity_invalid", "inventory_resource_actor_invalid",
    // "inventory_resource_linkage_invalid" (a patient, parent, root, correction or supersedes
    // link, or reference ids). Envelope instants are UTC by construction.
    static void requireLive(const ClinicalResourceEnvelope& e, const QString& tenantNamespace, const QString& schemaName,
                            const QString& scopeType);
    // A deleted item, location or supplier: empty payload and the record's identity, else
    // "inventory_configuration_tombstone_invalid", "inventory_resource_identity_invalid",
    // "inventory_resource_actor_invalid".
    static void requireTombstone(const ClinicalResourceEnvelope& e, const QString& tenantNamespace);
    // "inventory_tenant_invalid", "inventory_tenant_mismatch".
    static void requireTenant(const ClinicalResourceEnvelope& e, const QString& tenantNamespace);
};
