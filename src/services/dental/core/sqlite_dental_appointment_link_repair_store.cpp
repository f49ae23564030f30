/*
 * Sets up, in one script, a table whose rows carry the patient and booking details next to the
 * ids, so a row can be read without a join.
 */
#include "services/dental/core/sqlite_dental_appointment_link_repair_store.h"

#include "storage/database.h"

void SqliteDentalAppointmentLinkRepairStore::ensureSchema(Database& db)
{
    // Besides the primary key, appointment_id is unique by itself, so SQLite refuses a second link
    // event for the same appointment.
    db.executeScript(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS dental_appointment_link_repairs ("
        "link_event_id TEXT PRIMARY KEY, tenant_namespace TEXT NOT NULL, patient_id TEXT NOT NULL, "
        "plan_id TEXT NOT NULL, item_id TEXT NOT NULL, appointment_id TEXT NOT NULL UNIQUE, "
        "patient_name TEXT NOT NULL, patient_mobile TEXT NOT NULL, appointment_date TEXT NOT NULL, "
        "appointment_time TEXT NOT NULL, details TEXT NOT NULL, appointment_committed INTEGER NOT NULL DEFAULT 0, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_dental_appointment_link_repairs_tenant_patient ON "
        "dental_appointment_link_repairs (tenant_namespace, patient_id, created_at, link_event_id);"
        "CREATE INDEX IF NOT EXISTS idx_dental_appointment_link_repairs_tenant_queue ON "
        "dental_appointment_link_repairs (tenant_namespace, updated_at, created_at, link_event_id);"));
}
