/*
 * Flattens the registry's canonical types and resource schemas into one sorted list of descriptors
 * and measures how completely they are covered. The constructor does the building: it converts
 * both sources, sorts, then indexes by stable id, and throws on the first entry it cannot
 * describe. After that the const methods only read. coverageReport compares the list with the
 * expected ids and asks the registry's catalog about the handlers, sorting gaps into those that
 * block and those that are merely pending.
 */
#include "services/migration/migration_data_dictionary.h"

#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_foundation_tables.h"

#include <algorithm>

namespace {

using Descriptor = MigrationDataTypeDescriptor;
using Requirement = ClinicalResourceLifecycleHandlerRequirement;

// Compares UTF-16 code units, so the order does not depend on the locale.
bool textLess(const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); }

void sortByStableId(QList<Descriptor>& list)
{
    std::stable_sort(list.begin(), list.end(),
                     [](const Descriptor& a, const Descriptor& b) { return textLess(a.stableId(), b.stableId()); });
}

// The bound counts ids before repeats are removed, so more than 512 throw even if many are equal.
// Sorting must come before std::unique, which drops only neighbouring repeats.
QStringList sortedUnique(const QStringList& ids, const QString& label)
{
    QStringList list = Descriptor::bounded(ids, label);
    std::sort(list.begin(), list.end(), textLess);
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Takes the first match in the order given. The callers pass the registry's order, because the
// descriptor sorts its requirements only when it is constructed. No match throws, which stops the
// dictionary from being built.
QString firstHandlerOf(const QList<Requirement>& requirements, ClinicalResourceLifecycleCapability capability,
                       const QString& entityType)
{
    for (const auto& r : requirements)
        if (r.capability == capability)
            return r.handlerId;
    throw StateError(QStringLiteral("migration_dictionary_missing_") + clinicalValueName(capability)
                     + QStringLiteral("_handler:") + entityType);
}

// The class follows from the retention policy id alone. A schema with a policy not listed here
// throws, so a new retention policy has to be added to one of the two groups before a schema can
// use it.
CanonicalDataClassification resourceClassification(const ClinicalResourceSchemaDictionaryEntry& entry)
{
    const QString& id = entry.retentionPolicyId;
    if (id == u"clinic-operational-resource-v1" || id == u"clinic-ledger-resource-v1" || id == u"financial-policy-v1")
        return CanonicalDataClassification::canonicalOperational;
    if (id == u"patient-clinical-resource-v1" || id == u"patient-experience-retention-v1")
        return CanonicalDataClassification::canonicalClinical;
    throw StateError(QStringLiteral("migration_dictionary_unknown_resource_classification:") + entry.key());
}

} // namespace

MigrationDataTypeDescriptor MigrationDataDictionary::canonicalDescriptor(const ClinicalCanonicalTypeDictionaryEntry& e)
{
    Descriptor::Fields f;
    // Filled first because the export, backup and writer values below are derived from this list.
    f.lifecycleRequirements = Descriptor::bounded(e.requiredLifecycleHandlers(),
                                                  QStringLiteral("canonical_lifecycle_handlers:") + e.entityType);
    f.stableId = QStringLiteral("canonical:") + e.entityType;
    f.kind = MigrationDataTypeKind::canonical;
    f.tableName = e.tableName;
    f.classification = e.classification;
    f.schemaVersion = 1;
    // A type without a patient key column gets the text "none" instead of an empty string, since
    // coverageReport treats an empty scope policy as an invalid entry.
    f.scopePolicyId = e.patientKeyColumn.value_or(QStringLiteral("none"));
    f.validatorWriterId = e.writerHandlerId;
    f.exportStrategy = e.exportStrategy;
    f.restoreOrder = e.restoreOrder;
    f.retentionPolicyId = clinicalValueName(e.retentionStrategy);
    f.erasurePolicyId = clinicalValueName(e.erasureStrategy);
    f.mediaReferenceFields = e.mediaReferenceFields;
    f.boundsPolicyId = e.boundsPolicyId;
    f.projectionPolicyId = clinicalValueName(e.projectionStrategy);
    f.exportCodecId = firstHandlerOf(f.lifecycleRequirements, ClinicalResourceLifecycleCapability::exportCapability,
                                     e.entityType);
    f.backupRestoreId =
        firstHandlerOf(f.lifecycleRequirements, ClinicalResourceLifecycleCapability::backupRestore, e.entityType);
    // A canonical type needs a writer exactly when its requirements name one; resource schemas
    // bring their own answer instead.
    f.writerRequirement = std::any_of(f.lifecycleRequirements.begin(), f.lifecycleRequirements.end(),
                                      [](const Requirement& r) {
                                          return r.capability == ClinicalResourceLifecycleCapability::writer;
                                      })
                              ? ClinicalResourceWriterRequirement::required
                              : ClinicalResourceWriterRequirement::readerOnly;
    return Descriptor(std::move(f));
}

