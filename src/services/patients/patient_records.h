#pragma once

#include "services/patients/patient_commit.h"
#include "services/patients/patient_identity_collision_ledger.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_record_reader.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"

#include <QString>
#include <memory>
#include <optional>

class PatientOriginTagStore;

// The patient record family of the database service: registration with a minted chart number,
// the general upsert, inbound deletion, the inbound identity observation and collision ledger,
// the reads and the ratings. Every write is normalised first and committed through PatientCommit;
// events go out on the bus only after the commit.
class PatientRecords {
public:
    PatientRecords(LocalRecordContext context, PatientOriginTagStore& originTags);

    struct UpsertOptions {
        std::optional<LocalWriteBinding> binding;
        bool createOnly = false;
        bool fromSync = false;
        std::optional<std::pair<QString, QString>> importReceipt;
        Database* transaction = nullptr;
    };

    // StateError "Database is not initialized."; ArgumentError "Patient registration cannot supply
    // an identity or local row ID."; FormatError "patient_name_required" for a blank name.
    QString createPatient(const SyncStoredRow& fields);
    bool upsertPatient(const SyncStoredRow& fields, const UpsertOptions& options);
    bool upsertPatient(const SyncStoredRow& fields) { return upsertPatient(fields, UpsertOptions()); }
    // Imported patients (each as normalize() gave it, with its source and source patient id) as
    // create-only writes in one local transaction: every row with its import receipt, search rows
    // and sync event, or, at the first failure (rethrown), none of them. The binding is checked
    // inside the transaction when it starts and before it commits, and by its handle and generation
    // before and after each write. One "patient_updated" ({"source": "vaskeron_import"}) after the
    // commit.
    struct ImportedPatient {
        SyncStoredRow normalized;
        std::pair<QString, QString> receipt;
    };
    void commitImportedPatients(const QList<ImportedPatient>& patients, const std::optional<LocalWriteBinding>& binding);
    std::optional<PatientCommit::Result> commitNormalized(const SyncStoredRow& normalized,
                                                          const PatientCommit::Options& options);
    // An inbound deletion: every row of the identity soft-deleted unless it changed after the
    // deletion, search rows removed, tombstones under every alias and stored number.
    void deletePatient(const QString& patientId, const std::optional<QString>& deletedAt,
                       const std::optional<LocalWriteBinding>& binding = std::nullopt, Database* transaction = nullptr);

    // Never fails. Inside a transaction the tag renewal is queued, not awaited.
    void observeInboundPatientIdentity(const QString& patientNumber, Database* transaction = nullptr) noexcept;
    QList<PatientIdentityCollision> patientIdentityCollisions();
    void allowPatientIdentityCollision(const QString& patientNumber);

    SyncStoredRow normalize(const SyncStoredRow& fields, bool fromSync) const;

    // Records an import receipt inside the create-only write that inserted the patient row (the
    // database service installs the earlier-system import's); without one, a write that carries a
    // receipt is refused before anything is written.
    using ImportReceiptRecorder = std::function<void(Database& tx, const QString& source, const QString& sourcePatient,
                                                     qint64 rowId)>;
    void setImportReceiptRecorder(ImportReceiptRecorder recorder) { _importReceipts = std::move(recorder); }

    PatientRecordReader& reader() { return _reader; }
    PatientRatingsStore& ratings() { return _ratings; }
    PatientOriginTagStore& originTags() { return _tags; }
    PatientCommit& committer() { return _commit; }

    // Bounds of a local write's text fields (UTF-16 code units).
    static constexpr qsizetype kMaxShortText = 1024;
    static constexpr qsizetype kMaxLongText = 1 << 20;

private:
    void emitAfter(const PatientCommit::Result& result, bool local);
    QString nowUtc() const;

    LocalRecordContext _ctx;
    PatientOriginTagStore& _tags;
    PatientCommit _commit;
    ImportReceiptRecorder _importReceipts;
    PatientRecordReader _reader;
    PatientRatingsStore _ratings;
};
