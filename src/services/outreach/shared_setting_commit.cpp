/*
 * Appends one setting to a batch: the transaction callback computes the text, stores it and
 * returns it as a row, and the encoding callback builds the event payload from such a row, so both
 * carry the same text.
 */
#include "services/outreach/shared_setting_commit.h"

#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"

SyncStoredRow SharedSettingCommit::append(SyncMutationBatch& batch, const QString& key, const Value& value)
{
    return batch.appendMutation<SyncStoredRow>(
        SyncAction::upsert, key, SyncEntityType::sharedSetting,
        [](const SyncStoredRow& row, const SyncVersion&) {
            return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting, row);
        },
        [&](Database& tx, const SyncVersion& version) {
            // Computed before the write, so a throw from value leaves the setting untouched.
            const QString text = value(tx, version);
            PatientRowSql::putSetting(tx, key, text);
            return SyncStoredRow{{QStringLiteral("key"), key}, {QStringLiteral("value"), text}};
        });
}
