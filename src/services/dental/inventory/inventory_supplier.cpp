/*
 * Decodes a supplier envelope into an InventorySupplier, throwing a FormatError at the first
 * failed rule. Envelope, scope and deletion checks come before the payload is copied, its keys
 * checked and its fields read in turn.
 */
#include "services/dental/inventory/inventory_supplier.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_configuration_envelope.h"
#include "services/dental/inventory/inventory_value.h"

InventorySupplier InventorySupplier::fromEnvelope(const ClinicalResourceEnvelope& e, const QString& tenantNamespace)
{
    InventoryConfigurationEnvelope::requireLive(e, tenantNamespace, QString::fromUtf16(DentalInventoryResourceTypes::SupplierSchema),
                                                QStringLiteral("clinic"));
    // A supplier belongs to the whole clinic, so its scope id is the tenant namespace itself, not
    // the supplier's id.
    if (e.scope.id != tenantNamespace)
        throw FormatError(QStringLiteral("inventory_supplier_scope_invalid"));
    if (e.deletedAt)
        throw FormatError(QStringLiteral("inventory_supplier_tombstoned"));
    const JsonObject p = InventoryValue::snapshotMap(JsonValue(e.payload));
    // Optional keys first, required keys second. Active, preferred and lead time must be present,
    // so the struct's defaults never stand in for a missing key.
    InventoryValue::exactKeys(p,
                              {QStringLiteral("contact_name"), QStringLiteral("phone"), QStringLiteral("email"),
                               QStringLiteral("address"), QStringLiteral("tax_identifier")},
                              {QStringLiteral("supplier_id"), QStringLiteral("business_name"), QStringLiteral("active"),
                               QStringLiteral("preferred"), QStringLiteral("lead_time_days")});
    const auto field = [&p](const char* key) { return p.find(QString::fromLatin1(key)); };
    InventorySupplier s;
    s.supplierId = InventoryValue::identifier(field("supplier_id"), QStringLiteral("inventory_supplier_id_invalid"));
    // The payload repeats the envelope's id, and the two must match.
    if (s.supplierId != e.id)
        throw FormatError(QStringLiteral("inventory_supplier_identity_mismatch"));
    s.businessName = InventoryValue::boundedText(field("business_name"), 256, QStringLiteral("inventory_supplier_name_invalid"));
    s.active = InventoryValue::boolean(field("active"), QStringLiteral("inventory_supplier_active_invalid"));
    s.preferred = InventoryValue::boolean(field("preferred"), QStringLiteral("inventory_supplier_preferred_invalid"));
    // One code covers a missing, non-integer or negative lead time and one over the limit: 3650
    // passes, 3651 is refused.
    const QString leadCode = QStringLiteral("inventory_supplier_lead_time_invalid");
    s.leadTimeDays = InventoryValue::nonNegativeInteger(field("lead_time_days"), leadCode);
    if (s.leadTimeDays > MaxLeadTimeDays)
        throw FormatError(leadCode);
    // Shared by the five contact fields, so the code does not tell which one failed. Each may be
    // absent or null, and the limit of 512 counts UTF-8 bytes, not characters.
    const QString contactCode = QStringLiteral("inventory_supplier_contact_invalid");
    s.contactName = InventoryValue::optionalText(field("contact_name"), 512, contactCode);
    s.phone = InventoryValue::optionalText(field("phone"), 512, contactCode);
    s.email = InventoryValue::optionalText(field("email"), 512, contactCode);
    s.address = InventoryValue::optionalText(field("address"), 512, contactCode);
    s.taxIdentifier = InventoryValue::optionalText(field("tax_identifier"), 512, contactCode);
    return s;
}
