#pragma once

#include "storage/database_open_options.h"

#include <QString>
#include <memory>

class Database;
class DatabaseWorker;

// The shared database factory: every connection it opens belongs to its one worker thread.
// Clinic files are opened with a key, plain files (the drug catalogue) without. The start-up
// sequence installs one factory for the whole program (installShared).
class DatabaseFactory {
public:
    DatabaseFactory();
    ~DatabaseFactory();
    DatabaseFactory(const DatabaseFactory&) = delete;
    DatabaseFactory& operator=(const DatabaseFactory&) = delete;

    // Opens (creating unless read-only) the file at path. Fails with SqlError (a wrong key:
    // "file is not a database"), or with what a callback threw; nothing stays open then.
    std::shared_ptr<Database> open(const QString& path, DatabaseOpenOptions options = {});

    DatabaseWorker& worker() const noexcept { return *_worker; }

    static void installShared(std::shared_ptr<DatabaseFactory> factory);
    // The installed factory; StateError "database_factory_not_installed" when there is none.
    static std::shared_ptr<DatabaseFactory> shared();
    static std::shared_ptr<DatabaseFactory> sharedOrNull();

private:
    struct Impl;
    std::shared_ptr<DatabaseWorker> _worker;
    std::unique_ptr<Impl> _impl;
};
