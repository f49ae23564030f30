#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"
#include "services/migration/migration_data_type_descriptor.h"

#include <QList>
#include <QStringList>

// Whether the data dictionary is complete and every required handler is bound. Writers of
// writable resource schemas that are not bound are pending and never block.
struct MigrationCoverageReport {
    MigrationCoverageStatus status = MigrationCoverageStatus::blocked;
    QList<MigrationDataTypeDescriptor> entries;  // by stable id
    QStringList unknownStableIds;                // sorted, no repeats
    QStringList missingLifecycleHandlerIds;      // sorted, no repeats
    QStringList pendingWriterHandlerIds;         // sorted, no repeats
    ClinicalResourceLifecyclePhase phase = ClinicalResourceLifecyclePhase::readerOnlyBootstrap;

    JsonObject toJson() const;
};
