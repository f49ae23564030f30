/*
 * Indexes the canonical type rows and the resource schema rows by key, then answers over them
 * which row a key names, whether the catalogue covers the handlers they require, and which writer
 * applies an inbound event. The constructor overwrites a few fields and builds two hash indexes
 * that hold positions in the two lists; the other methods only read. requireComplete gathers its
 * issues and throws them together, whereas resolveCanonicalWriter answers a missing or failing
 * writer with an empty function.
 */
#include "services/clinical_resources/clinical_resource_handler_registry.h"

#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_lifecycle_coverage_exception.h"
#include "services/clinical_resources/clinical_resource_foundation_tables.h"
#include "services/clinical_resources/clinical_resource_support.h"

#include <QSet>
#include <algorithm>

ClinicalResourceHandlerRegistry::ClinicalResourceHandlerRegistry(
    const QList<ClinicalCanonicalTypeDictionaryEntry>& canonicalTypes,
    const QList<ClinicalResourceSchemaDictionaryEntry>& resourceSchemas,
    std::shared_ptr<const ClinicalResourceLifecycleHandlerCatalog> catalog)
    : _catalog(std::move(catalog))
{
    // Rows are taken by value because the fields set below replace whatever the table held, and
    // the caller's list must stay as it was.
    for (ClinicalCanonicalTypeDictionaryEntry entry : canonicalTypes) {
        entry.version = 1;
        entry.backupStrategy = ClinicalBackupStrategy::encryptedDatabase;
        if (_canonicalIndex.contains(entry.entityType))
            throw ClinicalLifecycleCoverageException({QStringLiteral("duplicate-entry")});
        // The size before the append is the position the row is about to get, so the first row is
        // indexed at 0. Swapping the two statements would shift every lookup by one.
        _canonicalIndex.insert(entry.entityType, _canonical.size());
        _canonical.append(std::move(entry));
    }
    for (ClinicalResourceSchemaDictionaryEntry entry : resourceSchemas) {
        entry.exportCodecId = QString::fromUtf16(ClinicalResourceSchemaDictionaryEntry::ExportCodecId);
        entry.backupRestoreId = QString::fromUtf16(ClinicalResourceSchemaDictionaryEntry::BackupRestoreId);
        // Taken while the entry is still whole; it is moved into the list below.
        const QString key = entry.key();
        if (_resourceIndex.contains(key))
            throw ClinicalLifecycleCoverageException({QStringLiteral("duplicate-entry")});
        _resourceIndex.insert(key, _resources.size());
        _resources.append(std::move(entry));
    }
    // A null catalogue becomes an empty one, so later code can dereference _catalog unchecked and
    // each required handler simply counts as missing.
    if (!_catalog)
        _catalog = std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(
            QList<ClinicalResourceLifecycleHandlerReference>{});
}

ClinicalResourceHandlerRegistry ClinicalResourceHandlerRegistry::foundation(
    std::shared_ptr<const ClinicalResourceLifecycleHandlerCatalog> catalog)
{
    return ClinicalResourceHandlerRegistry(ClinicalResourceFoundationTables::canonicalTypes(),
                                           ClinicalResourceFoundationTables::resourceSchemas(), std::move(catalog));
}

QList<ClinicalCanonicalTypeDictionaryEntry> ClinicalResourceHandlerRegistry::foundationCanonicalTypes()
{
    return ClinicalResourceFoundationTables::canonicalTypes();
}

const ClinicalCanonicalTypeDictionaryEntry* ClinicalResourceHandlerRegistry::canonicalType(const QString& entityType) const
{
    const auto it = _canonicalIndex.constFind(entityType);
    // The pointer leads into this registry's own list and must not outlive the registry.
    return it == _canonicalIndex.constEnd() ? nullptr : &_canonical[*it];
}

const ClinicalResourceSchemaDictionaryEntry* ClinicalResourceHandlerRegistry::resourceSchema(const QString& key) const
{
    const auto it = _resourceIndex.constFind(key);
    return it == _resourceIndex.constEnd() ? nullptr : &_resources[*it];
}

