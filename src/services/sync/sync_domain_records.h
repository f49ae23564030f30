#pragma once

#include "runtime/json_value.h"
#include "services/sync/sync_stored_row.h"

#include <QString>
#include <cstdint>
#include <functional>

class Database;

// What the apply engine asks of the record families while it writes an inbound event: the rules
// that belong to patients, visit notes, the clinic search and messaging, behind calls this core
// owns, so that the sync core never includes a record store. The database service hands the real
// ones in (LocalDbSyncDomainRecords::make()); the engine refuses to start with any left empty.
struct SyncDomainRecords {
    // --- patients
    // The number a patient is shown under ("P12" for a tagged number), or the number itself.
    std::function<QString(const QString& canonicalNumber)> patientDisplayNumber;
    // Whether an incoming patient row comes from an origin independent of the stored one (a
    // second registration under the same chart number, not a later edit of the same patient).
    std::function<bool(const SyncStoredRow& stored, const SyncStoredRow& incoming)> patientHasIndependentOrigin;
    // Whether staff allowed this collision for the number; and the record of one that was refused.
    std::function<bool(Database& tx, const QString& number, const SyncStoredRow& incoming)> patientCollisionAllowed;
    std::function<void(Database& tx, const QString& number, const SyncStoredRow& incoming, const SyncStoredRow& stored,
                       const QString& nowUtc)>
        recordPatientCollision;
    // Writes the clinic search projection of one patient row (its text decompressed).
    std::function<void(Database& tx, const QString& clinicalText, const QString& patientId, const SyncStoredRow& row)>
        projectPatientForSearch;

    // --- visit notes
    // The union of two addenda lists in their stored text; a signed note's body as addendum text.
    std::function<QString(const JsonValue& local, const JsonValue& incoming)> mergeNoteAddenda;
    std::function<QString(const JsonObject& row)> noteBodyAsAddendumText;

    // --- shared settings that are merged rather than taken whole (messaging limits)
    // Merges an inbound value of a merged key and answers true; false for any other key.
    // FormatError when the value is not a valid form of that key.
    std::function<bool(Database& tx, const QString& key, const QString& value, const QString& sourceDeviceId,
                       std::int64_t eventMicros)>
        mergeSharedSetting;

    bool complete() const
    {
        return patientDisplayNumber && patientHasIndependentOrigin && patientCollisionAllowed && recordPatientCollision
               && projectPatientForSearch && mergeNoteAddenda && noteBodyAsAddendumText && mergeSharedSetting;
    }
};
