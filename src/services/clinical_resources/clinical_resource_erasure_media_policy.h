#pragma once

#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// One entry of the resource schema dictionary as the erasure media policy reads it.
struct ClinicalResourceSchemaMediaFields {
    QString moduleId;
    QString schemaName;
    QStringList mediaFieldNames;  // payload members that name media files; empty for most schemas
};

// The dental image file one clinical_resources row of a barred patient names, as erasure reads it.
struct ClinicalResourceErasureImage {
    // The refusal code when the row cannot be let go safely ("patient_resource_media_schema_unavailable",
    // "dental_image_erasure_media_invalid", "dental_image_erasure_patient_mismatch",
    // "imaging_erasure_media_invalid"); empty otherwise.
    QString refusal;
    // False for a row that names no dental image: a tombstone, or a schema without media.
    bool named = false;
    QString path;     // exactly as the payload stores it
    QString docType;  // "dental_image" or "imaging_original"
    // The storage key under which the file is proven the patient's own (one of the device's keys,
    // a patient media path for the patient, in the folder of its kind); absent when not proven.
    std::optional<QString> ownedKey;
};

// Whether a stored clinical_resources row may still point at media files (patient erasure and
// the scrub of a backup ask before they let a row go without its media).
class ClinicalResourceErasureMediaPolicy {
public:
    static bool mayCarryUnresolvedMedia(const SyncStoredRow& row,
                                        const QList<ClinicalResourceSchemaMediaFields>& lifecycleSchemas);

    // The dental image (dental.core image metadata v1) or imaging original (dental.imaging_advanced
    // imaging instance v1) that `row` names, checked against the barred patient's canonical id and
    // the storage keys this device owns. A row of any other schema names nothing, or refuses when
    // the dictionary says it may carry media; so does a malformed payload or another patient's row.
    static ClinicalResourceErasureImage dentalImage(const SyncStoredRow& row,
                                                    const QList<ClinicalResourceSchemaMediaFields>& lifecycleSchemas,
                                                    const QString& patientId, const QSet<QString>& storageKeys);
};
