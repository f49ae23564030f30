#pragma once

#include "services/clinical_resources/clinical_resource_envelope.h"

#include <QString>
#include <cstdint>
#include <optional>

// A supplier of the clinic ("dental.supplier.v1", scoped to the clinic's tenant namespace).
struct InventorySupplier {
    static constexpr std::int64_t MaxLeadTimeDays = 3'650;

    QString supplierId;
    QString businessName;
    bool active = true;
    bool preferred = false;
    std::int64_t leadTimeDays = 0;
    std::optional<QString> contactName;
    std::optional<QString> phone;
    std::optional<QString> email;
    std::optional<QString> address;
    std::optional<QString> taxIdentifier;

    // FormatError with the first code that applies (the envelope rules,
    // "inventory_supplier_scope_invalid", "inventory_supplier_tombstoned", the payload rules).
    static InventorySupplier fromEnvelope(const ClinicalResourceEnvelope& envelope, const QString& tenantNamespace);
};
