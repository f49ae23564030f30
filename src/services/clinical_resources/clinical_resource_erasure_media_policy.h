#pragma once

#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QString>
#include <QStringList>

// One entry of the resource schema dictionary as the erasure media policy reads it.
struct ClinicalResourceSchemaMediaFields {
    QString moduleId;
    QString schemaName;
    QStringList mediaFieldNames;  // payload members that name media files; empty for most schemas
};

// Whether a stored clinical_resources row may still point at media files (patient erasure and
// the scrub of a backup ask before they let a row go without its media).
class ClinicalResourceErasureMediaPolicy {
public:
    static bool mayCarryUnresolvedMedia(const SyncStoredRow& row,
                                        const QList<ClinicalResourceSchemaMediaFields>& lifecycleSchemas);
};
