#pragma once

#include "screens/backup/backup_screens_environment.h"

class LocalDbService;
class SyncAdmissionRoster;

#include <functional>
#include <memory>

// The backup actions over the program's clinic database service: the platform's file dialog,
// the PIN grants of the privileged-action guard and the store's backup entries. Building it also removes what an interrupted export or check
// left in the data root.
class BackupScreensWiring {
public:
    BackupScreensWiring() = delete;
    // roster: the process's admission roster, whose authority a restore secures first;
    // refreshRoster: its read from the registry, which a successful restore runs once more.
    static BackupScreensEnvironment forLocalDb(LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster = nullptr,
                                               std::function<bool()> refreshRoster = {});
};
