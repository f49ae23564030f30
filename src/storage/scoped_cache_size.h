#pragma once

#include "storage/sql_value.h"

class Database;

// Raises a connection's page cache for one long pass (an import's transaction, its planning)
// and puts the connection's own size back however the pass ends. SQLite takes cache pages as
// it needs them, so a small pass uses little of the cap.
class ScopedCacheSize {
public:
    ScopedCacheSize(Database& db, int capKiB);
    ~ScopedCacheSize();
    ScopedCacheSize(const ScopedCacheSize&) = delete;
    ScopedCacheSize& operator=(const ScopedCacheSize&) = delete;

private:
    Database& _db;
    SqlValue _before;
};
