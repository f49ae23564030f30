#pragma once

#include "services/clinical_resources/clinical_resource_projection_dispatcher.h"

#include <QList>
#include <QSet>
#include <QString>
#include <optional>

// How a projection is owned.
enum class ClinicalResourceProjectionOwnershipKind { durable, pureFoldNoTarget, readerOnly };

// One projection's owner: its id, how it is owned and, for a durable projection only, the table
// it owns.
struct ClinicalResourceProjectionOwnershipEntry {
    QString projectionId;
    ClinicalResourceProjectionOwnershipKind kind;
    std::optional<QString> ownerTable;
};

// The 26 projections fed by clinical resources, in their fixed order; one is durable
// ("dental-image-gallery-v1", owning clinical_resource_reader_health).
class ClinicalResourceProjectionOwnershipCatalog {
public:
    static const QList<ClinicalResourceProjectionOwnershipEntry>& entries();
    static std::optional<ClinicalResourceProjectionOwnershipEntry> resolve(const QString& projectionId);
    // The reader-health dispatcher when the gallery projection is durable; nothing otherwise.
    // ArgumentErrors of the dispatcher (tenant set, page size).
    static std::optional<ClinicalResourceProjectionDispatcher> dispatcherFor(
        ClinicalResourceProjectionDispatcher::Decode decode, const QSet<QString>& tenantNamespaces,
        int pageSize = ClinicalResourceProjectionDispatcher::DefaultPageSize);
};
