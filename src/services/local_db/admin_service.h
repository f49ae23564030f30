#pragma once

#include <mutex>

class LocalDbService;

// Whether this device is a clinic administrator device, for the screens that show administrator
// work (the home dashboard's pending access requests). The answer is LocalDbService::isAdmin of
// the database service the program's composition binds: the setting "is_admin" reads "true" and
// no change of the administrator standing is under way. While no database is bound (before the
// clinical screens are composed, after the program's window has gone) the answer is false.
// One per process (`instance`); thread-safe. The call reads the database: callers run it off the
// UI thread.
class AdminService {
public:
    static AdminService& instance();

    AdminService(const AdminService&) = delete;
    AdminService& operator=(const AdminService&) = delete;

    // Binds the database whose standing is answered, replacing an earlier binding; `db` must
    // outlive the binding. Returns the binding's number (never 0) for release().
    int bind(LocalDbService& db);
    // Ends the binding numbered `binding`, unless a later bind has replaced it (a program's main
    // that goes after the next one has started leaves the next one's database bound).
    void release(int binding);

    bool isCurrentUserAdmin();

private:
    AdminService() = default;

    std::mutex _mutex;
    LocalDbService* _db = nullptr;
    int _binding = 0;
};
