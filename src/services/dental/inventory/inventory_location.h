#pragma once

#include "services/clinical_resources/clinical_resource_envelope.h"

#include <QString>
#include <QStringList>
#include <optional>

// A storage location of the clinic ("dental.inventory_location.v1", scoped to the location).
struct InventoryLocation {
    QString locationId;
    QString kind;  // one of kinds()
    QString name;
    bool active = true;
    std::optional<QString> description;

    // "central", "operatory", "sterilization", "refrigerator", "mobile", "custom".
    static const QStringList& kinds();
    // FormatError with the first code that applies (the envelope rules,
    // "inventory_location_tombstoned", then the payload rules in field order).
    static InventoryLocation fromEnvelope(const ClinicalResourceEnvelope& envelope, const QString& tenantNamespace);
};
