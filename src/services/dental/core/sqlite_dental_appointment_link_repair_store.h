#pragma once

class Database;

// The table of links from a treatment-plan item to an appointment still to be booked. Nothing
// in this program writes these rows; a restored database may bring some, and a patient's rows
// go with the patient's erasure.
class SqliteDentalAppointmentLinkRepairStore {
public:
    SqliteDentalAppointmentLinkRepairStore() = delete;

    // Creates the table and its two indexes. Idempotent.
    static void ensureSchema(Database& db);
};
