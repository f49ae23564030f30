#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/app_event_subscription.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/sync/sync_apply_result.h"

#include <QString>
#include <optional>

class LocalDbService;

// The store's entry for one change map of the legacy cloud channel ({"type": row kind, "data":
// the cloud row}). Nothing emits such changes while the legacy cloud service is switched off;
// the entry is kept to the standard of every other inbound write: a shared-setting row becomes
// a versioned event (source "legacy-cloud"), every other row a legacy event read like one from
// Drive (its own times), and both go through the inbound apply, so the row, its entity state
// and its ledger row land together under last writer wins. No name of a remote column ever
// reaches SQL text: the payload contracts choose the stored columns.
class LocalDbLegacyCloudChange {
public:
    static const QString kSource;     // "legacy-cloud"
    static const QString kTransport;  // "supabase_setting"

    explicit LocalDbLegacyCloudChange(LocalDbService& service);

    // Quarantined "cloud_sync_database_unavailable" without a binding, "cloud_sync_change_unhandled"
    // for a malformed change, an unknown kind, a missing key or a setting that is not shared; the
    // setting path's state errors; FormatError "Cloud patient national ID is invalid.".
    SyncApplyResult applyCloudSyncChange(const JsonObject& change,
                                         const std::optional<LocalDbReadBinding>& binding = std::nullopt);
    // None when the row names no shared setting. StateError "cloud_setting_pull_checkpoint_blocked"
    // for a stale binding, a replaced lifecycle or a refused row (whose quarantine row is written).
    std::optional<SyncApplyResult> applyLegacyCloudSharedSetting(const JsonObject& row, const LocalDbReadBinding& binding);

    static QString legacyCloudSettingSourceRef(const QString& key, const JsonObject& row);
    static std::int64_t legacyCloudLogicalVersion(const QString& key, Instant updatedAt, const JsonObject& row);
    // The cloud row as local values: license_code and is_deleted dropped, patient groups and
    // national id, bill renames and age, document content kept only for text documents.
    static JsonObject mapCloudToLocal(const QString& type, const JsonObject& row);

    // At the end of each database open: every "cloud_sync_change" app event's payload goes to
    // applyCloudSyncChange, its result and failure ignored. Nothing in this system emits that
    // event (the hosted cloud service is switched off); this is the store's entry for it.
    void listenForCloudSyncChanges();

private:
    [[noreturn]] void quarantineSetting(const QString& code, const JsonObject& row, const QString& sourceRef,
                                        const LocalDbReadBinding& binding);
    SyncApplyResult applyRow(const QString& kind, const JsonObject& row, const LocalDbReadBinding& binding);

    LocalDbService& _service;
    AppEventSubscription _changes;
};
