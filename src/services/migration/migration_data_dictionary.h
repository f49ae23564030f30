#pragma once

#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/migration/migration_coverage_report.h"
#include "services/migration/migration_data_type_descriptor.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <memory>

// The flat description of every kind of clinical data the system keeps, sorted by stable id:
// one descriptor per synced entity type ("canonical:<type>") and one per dental resource
// schema version ("resource:<key>"), built from a lifecycle handler registry. Immutable.
class MigrationDataDictionary {
public:
    // StateErrors "migration_dictionary_bound_exceeded:<label>",
    // "migration_dictionary_duplicate_entry", "migration_dictionary_missing_<capability>_handler:<type>",
    // "migration_dictionary_unknown_resource_classification:<key>".
    static MigrationDataDictionary production(std::shared_ptr<const ClinicalResourceHandlerRegistry> registry);

    const QList<MigrationDataTypeDescriptor>& entries() const { return _entries; }
    const ClinicalResourceHandlerRegistry& registry() const { return *_registry; }
    const MigrationDataTypeDescriptor* entry(const QString& stableId) const;

    // A fresh report each call; missing handlers are recorded, never thrown.
    MigrationCoverageReport coverageReport() const;

    static MigrationDataTypeDescriptor canonicalDescriptor(const ClinicalCanonicalTypeDictionaryEntry& entry);
    static MigrationDataTypeDescriptor resourceDescriptor(const ClinicalResourceSchemaDictionaryEntry& entry);

private:
    explicit MigrationDataDictionary(std::shared_ptr<const ClinicalResourceHandlerRegistry> registry);

    std::shared_ptr<const ClinicalResourceHandlerRegistry> _registry;
    QList<MigrationDataTypeDescriptor> _entries;
    QStringList _expectedResourceStableIds;  // in foundation table order
    QHash<QString, qsizetype> _byStableId;
};
