#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_scope_type.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// One decoded clinical resource: an immutable, versioned record of a dental or specialty
// module. Built only by ClinicalResourceCodec from a supported envelope; the payload is a
// canonical snapshot (frozen, keys in canonical order).
struct ClinicalResourceEnvelope {
    QString id;
    QString tenantNamespace;
    QString moduleId;
    QString schemaName;
    std::int64_t schemaVersion = 0;
    ClinicalResourceScope scope;
    std::optional<QString> patientId;
    std::optional<QString> parentResourceId;
    std::optional<QString> rootResourceId;
    QString eventKind;
    JsonObject payload;
    Instant createdAt;
    Instant recordedAt;
    QString actorUserId;
    QString actorDeviceId;
    std::optional<QString> correctionOfId;
    std::optional<QString> supersedesId;
    QStringList referenceIds;  // empty when the envelope has none
    std::optional<Instant> deletedAt;

    bool isTombstone() const { return deletedAt.has_value(); }
    // The envelope's own wire object (optional keys omitted when absent).
    JsonObject toJson() const;
    bool operator==(const ClinicalResourceEnvelope& other) const;
};
