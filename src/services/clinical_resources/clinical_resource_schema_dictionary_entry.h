#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_handler.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// One version of a dental resource schema as the lifecycle knows it: the policy id of each
// stage of its life and the payload fields that name media files.
struct ClinicalResourceSchemaDictionaryEntry {
    static constexpr const char16_t* ExportCodecId = u"clinical-resource-canonical-jsonl-v1";
    static constexpr const char16_t* BackupRestoreId = u"clinical-resource-backup-v1";
    static constexpr const char16_t* ReaderOnlySuffix = u"-reader-only-writer-gated";

    QString moduleId;
    QString schemaName;
    std::int64_t schemaVersion = 0;
    QString scopePolicyId;
    QString validatorWriterId;
    QString exportCodecId = QString::fromUtf16(ExportCodecId);
    QString backupRestoreId = QString::fromUtf16(BackupRestoreId);
    QString retentionPolicyId;
    QString erasurePolicyId;
    QStringList mediaReferenceFields;
    QString boundsPolicyId;
    QString projectionPolicyId;

    // "<module>|<schema>|<version>" (dental.core|dental.finding_event.v1|1).
    QString key() const;
    // Reader-only when the validator's id ends with "-reader-only-writer-gated".
    ClinicalResourceWriterRequirement writerRequirement() const;
    // Scope, reader, validator, export, backup, retention, erasure and bounds always; the
    // projection when its id is durable or unknown to the ownership catalogue; the writer when
    // one is required; media when the schema names media fields.
    QList<ClinicalResourceLifecycleHandlerRequirement> requiredLifecycleHandlers() const;
};
