#pragma once

#include "screens/backup/backup_screens_environment.h"

class LocalDbService;
class SyncAdmissionRoster;

#include <memory>

// The backup screens over the program's clinic database service: the administrator flag,
// the platform's file dialogs, the PIN grant of the privileged-action guard and the
// store's backup entries. Building it also removes what an interrupted export or check
// left in the data root.
class BackupScreensWiring {
public:
    BackupScreensWiring() = delete;
    // roster: the process's admission roster, whose authority a restore secures first.
    static BackupScreensEnvironment forLocalDb(LocalDbService& db, std::shared_ptr<SyncAdmissionRoster> roster = nullptr);
};
