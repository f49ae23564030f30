#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <optional>

// The admission of the inventory records of module "dental.inventory": a decode result in, a
// rejection code or none out; stateless.
//
// A typed record of the module is decoded by its schema with its own tenant namespace (a
// tombstone meets the tombstone rules instead) and any failure answers the one code
// "inventory_value_malformed". A record this device cannot type that names one of the four
// reserved schemas must belong to the module ("inventory_schema_module_mismatch"), carry a
// valid tenant ("inventory_tenant_invalid"), the schema's scope
// ("inventory_schema_scope_invalid", "inventory_resource_scope_identity_invalid",
// "inventory_supplier_tenant_scope_invalid", "inventory_movement_item_scope_invalid"), an integer
// version of at least 1 ("inventory_schema_version_invalid") and, at version 1, one of the
// schema's kinds ("inventory_event_kind_invalid"); such a row is then kept as opaque. Every
// other record is not this check's concern.
class InventoryResourceAdmission {
public:
    InventoryResourceAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateRaw(const JsonObject& row);
};
