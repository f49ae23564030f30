#pragma once

#include "services/clinic_users/clinic_user_store.h"

class LocalDbService;
class PrivilegedActionGuard;

// The program's one backend of the staff roster (ClinicUserStore::shared): the roster and the
// PIN attempt counts in the device's settings, the access log in the clinic database, the
// sensitive caches cleared at a sign-out, the privileged action guard's grants revoked at every
// change of the signed-in user, and the change events on the database service's bus.
// HalvyraMain configures the shared store with exactly this; tests of what staff get use it too.
class ClinicUserComposition {
public:
    ClinicUserComposition() = delete;

    static ClinicUserStore::Backend backend(LocalDbService& db, PrivilegedActionGuard& guard);
    // Configures `users` with backend(db, guard) and makes the guard ask `users` who may confirm
    // the staff-guarded kinds, so that an export, an erasure or a retention change is refused
    // at the guard for a role that may not do it, whichever screen, menu or key started it.
    static void install(ClinicUserStore& users, LocalDbService& db, PrivilegedActionGuard& guard);
};
