#pragma once

class Database;
class LocalDbInstallerRegistry;

// The staging tables of the CSV import in the clinic database: sessions, staged rows and their
// issues, with the two indexes the repository's queries use. No foreign keys, no triggers.
class CsvImportSchema {
public:
    CsvImportSchema() = delete;
    // Safe on a new and on an existing database.
    static void create(Database& db);
    // Plugs create into the database service's create, upgrade and open sequences.
    static void installInto(LocalDbInstallerRegistry& registry);
};
