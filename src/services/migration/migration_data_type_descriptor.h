#pragma once

#include "runtime/json_value.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_lifecycle_handler.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// One kind of clinical data in the migration data dictionary: a synced entity type or one
// version of a dental resource schema, with every lifecycle handler it needs.
class MigrationDataTypeDescriptor {
public:
    static constexpr qsizetype MaxCopiedItems = 512;

    struct Fields {
        QString stableId;
        MigrationDataTypeKind kind = MigrationDataTypeKind::canonical;
        std::optional<QString> tableName;
        std::optional<QString> moduleId;
        std::optional<QString> schemaName;
        CanonicalDataClassification classification = CanonicalDataClassification::canonicalClinical;
        std::int64_t schemaVersion = 0;
        QString scopePolicyId;
        QString validatorWriterId;
        ClinicalExportStrategy exportStrategy = ClinicalExportStrategy::patientStructured;
        std::optional<int> restoreOrder;
        QString retentionPolicyId;
        QString erasurePolicyId;
        QStringList mediaReferenceFields;
        QString boundsPolicyId;
        QString projectionPolicyId;
        QString exportCodecId;
        QString backupRestoreId;
        ClinicalResourceWriterRequirement writerRequirement = ClinicalResourceWriterRequirement::readerOnly;
        QList<ClinicalResourceLifecycleHandlerRequirement> lifecycleRequirements;
    };

    // Copies the media fields and requirements (at most 512 each, StateError
    // "migration_dictionary_bound_exceeded:<label>" otherwise) and sorts them: the fields by
    // code unit, the requirements by capability name, then handler id.
    explicit MigrationDataTypeDescriptor(Fields fields);

    const Fields& fields() const { return _f; }
    const QString& stableId() const { return _f.stableId; }
    MigrationDataTypeKind kind() const { return _f.kind; }

    // The 21 members in their fixed order.
    JsonObject toJson() const;

    // The copy of a list that every dictionary list goes through.
    template <typename T>
    static QList<T> bounded(const QList<T>& items, const QString& label)
    {
        if (items.size() > MaxCopiedItems)
            throw StateError(QStringLiteral("migration_dictionary_bound_exceeded:") + label);
        return items;
    }

private:
    Fields _f;
};
