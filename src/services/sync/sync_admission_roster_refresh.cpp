/*
 * Fetches a registry snapshot, checks that it belongs to this clinic and offers it to the shared
 * roster. Concurrent callers join the refresh in progress through a round counter guarded by
 * `_mutex`, which is not held while fetching.
 */
#include "services/sync/sync_admission_roster_refresh.h"

#include "runtime/debug_log.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_admission_authority_roster.h"
#include "services/sync/sync_admission_roster.h"

SyncAdmissionRosterRefresh::SyncAdmissionRosterRefresh(SettingReader settings, std::shared_ptr<SyncAdmissionRoster> roster,
                                                       Fetch fetch)
    : _settings(std::move(settings)), _roster(std::move(roster)), _fetch(std::move(fetch))
{
}

bool SyncAdmissionRosterRefresh::refreshSyncAdmissionRoster()
{
    std::unique_lock lock(_mutex);
    if (_running) {
        const std::uint64_t round = _round;
        // Waiting on the round, not on `_running`, lets a waiter leave even if another refresh has
        // started before it wakes.
        _done.wait(lock, [&] { return _round != round; });
        return _lastAnswer;
    }
    _running = true;
    lock.unlock();
    bool answer = false;
    // Nothing may escape here: `_running` would stay true and later callers would wait for a round
    // that never ends.
    try {
        answer = refreshOnce();
    } catch (...) {
        answer = false;
    }
    if (!answer)
        HV_DEBUG("", QStringLiteral("LocalDbService: admission roster refresh failed [registry_roster_unavailable]"));
    lock.lock();
    _running = false;
    _lastAnswer = answer;
    // The answer is stored before the lock is released, so a waiter that sees the new round also
    // sees its answer.
    ++_round;
    _done.notify_all();
    return answer;
}

bool SyncAdmissionRosterRefresh::refreshOnce()
{
    if (!_roster || !_fetch || !_settings)
        return false;
    const auto setting = [this](const char* key) {
        return TextUtils::trim(_settings(QString::fromLatin1(key)).value_or(QString()));
    };
    const QString localId = setting("device_id");
    const QString clinicId = setting("registry_clinic_id");
    const QString tenantId = setting("registry_tenant_id");
    const QString tenantNamespace = setting("local_data_tenant_namespace");
    // The registry tenant may be blank; the other three settings are required before any fetch.
    if (localId.isEmpty() || clinicId.isEmpty() || tenantNamespace.isEmpty())
        return false;
    const SupabaseRegistrySnapshotWatermarkRpc::Snapshot snapshot = _fetch(localId);
    // The claim's `tenantId` is matched with the clinic id. Its `registryTenantId` is compared
    // only when that setting is present.
    if (snapshot.claim.tenantId != clinicId || (!tenantId.isEmpty() && snapshot.claim.registryTenantId != tenantId))
        return false;
    const std::optional<SyncAdmissionAuthorityRoster> roster =
        SyncAdmissionAuthorityRoster::fromClaim(snapshot.claim, tenantNamespace, snapshot.serverTime);
    return roster && _roster->adoptVerifiedAuthority(*roster);
}
