#pragma once

#include "services/registry/supabase_registry_snapshot_watermark_rpc.h"

#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class SyncAdmissionRoster;

// refreshSyncAdmissionRoster: reads the clinic's current roster from the registry (the
// snapshot watermark, with this device's local event-source id) and offers it to the admission
// roster, which adopts it only when its floor is accepted. The claim must be this device's
// clinic and registry tenant (the "registry_clinic_id" and "registry_tenant_id" settings); the
// tenant namespace is the "local_data_tenant_namespace" setting and the local id "device_id". Single flight: a call made while one runs waits for it and
// shares its answer. Answers whether a roster was adopted; a failure is logged as
// "LocalDbService: admission roster refresh failed [registry_roster_unavailable]" and answers
// false. Any thread but the UI's (it waits on the registry).
class SyncAdmissionRosterRefresh {
public:
    using Fetch = std::function<SupabaseRegistrySnapshotWatermarkRpc::Snapshot(const QString& localDeviceId)>;
    using SettingReader = std::function<std::optional<QString>(const QString& key)>;

    SyncAdmissionRosterRefresh(SettingReader settings, std::shared_ptr<SyncAdmissionRoster> roster, Fetch fetch);

    bool refreshSyncAdmissionRoster();

private:
    bool refreshOnce();

    SettingReader _settings;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    Fetch _fetch;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _running = false;
    std::uint64_t _round = 0;
    bool _lastAnswer = false;
};
