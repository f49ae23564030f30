/*
 * Ties the staff roster and the privileged action guard together in both directions: the roster
 * revokes the guard's grants, and the guard asks the roster about capabilities. The callbacks hold
 * references, so the database service, the guard and the roster must outlive their use.
 */
#include "app/clinic_user_composition.h"

#include "services/local_db/local_db_clinic_access_log.h"
#include "services/local_db/local_db_service.h"
#include "services/security/privileged_action_guard.h"
#include "services/sensitive_memory_cache_registry.h"

ClinicUserStore::Backend ClinicUserComposition::backend(LocalDbService& db, PrivilegedActionGuard& guard)
{
    ClinicUserStore::Backend users;
    users.getSetting = [&db](const QString& key) { return db.getSetting(key); };
    users.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
    users.accessLog = std::make_shared<LocalDbClinicAccessLog>(db);
    users.clearSensitiveCaches = [] { SensitiveMemoryCacheRegistry::clearAll(); };
    users.revokePrivilegedGrants = [&guard] { guard.revokeGrants(); };
    users.bus = db.eventBus();
    return users;
}

void ClinicUserComposition::install(ClinicUserStore& users, LocalDbService& db, PrivilegedActionGuard& guard)
{
    users.configure(backend(db, guard));
    // Asks the roster at each check, so a change of user counts at once.
    guard.setStaffCapabilityCheck([&users](ClinicCapability capability) { return users.can(capability); });
}
