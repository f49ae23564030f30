/*
 * Holds a pointer to the bound database under a mutex and forwards the administrator question to
 * it; numbered bindings keep a late release from undoing a newer bind.
 */
#include "services/local_db/admin_service.h"

#include "services/local_db/local_db_service.h"

AdminService& AdminService::instance()
{
    static AdminService service;
    return service;
}

int AdminService::bind(LocalDbService& db)
{
    std::lock_guard lock(_mutex);
    _db = &db;
    return ++_binding;
}

void AdminService::release(int binding)
{
    std::lock_guard lock(_mutex);
    if (binding != 0 && binding == _binding)
        _db = nullptr;
}

bool AdminService::isCurrentUserAdmin()
{
    LocalDbService* db = nullptr;
    {
        // The lock covers only the copy of the pointer, so bind and release do not wait for the
        // database read.
        std::lock_guard lock(_mutex);
        db = _db;
    }
    // No clinic database: no setting says this device is an administrator's.
    return db && db->isAdmin();
}
