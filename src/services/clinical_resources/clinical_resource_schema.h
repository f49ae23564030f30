#pragma once

#include <QString>

class Database;
class LocalDbInstallerRegistry;

// The clinic database's three clinical resource tables (clinical_resources, the projection
// state and the reader-health projection), their indexes and triggers. Every statement is
// idempotent; each installer runs on the executor it is given (the database or the caller's
// transaction), and a failing statement propagates.
class ClinicalResourceSchema {
public:
    static void installV29(Database& db);
    static void installV35(Database& db);
    static void installV38(Database& db);

    // Fills the clinical resource slots of the installer registry.
    static void registerInstallers(LocalDbInstallerRegistry& registry);

    // The CHECK expression of a canonical timestamp column (27 characters, a real calendar day).
    static QString timestampCheck(const QString& column);
};
