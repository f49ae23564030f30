/*
 * Derives from one entry's fields the handlers it must have, seven for every entry and up to three
 * more, each as a capability with an id built from the prefix, the stage and usually a detail.
 */
#include "services/clinical_resources/clinical_canonical_type_dictionary_entry.h"

QList<ClinicalResourceLifecycleHandlerRequirement> ClinicalCanonicalTypeDictionaryEntry::requiredLifecycleHandlers() const
{
    using C = ClinicalResourceLifecycleCapability;
    const QString p = handlerPrefix();
    QList<ClinicalResourceLifecycleHandlerRequirement> r;
    // A "bill" entry without a patient key column would give "canonical|bill|scope|none", so the
    // id always has its last part.
    r.append({C::scope, p + QStringLiteral("|scope|") + patientKeyColumn.value_or(QStringLiteral("none"))});
    r.append({C::validator, p + QStringLiteral("|validator|") + writerHandlerId});
    r.append({C::exportCapability, p + QStringLiteral("|export|") + clinicalValueName(exportStrategy)});
    r.append({C::backupRestore, p + QStringLiteral("|backup|") + clinicalValueName(ClinicalBackupStrategy::encryptedDatabase)});
    r.append({C::retention, p + QStringLiteral("|retention|") + clinicalValueName(retentionStrategy)});
    r.append({C::erasure, p + QStringLiteral("|erasure|") + clinicalValueName(erasureStrategy)});
    r.append({C::bounds, p + QStringLiteral("|bounds|") + boundsPolicyId});
    if (projectionStrategy != ClinicalProjectionStrategy::none)
        r.append({C::projection, p + QStringLiteral("|projection|") + clinicalValueName(projectionStrategy)});
    if (!mediaReferenceFields.isEmpty())
        r.append({C::media, p + QStringLiteral("|media")});
    // The writer shares writerHandlerId with the validator above; only the middle part keeps the
    // two ids apart.
    if (tableName && entityType != u"patient_erasure" && entityType != u"setting")
        r.append({C::writer, p + QStringLiteral("|writer|") + writerHandlerId});
    return r;
}