// Leaves tableName and restoreOrder unset, so both appear as null in the JSON. A canonical
// descriptor in turn leaves moduleId and schemaName unset.
MigrationDataTypeDescriptor MigrationDataDictionary::resourceDescriptor(const ClinicalResourceSchemaDictionaryEntry& e)
{
    Descriptor::Fields f;
    const QString key = e.key();
    f.lifecycleRequirements =
        Descriptor::bounded(e.requiredLifecycleHandlers(), QStringLiteral("resource_lifecycle_handlers:") + key);
    f.stableId = QStringLiteral("resource:") + key;
    f.kind = MigrationDataTypeKind::clinicalResource;
    f.moduleId = e.moduleId;
    f.schemaName = e.schemaName;
    f.classification = resourceClassification(e);
    f.schemaVersion = e.schemaVersion;
    f.scopePolicyId = e.scopePolicyId;
    f.validatorWriterId = e.validatorWriterId;
    f.exportStrategy = ClinicalExportStrategy::canonicalResourceJsonl;
    f.retentionPolicyId = e.retentionPolicyId;
    f.erasurePolicyId = e.erasurePolicyId;
    f.mediaReferenceFields = e.mediaReferenceFields;
    f.boundsPolicyId = e.boundsPolicyId;
    f.projectionPolicyId = e.projectionPolicyId;
    // The codec and backup ids are constants shared by the resource schemas, not looked up among
    // the requirements as for canonical types.
    f.exportCodecId = QString::fromUtf16(ClinicalResourceSchemaDictionaryEntry::ExportCodecId);
    f.backupRestoreId = QString::fromUtf16(ClinicalResourceSchemaDictionaryEntry::BackupRestoreId);
    f.writerRequirement = e.writerRequirement();
    return Descriptor(std::move(f));
}

// The registry must not be null, as it is dereferenced at once. The body reads _registry because
// the parameter has been moved from.
MigrationDataDictionary::MigrationDataDictionary(std::shared_ptr<const ClinicalResourceHandlerRegistry> registry)
    : _registry(std::move(registry))
{
    QList<Descriptor> all;
    for (const auto& entry : Descriptor::bounded(_registry->canonicalTypes(), QStringLiteral("canonical_registry")))
        all.append(canonicalDescriptor(entry));
    QList<ClinicalResourceSchemaDictionaryEntry> resources =
        Descriptor::bounded(_registry->resourceSchemas(), QStringLiteral("resource_registry"));
    // Sorting by key before converting makes the outcome independent of registry order: if several
    // schemas have an unknown classification, the one with the lowest key is reported.
    std::stable_sort(resources.begin(), resources.end(),
                     [](const auto& a, const auto& b) { return textLess(a.key(), b.key()); });
    for (const auto& entry : resources)
        all.append(resourceDescriptor(entry));
    // This bound covers both sources together: 300 canonical types and 300 schemas each pass their
    // own check, but the 600 entries throw here.
    _entries = Descriptor::bounded(all, QStringLiteral("entries"));
    sortByStableId(_entries);
    // The expected ids come from the foundation tables and not from the registry, so
    // coverageReport can notice a schema that the registry does not hold.
    for (const auto& row : Descriptor::bounded(ClinicalResourceFoundationTables::resourceSchemas(),
                                               QStringLiteral("expected_resource_schema")))
        _expectedResourceStableIds << QStringLiteral("resource:") + row.key();
    // The index stores positions, so it has to be built after the sort, and _entries must not be
    // reordered afterwards. A repeated id throws instead of hiding one of the two entries.
    for (qsizetype i = 0; i < _entries.size(); ++i) {
        if (_byStableId.contains(_entries[i].stableId()))
            throw StateError(QStringLiteral("migration_dictionary_duplicate_entry"));
        _byStableId.insert(_entries[i].stableId(), i);
    }
}

