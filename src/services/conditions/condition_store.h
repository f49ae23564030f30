#pragma once

#include "services/conditions/condition_read_result.h"
#include "services/conditions/patient_condition.h"
#include "services/local_record_context.h"
#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;
class LocalDbService;

// The problem list's store: each entry is a local document of type "condition" whose text
// content is the entry's JSON, so entries sync like every other document; the clinic's tag list
// is the shared setting "template_condition_tags". Reads never throw for bad data (an entry
// that does not decode makes the read unreadable); writes pass the document store's errors on.
// Synchronous; called off the UI thread.
class ConditionStore {
public:
    static const QString kDocType;        // "condition"
    static constexpr int kClinicCap = 20000;

    struct Dependencies {
        std::function<std::shared_ptr<Database>()> database;  // the open handle, or null
        // Live documents filed under this exact patient id, newest first (throws on failure).
        std::function<QList<SyncStoredRow>(const QString& patientId)> documentsFor;
        // Every spelling the store keeps for the patient of a canonical number (it first).
        std::function<QStringList(const QString& canonical)> aliases;
        // Writes one text document (true when written; the store's failures are thrown).
        std::function<bool(const QString& id, const QString& label, const QString& patient, const QString& searchTags,
                           const QString& json, const std::optional<LocalWriteBinding>& binding)>
            saveDocument;
        std::function<std::optional<QString>(const QString& key)> getSetting;
        std::function<void(const QString& key, const QString& value)> saveSetting;
        std::shared_ptr<const Clock> clock;  // default: the system clock
        // Entries a read uses at most (the clinic-wide read, and one patient's list).
        int cap = kClinicCap;
    };

    explicit ConditionStore(Dependencies deps);
    // Over the database service's documents and settings.
    static ConditionStore forLocalDb(LocalDbService& db, int cap = kClinicCap);

    // --- reads
    // One patient's entries (every spelling of the number) in problem-list order: exact,
    // unreadable when a spelling could not be read or an entry does not decode (the others are
    // still given), capped when the patient has more entries than the cap (the first ones in
    // document order are used).
    ConditionReadResult forPatientResult(const QString& patientNumber) const;
    // The clinic's entries in document order, at most the cap: a row that does not decode
    // makes the whole read unreadable (no entries).
    ConditionReadResult allResult() const;
    QStringList tags() const;

    // --- writes
    // The saved entry, or none when the input is refused (blank patient, label or given id) or
    // nothing was written. A binding, when given, is checked by the document store inside its
    // transaction.
    std::optional<PatientCondition> save(const std::optional<QString>& id, const QString& label, const QString& onset,
                                         const QString& patientNumber, ConditionStatus status, const QString& tag,
                                         const QString& recordedBy = QString(),
                                         const std::optional<LocalWriteBinding>& binding = std::nullopt) const;
    bool resolve(const PatientCondition& condition, const QString& recordedBy = QString(),
                 const std::optional<LocalWriteBinding>& binding = std::nullopt) const;
    void saveTags(const QStringList& tags) const;

    // --- the routines the reads share
    static QString searchTags(const QString& label, const QString& tag);
    static std::optional<PatientCondition> decodeConditionRow(const SyncStoredRow& row,
                                                              const std::optional<QString>& expectedPatientId);
    static QString documentIdentity(const SyncStoredRow& row);
    static int compareDocumentOrder(const SyncStoredRow& a, const SyncStoredRow& b);

private:
    Dependencies _deps;
};
