/*
 * Turns a stock movement envelope into a checked InventoryMovement, or throws a FormatError at the
 * first rule that fails. The envelope's own rules run first, then the payload is copied and its
 * key set checked, and then each field is read through the InventoryValue readers. Where payload
 * and envelope state the same fact, such as the id, item, kind, patient, time, links or reversal,
 * the two must agree. Rules that span several fields come last because they compare values already
 * decoded. Deleted movements take the separate requireTombstone path, which has no payload to
 * read; neither path keeps state between calls.
 */
#include "services/dental/inventory/inventory_movement.h"

#include "runtime/format_error.h"
#include "services/dental/inventory/dental_inventory_resource_types.h"
#include "services/dental/inventory/inventory_configuration_envelope.h"
#include "services/dental/inventory/inventory_value.h"

#include <QSet>
#include <algorithm>

namespace {

// Being noreturn, it lets the code after a failed check use the checked value without an else
// branch.
[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

// Builds the code handed to a field reader, so "batch_invalid" is reported as
// "inventory_movement_batch_invalid".
QString code(const char* suffix)
{
    return QStringLiteral("inventory_movement_") + QLatin1String(suffix);
}

// Shared by the live and the tombstone path. The stockItem scope matters beyond the type itself:
// both paths treat scope.id as the item's id.
bool isMovementType(const ClinicalResourceEnvelope& e)
{
    return e.moduleId == DentalInventoryResourceTypes::ModuleId && e.schemaName == DentalInventoryResourceTypes::MovementSchema
        && e.schemaVersion == 1 && e.scope.type == ClinicalResourceScopeType::stockItem;
}

// 24 * 3600 * 1,000,000 microseconds; the value does not fit in 32 bits.
constexpr std::int64_t MicrosPerDay = 86'400'000'000LL;

// The UTC calendar day of an instant, as its midnight.
Instant dayOf(Instant at)
{
    const std::int64_t m = at.micros();
    // Integer division truncates toward zero, so instants before 1970 need the shifted form to
    // round down. For m = -1 it gives (-1 - 86,400,000,000 + 1) / 86,400,000,000 = -1, the day
    // before the epoch, where plain division would give day 0.
    return Instant::fromMicros((m >= 0 ? m / MicrosPerDay : (m - MicrosPerDay + 1) / MicrosPerDay) * MicrosPerDay);
}

} // namespace

InventoryMovement InventoryMovement::fromEnvelope(const ClinicalResourceEnvelope& e, const QString& tenantNamespace)
{
    // Runs before every other check, so a tenant failure is reported ahead of a wrong type or a
    // deleted record.
    InventoryConfigurationEnvelope::requireTenant(e, tenantNamespace);
    if (!isMovementType(e))
        refuse("inventory_movement_resource_type_invalid");
    // created_at and recorded_at are UTC instants by the envelope's own type.
    if (e.deletedAt)
        refuse("inventory_movement_tombstoned");
    // A movement stands alone in the resource tree. Its only link to another movement is
    // correctionOfId, matched below with reverses_movement_id.
    if (e.parentResourceId || e.rootResourceId || e.supersedesId)
        refuse("inventory_movement_linkage_invalid");
    const QStringList& kinds = DentalInventoryResourceTypes::movementKinds();
    if (!kinds.contains(e.eventKind))
        refuse("inventory_movement_kind_invalid");
    const JsonObject p = InventoryValue::snapshotMap(JsonValue(e.payload));
    // The first list holds the optional keys and the second the required ones. Both have the same
    // type, so swapping them would still compile.
    InventoryValue::exactKeys(
        p,
        {QStringLiteral("patient_id"), QStringLiteral("encounter_id"), QStringLiteral("procedure_id"),
         QStringLiteral("source_resource_id"), QStringLiteral("reverses_movement_id"), QStringLiteral("lot_number"),
         QStringLiteral("expiry_date"), QStringLiteral("opened_date"), QStringLiteral("received_at"),
         QStringLiteral("reason"), QStringLiteral("issued_by_snapshot"), QStringLiteral("purchase_rate_paise_snapshot"),
         QStringLiteral("sale_rate_paise_snapshot"), QStringLiteral("transfer_id"), QStringLiteral("transfer_peer_location_id")},
        {QStringLiteral("movement_id"), QStringLiteral("item_id"), QStringLiteral("movement_kind"), QStringLiteral("batch_id"),
         QStringLiteral("location_id"), QStringLiteral("base_quantity"), QStringLiteral("occurred_at")});
    // Gives a pointer into p, or null when the key is absent; the readers take that null as a
    // missing value.
    const auto field = [&p](const char* key) { return p.find(QString::fromLatin1(key)); };

    InventoryMovement m;
    // Identity.
    m.movementId = InventoryValue::identifier(field("movement_id"), code("identity_invalid"));
    m.itemId = InventoryValue::identifier(field("item_id"), code("identity_invalid"));
    const JsonValue* kind = field("movement_kind");
    // The null and string tests must precede the dereference. Item and kind are each held twice,
    // in the payload and on the envelope, and a record whose copies differ is refused.
    if (m.movementId != e.id || m.itemId != e.scope.id || !kind || !kind->isString() || *kind->stringPtr() != e.eventKind)
        refuse("inventory_movement_identity_mismatch");
    m.movementKind = e.eventKind;
    m.patientId = InventoryValue::optionalIdentifier(field("patient_id"), code("patient_invalid"));
    if (m.patientId != e.patientId)
        refuse("inventory_movement_patient_mismatch");
    m.occurredAt = InventoryValue::timestamp(field("occurred_at"), code("timestamp_invalid"));
    if (m.occurredAt != e.recordedAt)
        refuse("inventory_movement_timestamp_mismatch");

    // Links: the payload's links are exactly the envelope's reference ids.
    m.procedureId = InventoryValue::optionalIdentifier(field("procedure_id"), code("link_invalid"));
    m.sourceResourceId = InventoryValue::optionalIdentifier(field("source_resource_id"), code("link_invalid"));
    m.encounterId = InventoryValue::optionalIdentifier(field("encounter_id"), code("encounter_invalid"));
    QStringList linked;
    // Gathers just the links that are present, so a movement without links needs an empty
    // reference list.
    for (const auto& link : {m.encounterId, m.procedureId, m.sourceResourceId})
        if (link)
            linked << *link;
    QStringList references = e.referenceIds;
    std::sort(linked.begin(), linked.end());
    std::sort(references.begin(), references.end());
    // Both lists are sorted, so their order does not matter, but repeats do: if encounter and
    // source are both "a" and the references are ["a", "a"], the lists match yet the set has size
    // 1 against 2, and the record is refused.
    if (linked != references || QSet<QString>(references.begin(), references.end()).size() != references.size())
        refuse("inventory_movement_reference_mismatch");
    m.reversesMovementId = InventoryValue::optionalIdentifier(field("reverses_movement_id"), code("reversal_invalid"));
    // Compares two optionals, so both absent also counts as agreement.
    if (m.reversesMovementId != e.correctionOfId)
        refuse("inventory_movement_reversal_mismatch");

    // The remaining fields.
    m.batchId = InventoryValue::identifier(field("batch_id"), code("batch_invalid"));
    m.locationId = InventoryValue::identifier(field("location_id"), code("location_invalid"));
    const bool correction = m.movementKind == u"correction";
    // Direction is carried by the kind, so a negative quantity is accepted for a correction alone;
    // zero is refused in both branches, with the same code.
    m.baseQuantity = correction ? InventoryValue::signedNonZeroInteger(field("base_quantity"))
                                : InventoryValue::positiveInteger(field("base_quantity"), code("quantity_invalid"));
    m.lotNumber = InventoryValue::optionalText(field("lot_number"), 256, code("lot_invalid"));
    m.expiryDate = InventoryValue::expiryDate(field("expiry_date"), code("expiry_invalid"));
    // An absent key is skipped, but an explicit null reaches the reader and is refused. The two
    // rate fields below behave the same way, unlike the optional text, identifier and date fields,
    // where null equals absent.
    if (const JsonValue* received = field("received_at"))
        m.receivedAt = InventoryValue::timestamp(received, code("received_at_invalid"));
    m.openedDate = InventoryValue::expiryDate(field("opened_date"), code("opened_date_invalid"));
    m.reason = InventoryValue::optionalText(field("reason"), 1024, code("reason_invalid"));
    m.issuedBySnapshot = InventoryValue::optionalText(field("issued_by_snapshot"), 256, code("issued_by_invalid"));
    if (const JsonValue* rate = field("purchase_rate_paise_snapshot"))
        m.purchaseRatePaiseSnapshot = InventoryValue::nonNegativeInteger(rate, code("rate_invalid"));
    if (const JsonValue* rate = field("sale_rate_paise_snapshot"))
        m.saleRatePaiseSnapshot = InventoryValue::nonNegativeInteger(rate, code("rate_invalid"));
    m.transferId = InventoryValue::optionalIdentifier(field("transfer_id"), code("transfer_invalid"));
    m.transferPeerLocationId = InventoryValue::optionalIdentifier(field("transfer_peer_location_id"), code("transfer_invalid"));

    // The record's own rules.
    if (!InventoryValue::isIdentifier(e.actorUserId) || !InventoryValue::isIdentifier(e.actorDeviceId))
        refuse("inventory_movement_actor_invalid");
    if (m.openedDate) {
        // Opened and expiry dates are UTC midnights, so the instants are cut to their day first.
        // With a movement at 18:00 on the 5th, an opening on the 5th passes and one on the 6th is
        // late; opening on the expiry day itself still passes.
        const bool late = *m.openedDate > dayOf(m.occurredAt);
        const bool early = m.receivedAt && *m.openedDate < dayOf(*m.receivedAt);
        const bool expired = m.expiryDate && *m.openedDate > *m.expiryDate;
        if (late || early || expired)
            refuse("inventory_movement_opened_date_invalid");
    }
    const bool transfer = m.movementKind == u"transferred_out" || m.movementKind == u"transferred_in";
    if (transfer) {
        // A transfer names its transfer id and a different location on the other side, and belongs
        // to no patient or procedure.
        if (!m.transferId || !m.transferPeerLocationId || *m.transferPeerLocationId == m.locationId || m.patientId
            || m.procedureId)
            refuse("inventory_movement_transfer_invalid");
    } else if (m.transferId || m.transferPeerLocationId) {
        refuse("inventory_movement_transfer_invalid");
    }
    // Holds both ways: a reversal must name the movement it reverses, and no other kind may, not
    // even a correction.
    if ((m.movementKind == u"reversal") != m.reversesMovementId.has_value())
        refuse("inventory_movement_reversal_invalid");
    if (m.reversesMovementId && *m.reversesMovementId == m.movementId)
        refuse("inventory_movement_reversal_self_invalid");
    static const QStringList reasonFree{QStringLiteral("opening"), QStringLiteral("received"),
                                        QStringLiteral("transferred_out"), QStringLiteral("transferred_in")};
    // Kinds outside the list, such as wasted, damaged, correction or reversal, must say why the
    // stock changed.
    if (!m.reason && !reasonFree.contains(m.movementKind))
        refuse("inventory_movement_reason_required");
    const bool issue = m.movementKind == u"issued" || m.movementKind == u"used";
    if ((m.encounterId || m.issuedBySnapshot) && !issue)
        refuse("inventory_movement_issue_snapshot_invalid");
    // Follows the issue check, so it concerns issued and used movements: an encounter needs its
    // patient named too.
    if (m.encounterId && !m.patientId)
        refuse("inventory_movement_encounter_invalid");
    return m;
}

void InventoryMovement::requireTombstone(const ClinicalResourceEnvelope& e, const QString& tenantNamespace)
{
    // The payload must be empty, so nothing can be cross-checked against it; the identity is taken
    // from the envelope's id and scope id alone. Whether the envelope is deleted is for the caller
    // to establish, as deletedAt is not read here.
    if (!e.payload.isEmpty() || e.tenantNamespace != tenantNamespace || !isMovementType(e)
        || !DentalInventoryResourceTypes::movementKinds().contains(e.eventKind) || e.parentResourceId || e.rootResourceId
        || e.supersedesId)
        refuse("inventory_movement_tombstone_invalid");
    if (!InventoryValue::isIdentifier(e.id) || !InventoryValue::isIdentifier(e.scope.id))
        refuse("inventory_movement_identity_invalid");
    if (!InventoryValue::isIdentifier(e.actorUserId) || !InventoryValue::isIdentifier(e.actorDeviceId))
        refuse("inventory_movement_actor_invalid");
}
