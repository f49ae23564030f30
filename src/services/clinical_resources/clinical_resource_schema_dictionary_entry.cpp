/*
 * Derives from one schema version the handlers its lifecycle needs. Eight requirements are fixed
 * and up to three more depend on the projection policy, the validator id and the media fields, so
 * a schema yields between eight and eleven. The schema's key identifies its reader and media
 * handlers and begins the writer's id.
 */
#include "services/clinical_resources/clinical_resource_schema_dictionary_entry.h"

#include "services/clinical_resources/clinical_resource_projection_ownership_catalog.h"

QString ClinicalResourceSchemaDictionaryEntry::key() const
{
    return moduleId + u'|' + schemaName + u'|' + QString::number(schemaVersion);
}

ClinicalResourceWriterRequirement ClinicalResourceSchemaDictionaryEntry::writerRequirement() const
{
    return validatorWriterId.endsWith(QString::fromUtf16(ReaderOnlySuffix)) ? ClinicalResourceWriterRequirement::readerOnly
                                                                           : ClinicalResourceWriterRequirement::required;
}

QList<ClinicalResourceLifecycleHandlerRequirement> ClinicalResourceSchemaDictionaryEntry::requiredLifecycleHandlers() const
{
    using C = ClinicalResourceLifecycleCapability;
    const QString k = key();
    QList<ClinicalResourceLifecycleHandlerRequirement> r;
    r.append({C::scope, scopePolicyId});
    r.append({C::reader, k});
    r.append({C::validator, validatorWriterId});
    r.append({C::exportCapability, QString::fromUtf16(ExportCodecId)});
    r.append({C::backupRestore, QString::fromUtf16(BackupRestoreId)});
    r.append({C::retention, retentionPolicyId});
    r.append({C::erasure, erasurePolicyId});
    r.append({C::bounds, boundsPolicyId});
    // An id the catalogue cannot resolve is treated like a durable one, so it stays visible as a
    // requirement instead of being dropped silently.
    const auto ownership = ClinicalResourceProjectionOwnershipCatalog::resolve(projectionPolicyId);
    if (!ownership || ownership->kind == ClinicalResourceProjectionOwnershipKind::durable)
        r.append({C::projection, projectionPolicyId});
    // A reader-only schema still requires its validator above; only the writer is left out. The
    // writer's id joins the key, "|writer|" and the validator id.
    if (writerRequirement() == ClinicalResourceWriterRequirement::required)
        r.append({C::writer, k + QStringLiteral("|writer|") + validatorWriterId});
    if (!mediaReferenceFields.isEmpty())
        r.append({C::media, k});
    return r;
}
