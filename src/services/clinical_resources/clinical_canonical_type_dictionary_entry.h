#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_handler.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One synced entity type as the lifecycle knows it: its table, its classification, the
// column tying a row to a patient and the policies of each stage of its life.
struct ClinicalCanonicalTypeDictionaryEntry {
    QString entityType;  // the sync wire name
    std::optional<QString> tableName;
    CanonicalDataClassification classification = CanonicalDataClassification::canonicalClinical;
    int version = 1;
    std::optional<QString> patientKeyColumn;
    QString writerHandlerId;
    ClinicalExportStrategy exportStrategy = ClinicalExportStrategy::patientStructured;
    ClinicalBackupStrategy backupStrategy = ClinicalBackupStrategy::encryptedDatabase;
    int restoreOrder = 0;
    ClinicalRetentionStrategy retentionStrategy = ClinicalRetentionStrategy::patientPolicy;
    ClinicalErasureStrategy erasureStrategy = ClinicalErasureStrategy::patientIdentity;
    QStringList mediaReferenceFields;
    QString boundsPolicyId;
    ClinicalProjectionStrategy projectionStrategy = ClinicalProjectionStrategy::none;

    // "canonical|<entity type>"; every handler id of the entry starts with it.
    QString handlerPrefix() const { return QStringLiteral("canonical|") + entityType; }
    // Scope, validator, export, backup, retention, erasure and bounds always; the projection
    // unless the strategy is none; media when the entry names media fields; the writer when
    // the entry has a table and is neither an erasure barrier nor a shared setting.
    QList<ClinicalResourceLifecycleHandlerRequirement> requiredLifecycleHandlers() const;
};
