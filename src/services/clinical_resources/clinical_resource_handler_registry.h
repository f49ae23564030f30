#pragma once

#include "services/clinical_resources/clinical_canonical_type_dictionary_entry.h"
#include "services/clinical_resources/clinical_resource_lifecycle_handler_catalog.h"
#include "services/clinical_resources/clinical_resource_lifecycle_providers.h"
#include "services/clinical_resources/clinical_resource_schema_dictionary_entry.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/sync/sync_entity_type.h"

#include <QHash>
#include <QList>
#include <QString>
#include <memory>

// Which handler every kind of clinical data needs at each stage of its life, and the
// catalogue that supplies them. Immutable once built, so one registry may be shared by any
// number of threads.
class ClinicalResourceHandlerRegistry {
public:
    // Copies the tables (version 1 and encrypted-database backup for every canonical row, the
    // canonical export and backup ids for every resource row). ClinicalLifecycleCoverageException
    // ["duplicate-entry"] when an entity type or a resource key repeats.
    ClinicalResourceHandlerRegistry(const QList<ClinicalCanonicalTypeDictionaryEntry>& canonicalTypes,
                                    const QList<ClinicalResourceSchemaDictionaryEntry>& resourceSchemas,
                                    std::shared_ptr<const ClinicalResourceLifecycleHandlerCatalog> catalog);

    // Over the built-in tables.
    static ClinicalResourceHandlerRegistry foundation(std::shared_ptr<const ClinicalResourceLifecycleHandlerCatalog> catalog);
    static QList<ClinicalCanonicalTypeDictionaryEntry> foundationCanonicalTypes();

    // In table order.
    const QList<ClinicalCanonicalTypeDictionaryEntry>& canonicalTypes() const { return _canonical; }
    const QList<ClinicalResourceSchemaDictionaryEntry>& resourceSchemas() const { return _resources; }
    const ClinicalCanonicalTypeDictionaryEntry* canonicalType(const QString& entityType) const;
    const ClinicalResourceSchemaDictionaryEntry* resourceSchema(const QString& key) const;
    const ClinicalResourceLifecycleHandlerCatalog& catalog() const { return *_catalog; }

    // Returns when every canonical type (and every version of every support given) has its
    // handlers; otherwise throws ClinicalLifecycleCoverageException with every issue found,
    // sorted by code unit. Any support at all is an issue in the reader-only phase.
    void requireComplete(const QList<ClinicalResourceSupport>& supports, bool requireAdvertised) const;

    // The writer bound as "canonical|<type>|writer|<writer handler id>" by a
    // ClinicalCanonicalWriterHandler; empty when the type has no table or no such writer.
    ClinicalCanonicalWriter resolveCanonicalWriter(SyncEntityType entityType) const;

private:
    QList<ClinicalCanonicalTypeDictionaryEntry> _canonical;
    QList<ClinicalResourceSchemaDictionaryEntry> _resources;
    QHash<QString, qsizetype> _canonicalIndex;
    QHash<QString, qsizetype> _resourceIndex;
    std::shared_ptr<const ClinicalResourceLifecycleHandlerCatalog> _catalog;
};
