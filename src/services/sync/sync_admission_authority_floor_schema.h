#pragma once

#include <QString>

class Database;

// sync_admission_authority_floor: per tenant and registry authority certificate, the newest
// registry-verified admission snapshot this device accepted. Its validity rule is enforced by
// two BEFORE triggers on every insert and update ("invalid authority floor"), whatever the
// table's stored shape, so rows of an older shape are held to the same rule.
class SyncAdmissionAuthorityFloorSchema {
public:
    SyncAdmissionAuthorityFloorSchema() = delete;
    // Creates the table, adds and back-fills the later columns, and replaces the triggers.
    static void install(Database& db);
    // The validity condition over NEW.
    static QString validity();
};
