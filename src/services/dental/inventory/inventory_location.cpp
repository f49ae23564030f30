/*
 * Builds a storage location from a live envelope and supplies the list of kind names it may use.
 * Envelope rules come first, then the key set, then the fields one by one; the first failure
 * throws FormatError, so statement order decides the code reported. The kind stays as text in the
 * result, checked against the names that InventoryLocationKinds gives.
 */
#include "services/dental/inventory/inventory_location.h"

#include "services/dental/inventory/inventory_location_kind.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_configuration_envelope.h"
#include "services/dental/inventory/inventory_value.h"

const QStringList& InventoryLocation::kinds()
{
    // Built once from the enum's list, so the kinds accepted below follow that list without a
    // second table to maintain.
    static const QStringList k = [] {
        QStringList names;
        for (const InventoryLocationKind kind : InventoryLocationKinds::all())
            names.append(InventoryLocationKinds::wireName(kind));
        return names;
    }();
    return k;
}

InventoryLocation InventoryLocation::fromEnvelope(const ClinicalResourceEnvelope& e, const QString& tenantNamespace)
{
    InventoryConfigurationEnvelope::requireLive(
        e, tenantNamespace, QString::fromUtf16(DentalInventoryResourceTypes::LocationSchema), QStringLiteral("stock_location"));
    // requireLive leaves deletedAt alone, so a deleted location has to be stopped here.
    if (e.deletedAt)
        throw FormatError(QStringLiteral("inventory_location_tombstoned"));
    const JsonObject p = InventoryValue::snapshotMap(JsonValue(e.payload));
    // Only the description may be absent; the second list holds the required keys.
    InventoryValue::exactKeys(p, {QStringLiteral("description")},
                              {QStringLiteral("location_id"), QStringLiteral("kind"), QStringLiteral("name"),
                               QStringLiteral("active")});
    const auto field = [&p](const char* key) { return p.find(QString::fromLatin1(key)); };
    InventoryLocation l;
    l.locationId = InventoryValue::identifier(field("location_id"), QStringLiteral("inventory_location_id_invalid"));
    // The payload's id must equal both the scope id and the envelope id.
    if (l.locationId != e.scope.id || l.locationId != e.id)
        throw FormatError(QStringLiteral("inventory_location_identity_mismatch"));
    const JsonValue* kind = field("kind");
    // Presence and type are tested before stringPtr() is dereferenced, so keep this order. The
    // match is exact: "mobile" passes, "Mobile" does not.
    if (!kind || !kind->isString() || !kinds().contains(*kind->stringPtr()))
        throw FormatError(QStringLiteral("inventory_location_kind_invalid"));
    l.kind = *kind->stringPtr();
    l.name = InventoryValue::boundedText(field("name"), 256, QStringLiteral("inventory_location_name_invalid"));
    l.active = InventoryValue::boolean(field("active"), QStringLiteral("inventory_location_active_invalid"));
    l.description = InventoryValue::optionalText(field("description"), 512, QStringLiteral("inventory_location_description_invalid"));
    return l;
}
