/*
 * Fills a table of callbacks through which the sync code reaches the patient, search, visit-note
 * and messaging stores without including them. Each callback forwards its arguments to one store,
 * and the setting merge first chooses the store by key.
 */
#include "services/local_db/local_db_sync_domain_records.h"

#include "services/clinical_search/clinical_search.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_identity_collision_ledger.h"
#include "services/patients/patient_origin_guard.h"
#include "services/visits/encounter_note.h"

// The lambdas capture nothing, so the returned table depends on no object's lifetime. Those that
// touch the database work on the handle passed in, inside whatever transaction the caller holds.
SyncDomainRecords LocalDbSyncDomainRecords::make()
{
    SyncDomainRecords r;
    r.patientDisplayNumber = [](const QString& number) { return PatientIdentity::displayOf(number); };
    r.patientHasIndependentOrigin = [](const SyncStoredRow& stored, const SyncStoredRow& incoming) {
        return PatientOriginGuard::hasIndependentOrigin(stored, incoming);
    };
    r.patientCollisionAllowed = [](Database& tx, const QString& number, const SyncStoredRow& incoming) {
        return PatientIdentityCollisionLedger::isAllowed(tx, number, incoming);
    };
    r.recordPatientCollision = [](Database& tx, const QString& number, const SyncStoredRow& incoming,
                                  const SyncStoredRow& stored, const QString& nowUtc) {
        PatientIdentityCollisionLedger::record(tx, number, incoming, stored, nowUtc);
    };
    r.projectPatientForSearch = [](Database& tx, const QString& text, const QString& patientId,
                                   const SyncStoredRow& row) { ClinicalSearch::projectPatient(tx, text, patientId, row); };
    r.mergeNoteAddenda = [](const JsonValue& local, const JsonValue& incoming) {
        return EncounterNote::mergeAddenda(local, incoming);
    };
    r.noteBodyAsAddendumText = [](const JsonObject& row) { return EncounterNote::bodyAsAddendumText(row); };
    // The result tells whether the key was merged here: true for the two messaging keys, false for
    // any other, in which case nothing was written.
    r.mergeSharedSetting = [](Database& tx, const QString& key, const QString& value, const QString& sourceDeviceId,
                              std::int64_t eventMicros) {
        if (key == MessagingLimitsStore::kOptOutKey) {
            MessagingLimitsStore::mergeInboundOptOut(tx, value, sourceDeviceId, eventMicros);
            return true;
        }
        if (key == MessagingLimitsStore::kSendLogKey) {
            // The send log takes milliseconds, while the opt-out merge takes the microseconds
            // unchanged; the integer division drops the rest, so 5999 becomes 5.
            MessagingLimitsStore::mergeInboundSendLog(tx, value, eventMicros / 1000);
            return true;
        }
        return false;
    };
    return r;
}
