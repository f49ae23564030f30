#pragma once

#include "services/local_db/local_db_read_binding.h"

#include <functional>
#include <optional>

class Database;

// The named arguments of LocalDbService::saveSetting.
struct SaveSettingOptions {
    // Must answer true before and after the write ("setting_database_rebound" otherwise).
    std::function<bool()> bindingGuard;
    // An inbound shared-setting event being applied: no sync event, no administrator check.
    bool fromSync = false;
    // Asked inside the commit's transaction before and after the row is written
    // ("shared_setting_write_authorization_revoked" when it answers false).
    std::function<bool(Database& tx)> writeGuard;
    // A shared-setting write made under this binding fails "cloud_sync_database_rebound" and
    // writes nothing when the binding has gone stale.
    std::optional<LocalDbReadBinding> binding;
};
