#pragma once

#include <QString>
#include <cstdint>
#include <memory>

class Database;

// What a read-then-write sequence noted before its read: the open database handle, the tenant
// namespace in force and the read binding generation. Made only by the database service
// (captureReadBinding); tested again before, and where it matters inside, the write, so that a
// write whose database was swapped (a restore, a failed open), whose sync lifecycle was
// rebuilt or whose tenant changed fails instead of landing elsewhere.
class LocalDbReadBinding {
public:
    const std::shared_ptr<Database>& database() const { return _database; }
    const QString& tenantNamespace() const { return _tenantNamespace; }
    std::uint64_t generation() const { return _generation; }

private:
    friend class LocalDbCommitPath;
    LocalDbReadBinding(std::shared_ptr<Database> database, QString tenantNamespace, std::uint64_t generation)
        : _database(std::move(database)), _tenantNamespace(std::move(tenantNamespace)), _generation(generation)
    {
    }

    std::shared_ptr<Database> _database;
    QString _tenantNamespace;
    std::uint64_t _generation;
};
