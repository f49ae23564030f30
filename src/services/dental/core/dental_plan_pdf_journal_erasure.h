#pragma once

#include "services/sync/sync_patient_erasure_barrier.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

class Database;

// What an erasure owes the device's pending dental plan PDF journal (device settings whose key
// begins "dental_pdf_pending_", each a plan PDF whose filing had not finished), and the guard
// that writers filing something for a patient run inside their transaction.
class DentalPlanPdfJournalErasure {
public:
    static constexpr qsizetype MaxEntryBytes = 262'144;
    static constexpr int PageSize = 128;

    struct Result {
        int blocked = 0;
        int queued = 0;
    };

    DentalPlanPdfJournalErasure() = delete;

    // StateError "dental_pdf_patient_scope_unavailable" without a tenant namespace or patient;
    // PatientErasureBarrierException "dental_pdf_patient_erased" under a barrier.
    static void requireNoErasureBarrier(Database& tx, const QStringList& acceptedTenantNamespaces,
                                        const QString& patientNumber);
    // The barrier first, then StateError "dental_pdf_patient_unavailable" without a live row.
    static void requireLivePatient(Database& tx, const QStringList& acceptedTenantNamespaces,
                                   const QString& patientNumber);

    // Removes the erased patient's journal entries of the accepted tenants and queues each
    // entry's file for deletion under the barrier event: "pending" when the file is proved to
    // be the patient's dental plan in the clinic's managed storage, "blocked" with
    // "ownership_not_confirmed" otherwise. An entry of another tenant or patient stays.
    // FormatError "pending_pdf_journal_oversized" or "pending_pdf_journal_malformed" for an entry
    // of an accepted tenant that cannot be read (the caller's transaction then rolls back);
    // PatientErasureMediaQueueConflict "queue_row_missing_after_merge".
    static Result scrub(Database& tx, const QSet<QString>& storageKeys, const QStringList& acceptedTenantNamespaces,
                        const QString& erasedAt, const QString& barrierEventId, const QStringList& patientAliases,
                        const std::optional<SyncDriveBindingIdentity>& driveBinding,
                        const QString& primaryTenantNamespace);
};
