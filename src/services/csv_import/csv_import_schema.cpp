#include "services/csv_import/csv_import_schema.h"

#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"

void CsvImportSchema::create(Database& db)
{
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS csv_import_sessions ("
                              "id TEXT PRIMARY KEY, source_name TEXT NOT NULL, source_size INTEGER NOT NULL, "
                              "state TEXT NOT NULL, mapping_json TEXT NOT NULL, mapping_version INTEGER NOT NULL DEFAULT 1, "
                              "owned_temp_path TEXT, stats_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, "
                              "updated_at TEXT NOT NULL)"));
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS csv_import_rows ("
                              "session_id TEXT NOT NULL, source_record INTEGER NOT NULL, disposition TEXT NOT NULL, "
                              "canonical_json TEXT NOT NULL, source_hash TEXT NOT NULL, matched_patient_id INTEGER, "
                              "match_reason TEXT, PRIMARY KEY (session_id, source_record))"));
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS csv_import_issues ("
                              "id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, source_record INTEGER, "
                              "code TEXT NOT NULL, severity TEXT NOT NULL, destination_field TEXT, message TEXT NOT NULL)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_csv_import_rows_session_disposition "
                              "ON csv_import_rows(session_id, disposition)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_csv_import_issues_session_severity "
                              "ON csv_import_issues(session_id, severity)"));
    // The issues of given records (the review's first rows, each page of the rows-needing-review
    // export) are found by record; without it every such read walked and sorted all of the
    // session's issues. IF NOT EXISTS: a database staged before it gains it at its next open.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_csv_import_issues_session_record "
                              "ON csv_import_issues(session_id, source_record)"));
}

void CsvImportSchema::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::csvImportSchema, [](Database& db, const auto&) { create(db); });
}
