#pragma once

class Database;

// The table of links from specialty events (module, source record, event resource) to a
// record that still has to be completed (a bill, an implant placement). Nothing in this
// program writes these rows; a restored database may bring some, and a patient's rows go with
// the patient's erasure.
class SqliteDentalSpecialtyLinkRepairStore {
public:
    SqliteDentalSpecialtyLinkRepairStore() = delete;

    // Creates the table and its index; a table of an earlier schema gets the placement and bill
    // columns it lacks. Idempotent.
    static void ensureSchema(Database& db);
};