void ClinicalResourceHandlerRegistry::requireComplete(const QList<ClinicalResourceSupport>& supports,
                                                      bool requireAdvertised) const
{
    using Resolution = ClinicalResourceLifecycleHandlerCatalog::Resolution;
    QStringList issues;
    // Adds one issue for each requirement that is not met: the prefix, then capability name,
    // handler id and subject joined by colons, such as "missing-handler:validator:<handler
    // id>:<resource key>".
    const auto checkHandlers = [&](const QList<ClinicalResourceLifecycleHandlerRequirement>& required,
                                   const char* missing, const char* unresolvable, const QString& subject) {
        for (const auto& requirement : required) {
            const Resolution resolution = _catalog->check(requirement);
            if (resolution == Resolution::met)
                continue;
            issues << QString::fromLatin1(resolution == Resolution::missing ? missing : unresolvable)
                          + clinicalValueName(requirement.capability) + u':' + requirement.handlerId + u':' + subject;
        }
    };
    // Checking goes on after this issue, so the exception also lists whatever else is lacking.
    if (!supports.isEmpty())
        issues << QStringLiteral("reader-only-phase-cannot-validate-writable-resources");
    // Walks the entity types themselves rather than the table, since a type without a row could
    // not be noticed from the table.
    for (const SyncEntityType type : SyncEntityType::values()) {
        const QString t = type.entityType();
        const auto* entry = canonicalType(t);
        // A type yields either a row issue or handler issues, not both: handlers are looked up
        // only once the row is complete.
        if (!entry)
            issues << QStringLiteral("missing-canonical:") + t;
        else if (entry->writerHandlerId.isEmpty() || entry->boundsPolicyId.isEmpty() || entry->restoreOrder < 0)
            issues << QStringLiteral("incomplete-canonical:") + t;
        else
            checkHandlers(entry->requiredLifecycleHandlers(), "missing-canonical-handler:",
                          "unresolvable-canonical-handler:", t);
    }
    QSet<QString> advertised;
    for (const ClinicalResourceSupport& support : supports) {
        for (const std::int64_t version : support.versions()) {
            // Has to spell the key exactly as the row's key() does, for example
            // "dental.core|dental.image_metadata.v1|1"; otherwise the row is not found.
            const QString k = support.moduleId() + u'|' + support.schemaName() + u'|' + QString::number(version);
            advertised.insert(k);
            const auto* entry = resourceSchema(k);
            if (!entry)
                issues << QStringLiteral("missing-resource:") + k;
            else if (entry->schemaVersion <= 0 || entry->scopePolicyId.isEmpty() || entry->validatorWriterId.isEmpty()
                     || entry->retentionPolicyId.isEmpty() || entry->erasurePolicyId.isEmpty()
                     || entry->boundsPolicyId.isEmpty() || entry->projectionPolicyId.isEmpty())
                issues << QStringLiteral("incomplete-resource:") + k;
            else
                checkHandlers(entry->requiredLifecycleHandlers(), "missing-handler:", "unresolvable-handler:", k);
        }
    }
    // The reverse check: rows that none of the supports mentioned. It is skipped without supports,
    // when it would report the whole table.
    if (requireAdvertised && !supports.isEmpty())
        for (const auto& entry : _resources)
            if (!advertised.contains(entry.key()))
                issues << QStringLiteral("unadvertised-resource:") + entry.key();
    if (issues.isEmpty())
        return;
    // Sorting makes the list independent of table order and of the order in which the supports
    // came.
    std::sort(issues.begin(), issues.end(), [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
    throw ClinicalLifecycleCoverageException(std::move(issues));
}

ClinicalCanonicalWriter ClinicalResourceHandlerRegistry::resolveCanonicalWriter(SyncEntityType entityType) const
{
    const auto* entry = canonicalType(entityType.entityType());
    if (!entry || !entry->tableName)
        return {};
    const auto* reference = _catalog->resolve(ClinicalResourceLifecycleCapability::writer,
                                              entry->handlerPrefix() + QStringLiteral("|writer|") + entry->writerHandlerId);
    // The capability alone does not tell handlers apart, so the class name is compared before the
    // provider is asked for.
    if (!reference || reference->handler.handlerClass() != u"ClinicalCanonicalWriterHandler")
        return {};
    try {
        const std::any provider = reference->handler.resolveProvider();
        // The pointer form of any_cast gives null for another type instead of throwing, and
        // control falls through to the empty writer. The pointer leads into the local provider,
        // hence the return by copy.
        if (const auto* writer = std::any_cast<ClinicalCanonicalWriter>(&provider))
            return *writer;
    } catch (...) {
        // A writer that cannot be produced is no writer: the caller quarantines the event.
    }
    return {};
}
