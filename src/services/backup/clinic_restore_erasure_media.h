#pragma once

#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/sync/sync_patient_erasure_barrier.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;

// The erasure media queue rows a restore builds for one barred patient from the records of its
// working copy, read before the scrub blanks them: the patient's documents, then its profile
// images, then the dental images its clinical resources name. Each row names the path exactly as
// the record stores it; a file proven to be the patient's own under a storage key this device
// owns is "pending" (with its Drive locator when one is known), any other is "blocked" with
// "ownership_not_confirmed" and never deleted blindly.
//
// Row shape (absent keys are left out, so the queue's merge sees them as not known):
// tenant_namespace, event_id, path, patient_id, doc_type, remote_current_locator (when located),
// remote_google_issuer / remote_google_subject / remote_google_binding_generation (when the Drive
// binding is known), status, attempt_count 0, next_attempt_at, last_attempt_at (blocked rows),
// last_error_code, created_at and updated_at (the barrier's erased-at text). A pending row
// without a Drive locator carries "remote_locator_unavailable", one with a locator but no
// binding "remote_identity_unavailable".
//
// Refusals are FormatError "patient_resource_media_schema_unavailable",
// "dental_image_erasure_media_invalid", "dental_image_erasure_patient_mismatch",
// "imaging_erasure_media_invalid" and "patient_media_type_conflict".
class ClinicRestoreErasureMedia {
public:
    using Row = PatientErasureMediaQueue::Row;
    // The current Drive locator of a path under a storage key, when one is known.
    using Locator = std::function<std::optional<QString>(const QString& path, const QString& storageKey)>;

    struct Barrier {
        QString tenantNamespace;  // the live namespace
        QString patientId;        // canonical
        QString erasedAt;
        QString eventId;
    };
    struct Context {
        QSet<QString> mediaStorageKeys;
        QStringList acceptedNamespaces;
        Locator locator;
        std::optional<SyncDriveBindingIdentity> drive;
        QList<ClinicalResourceSchemaMediaFields> mediaSchemas;
    };

    // Every row for the barrier, in queue order (documents, profile images, dental images).
    static QList<Row> rowsFor(Database& tx, const Barrier& barrier, const Context& context);

    static QList<Row> documentRows(Database& tx, const Barrier& barrier, const QStringList& aliases,
                                   const Context& context);
    static QList<Row> profileRows(Database& tx, const Barrier& barrier, const QStringList& aliases,
                                  const Context& context);
    // Over the barred patient's clinical resource rows (every column).
    static QList<Row> dentalImageRows(const QList<SyncStoredRow>& resources, const Barrier& barrier,
                                      const Context& context);
};