MigrationDataDictionary MigrationDataDictionary::production(std::shared_ptr<const ClinicalResourceHandlerRegistry> registry)
{
    return MigrationDataDictionary(std::move(registry));
}

// The pointer refers into _entries and is valid only while this dictionary lives; an unknown id
// gives null.
const MigrationDataTypeDescriptor* MigrationDataDictionary::entry(const QString& stableId) const
{
    const auto it = _byStableId.constFind(stableId);
    return it == _byStableId.constEnd() ? nullptr : &_entries[*it];
}

MigrationCoverageReport MigrationDataDictionary::coverageReport() const
{
    using Resolution = ClinicalResourceLifecycleHandlerCatalog::Resolution;
    QStringList unknown;
    QStringList missing;
    QStringList pending;
    // No component references stable ids of the dictionary in this system.
    for (const QString& id : Descriptor::bounded(QStringList(), QStringLiteral("referenced_stable_id")))
        if (!_byStableId.contains(id))
            unknown << id;
    // Looks for synced entity types that have no descriptor. The prefix must match the one
    // canonicalDescriptor puts in the stable id, or each type would be reported as missing.
    for (const SyncEntityType type : SyncEntityType::values()) {
        const QString id = QStringLiteral("canonical:") + type.entityType();
        if (!_byStableId.contains(id))
            missing << QStringLiteral("missing-entry:") + id;
    }
    for (const QString& id : _expectedResourceStableIds)
        if (!_byStableId.contains(id))
            missing << QStringLiteral("missing-entry:") + id;
    for (const Descriptor& descriptor : _entries) {
        const auto& f = descriptor.fields();
        // An entry with an empty policy or handler id, no requirements or a version below 1 is
        // reported once as invalid. Its handlers are then skipped, so they do not add further
        // lines to the report.
        if (f.schemaVersion <= 0 || f.scopePolicyId.isEmpty() || f.validatorWriterId.isEmpty()
            || f.retentionPolicyId.isEmpty() || f.erasurePolicyId.isEmpty() || f.boundsPolicyId.isEmpty()
            || f.projectionPolicyId.isEmpty() || f.exportCodecId.isEmpty() || f.backupRestoreId.isEmpty()
            || f.lifecycleRequirements.isEmpty()) {
            missing << QStringLiteral("invalid-entry:") + f.stableId;
            continue;
        }
        for (const Requirement& r : f.lifecycleRequirements) {
            // Any resolution other than met counts as a gap.
            if (_registry->catalog().check(r) == Resolution::met)
                continue;
            // The gap id has the form "<stable id>|<capability>|<handler id>", so one handler
            // missing for two entries gives two lines.
            const QString id = f.stableId + u'|' + clinicalValueName(r.capability) + u'|' + r.handlerId;
            // Only a required writer of a resource schema is pending. An unmet writer of a
            // canonical type, or an unmet reader or export handler of a schema, goes to missing
            // and blocks.
            const bool pendingWriter = f.kind == MigrationDataTypeKind::clinicalResource
                                       && r.capability == ClinicalResourceLifecycleCapability::writer
                                       && f.writerRequirement == ClinicalResourceWriterRequirement::required;
            (pendingWriter ? pending : missing) << id;
        }
    }
    MigrationCoverageReport report;
    // Pending writers are left out of the decision: a report with three pending writers and
    // nothing unknown or missing is complete.
    report.status = unknown.isEmpty() && missing.isEmpty() ? MigrationCoverageStatus::complete
                                                           : MigrationCoverageStatus::blocked;
    report.phase = ClinicalResourceLifecyclePhase::readerOnlyBootstrap;
    report.entries = Descriptor::bounded(_entries, QStringLiteral("coverage_entries"));
    sortByStableId(report.entries);
    report.unknownStableIds = sortedUnique(unknown, QStringLiteral("coverage_unknown_stable_ids"));
    report.missingLifecycleHandlerIds = sortedUnique(missing, QStringLiteral("coverage_missing_handlers"));
    report.pendingWriterHandlerIds = sortedUnique(pending, QStringLiteral("coverage_pending_writers"));
    return report;
}
