#pragma once

#include "runtime/instant.h"
#include "services/clinical_resources/clinical_resource_envelope.h"

#include <QString>
#include <cstdint>
#include <optional>

// One change of a stock quantity ("dental.stock_movement.v1", scoped to the item): opening
// stock, a delivery, an issue, use, waste, expiry, damage, a transfer between locations, a
// correction or a reversal. The event kind is the movement kind.
struct InventoryMovement {
    QString movementId;
    QString itemId;
    QString movementKind;
    QString batchId;
    QString locationId;
    std::int64_t baseQuantity = 0;  // signed only for a correction
    Instant occurredAt;
    std::optional<QString> patientId;
    std::optional<QString> encounterId;
    std::optional<QString> procedureId;
    std::optional<QString> sourceResourceId;
    std::optional<QString> reversesMovementId;
    std::optional<QString> lotNumber;
    std::optional<Instant> expiryDate;
    std::optional<Instant> openedDate;
    std::optional<Instant> receivedAt;
    std::optional<QString> reason;
    std::optional<QString> issuedBySnapshot;
    std::optional<std::int64_t> purchaseRatePaiseSnapshot;
    std::optional<std::int64_t> saleRatePaiseSnapshot;
    std::optional<QString> transferId;
    std::optional<QString> transferPeerLocationId;

    // The movement of a live envelope of the tenant; FormatError with the first code that
    // applies ("inventory_movement_..." codes, "inventory_tenant_invalid", "inventory_tenant_mismatch").
    static InventoryMovement fromEnvelope(const ClinicalResourceEnvelope& envelope, const QString& tenantNamespace);
    // A deleted movement: empty payload, the movement's type and identity; a correction link,
    // reference ids and a patient are allowed. "inventory_movement_tombstone_invalid",
    // "inventory_movement_identity_invalid", "inventory_movement_actor_invalid".
    static void requireTombstone(const ClinicalResourceEnvelope& envelope, const QString& tenantNamespace);
};
