/*
 * Builds the SQL for the clinical resource tables and runs it in three steps, V29, V35 and V38,
 * which the installer registry calls through its slots. V29 creates the resource and projection
 * state tables, V35 adds a reader-health table that triggers keep in step with the dental image
 * rows, and V38 adds the extensions column where it is missing. V35 and V38 work on the table made
 * by V29, so they need it to exist. Shared fragments keep the column order, the CHECK texts and
 * the image filter the same wherever they are used.
 */
#include "services/clinical_resources/clinical_resource_schema.h"

#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"

namespace {

// The code points trimmed from identifiers (Unicode White_Space and U+FEFF).
const QString kTrimSet = QStringLiteral(
    "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, "
    "8232, 8233, 8239, 8287, 12288, 65279)");

// The set is passed explicitly because SQLite's one-argument trim() removes spaces only. An
// identifier made up solely of these code points trims to an empty string, differs from itself and
// is refused, as is one with a trailing tab.
QString trimmedCheck(const QString& column)
{
    return QStringLiteral("length(%1) > 0 AND %1 = trim(%1, %2)").arg(column, kTrimSet);
}

// The cast to BLOB makes length() count bytes; on TEXT it would count characters, and a text of
// two-byte letters could take twice the limit. The table definition and the V38 ALTER both use
// this text, so old and new databases enforce the same rule.
QString extensionsCheck()
{
    return QStringLiteral("CHECK (json_valid(extensions_json) AND length(CAST(extensions_json AS BLOB)) <= 327680)");
}

QString clinicalResourcesTable()
{
    using S = ClinicalResourceSchema;
    // The four texts go in through one arg() call, which does not rescan what it inserts, so
    // percent signs inside the timestamp checks stay as they are. deleted_at is the one checked
    // timestamp that may be NULL.
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS clinical_resources ("
               "id TEXT NOT NULL PRIMARY KEY, "
               "tenant_namespace TEXT NOT NULL, "
               "module_id TEXT NOT NULL, "
               "schema_name TEXT NOT NULL, "
               "schema_version INTEGER NOT NULL CHECK (typeof(schema_version) = 'integer' AND schema_version > 0), "
               "scope_type TEXT NOT NULL, "
               "scope_id TEXT NOT NULL, "
               "patient_id TEXT, "
               "parent_resource_id TEXT, "
               "root_resource_id TEXT, "
               "event_kind TEXT NOT NULL, "
               "payload_json TEXT NOT NULL, "
               "extensions_json TEXT NOT NULL DEFAULT '{}' %1, "
               "content_hash TEXT NOT NULL, "
               "created_at TEXT NOT NULL CHECK (%2), "
               "recorded_at TEXT NOT NULL CHECK (%3), "
               "actor_user_id TEXT NOT NULL, "
               "actor_device_id TEXT NOT NULL, "
               "correction_of_id TEXT, "
               "supersedes_id TEXT, "
               "reference_ids_json TEXT, "
               "updated_at TEXT, "
               "deleted_at TEXT CHECK (deleted_at IS NULL OR (%4)))")
        .arg(extensionsCheck(), S::timestampCheck(QStringLiteral("created_at")),
             S::timestampCheck(QStringLiteral("recorded_at")), S::timestampCheck(QStringLiteral("deleted_at")));
}

QString projectionStateTable()
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS clinical_resource_projection_state ("
                          "projection_id TEXT NOT NULL PRIMARY KEY CHECK (%1), "
                          "version INTEGER NOT NULL CHECK (typeof(version) = 'integer' AND version > 0), "
                          "completed_at TEXT NOT NULL CHECK (%2), "
                          "source_root TEXT NOT NULL CHECK (%3))")
        .arg(trimmedCheck(QStringLiteral("projection_id")),
             ClinicalResourceSchema::timestampCheck(QStringLiteral("completed_at")),
             trimmedCheck(QStringLiteral("source_root")));
}

// The json_valid guard yields NULL for a malformed payload, where json_extract would raise an
// error and make the insert of that row fail. SQLite uses an expression index only for queries
// that repeat the same expression.
const QString kDentalImageSha = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_clinical_resources_dental_image_sha ON clinical_resources ("
    "tenant_namespace, module_id, schema_name, schema_version, scope_type, scope_id, patient_id, event_kind, "
    "deleted_at, (CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.sha256') END), "
    "recorded_at, id)");

// The order must match freshReaderHealthValues position by position, since the two are paired in
// INSERT statements.
const QString kReaderHealthColumns = QStringLiteral(
    "tenant_namespace, resource_id, module_id, schema_name, schema_version, scope_type, scope_id, patient_id, "
    "event_kind, deleted_at, recorded_at, content_hash, sha256, reader_version, state");

// The fresh reader-health row of a source row reached as <source>.
QString freshReaderHealthValues(const QString& source)
{
    // A fresh row has no sha256, reader version 0 and state 'unknown', which meets the table's
    // rule that a hash is present exactly when the state is 'valid'.
    return QStringLiteral("%1.tenant_namespace, %1.id, %1.module_id, %1.schema_name, %1.schema_version, "
                          "%1.scope_type, %1.scope_id, %1.patient_id, %1.event_kind, %1.deleted_at, "
                          "%1.recorded_at, %1.content_hash, NULL, 0, 'unknown'")
        .arg(source);
}

QString isDentalImage(const QString& source)
{
    // The last percent sign is the LIKE wildcard; a quote follows it, not a digit, so arg() leaves
    // it in place.
    return QStringLiteral("%1.module_id = 'dental.core' AND %1.schema_name LIKE 'dental.image_metadata.%'").arg(source);
}

const QString kPendingColumns = QStringLiteral(
    "tenant_namespace, module_id, scope_type, scope_id, patient_id, deleted_at, reader_version, recorded_at, "
    "resource_id, schema_name, schema_version, event_kind");

} // namespace

// The pattern fixes the shape, then the ranges and the month length rule out impossible dates. For
// 2024-02-29 the year divides by 4 and not by 100, so 29 days are allowed; 1900 divides by 100 but
// not by 400, so February ends at 28. The fixed width makes text order equal time order, which the
// indexes on recorded_at rely on. A leap second (:60) is refused.
QString ClinicalResourceSchema::timestampCheck(const QString& c)
{
    const QString year = QStringLiteral("CAST(substr(%1, 1, 4) AS INTEGER)").arg(c);
    const QString month = QStringLiteral("CAST(substr(%1, 6, 2) AS INTEGER)").arg(c);
    // The space after each modulo sign matters: written as %4, it would be read by arg() as a
    // placeholder.
    return QStringLiteral(
               "length(%1) = 27 "
               "AND %1 GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]."
               "[0-9][0-9][0-9][0-9][0-9][0-9]Z' "
               "AND %2 BETWEEN 1 AND 9999 "
               "AND %3 BETWEEN 1 AND 12 "
               "AND CAST(substr(%1, 12, 2) AS INTEGER) BETWEEN 0 AND 23 "
               "AND CAST(substr(%1, 15, 2) AS INTEGER) BETWEEN 0 AND 59 "
               "AND CAST(substr(%1, 18, 2) AS INTEGER) BETWEEN 0 AND 59 "
               "AND CAST(substr(%1, 9, 2) AS INTEGER) BETWEEN 1 AND CASE "
               "WHEN %3 IN (1, 3, 5, 7, 8, 10, 12) THEN 31 "
               "WHEN %3 IN (4, 6, 9, 11) THEN 30 "
               "WHEN %2 % 400 = 0 OR (%2 % 4 = 0 AND %2 % 100 <> 0) THEN 29 "
               "ELSE 28 END")
        .arg(c, year, month);
}

void ClinicalResourceSchema::installV29(Database& db)
{
    // The table text already includes extensions_json, so on a database created here V38 finds the
    // column and does nothing.
    db.execute(clinicalResourcesTable());
    db.execute(projectionStateTable());
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clinical_resources_scope ON clinical_resources ("
                              "tenant_namespace, scope_type, scope_id, deleted_at, recorded_at, id)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clinical_resources_patient_module ON clinical_resources ("
                              "tenant_namespace, patient_id, module_id, deleted_at, recorded_at, id)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clinical_resources_module_schema ON clinical_resources ("
                              "tenant_namespace, module_id, schema_name, deleted_at, recorded_at, id)"));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clinical_resources_parent ON clinical_resources ("
                              "tenant_namespace, parent_resource_id, deleted_at)"));
    // Uses the same json_valid guard as the image hash index, so a payload that does not parse is
    // indexed under NULL.
    db.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_clinical_resources_media_reference ON clinical_resources ("
        "tenant_namespace, module_id, schema_name, deleted_at, "
        "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.media_relative_reference') END), "
        "id COLLATE BINARY)"));
    db.execute(kDentalImageSha);
}

void ClinicalResourceSchema::installV35(Database& db)
{
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS clinical_resource_reader_health ("
        "tenant_namespace TEXT NOT NULL, "
        "resource_id TEXT NOT NULL, "
        "module_id TEXT NOT NULL, "
        "schema_name TEXT NOT NULL, "
        "schema_version INTEGER NOT NULL, "
        "scope_type TEXT NOT NULL, "
        "scope_id TEXT NOT NULL, "
        "patient_id TEXT, "
        "event_kind TEXT NOT NULL, "
        "deleted_at TEXT, "
        "recorded_at TEXT NOT NULL, "
        "content_hash TEXT NOT NULL, "
        "sha256 TEXT, "
        "reader_version INTEGER NOT NULL DEFAULT 0 CHECK (typeof(reader_version) = 'integer' AND reader_version >= 0), "
        "state TEXT NOT NULL DEFAULT 'unknown' CHECK (state IN ('unknown', 'valid', 'invalid')), "
        "PRIMARY KEY (tenant_namespace, resource_id), "
        "CHECK ((state = 'valid') = (sha256 IS NOT NULL)))"));
    // CREATE INDEX IF NOT EXISTS keeps an index of the same name whatever its definition, so the
    // index is dropped first to be sure that it has the definition above.
    db.execute(QStringLiteral("DROP INDEX IF EXISTS idx_clinical_resources_dental_image_sha"));
    db.execute(kDentalImageSha);
    // Holds 'unknown' and 'invalid' rows. An 'invalid' row is in this index and in the
    // stale-version one below, while an 'unknown' row is only here and a 'valid' row only there.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clinical_resource_reader_health_pending ON "
                              "clinical_resource_reader_health (%1) WHERE state <> 'valid'")
                   .arg(kPendingColumns));
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_clinical_resource_reader_health_stale_version ON "
                              "clinical_resource_reader_health (%1) WHERE state <> 'unknown'")
                   .arg(kPendingColumns));
    db.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_clinical_resource_reader_health_valid_sha ON clinical_resource_reader_health ("
        "tenant_namespace, module_id, schema_name, schema_version, scope_type, scope_id, patient_id, event_kind, "
        "deleted_at, sha256, recorded_at, resource_id) WHERE state = 'valid' AND sha256 IS NOT NULL"));
    // OR REPLACE covers a leftover health row with the same key: by default SQLite fires no delete
    // trigger for a row displaced by INSERT OR REPLACE, so the old health row can still be there.
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_clinical_resource_reader_health_insert "
                              "AFTER INSERT ON clinical_resources WHEN %1 BEGIN "
                              "INSERT OR REPLACE INTO clinical_resource_reader_health (%2) VALUES (%3); END")
                   .arg(isDentalImage(QStringLiteral("NEW")), kReaderHealthColumns,
                        freshReaderHealthValues(QStringLiteral("NEW"))));
    // Deletes under the OLD key and inserts under the NEW one, so a changed id or tenant leaves no
    // orphan. There is no WHEN clause because a row that stops being a dental image must still
    // lose its health row; the SELECT then yields nothing. Any update, even of updated_at alone,
    // puts the state back to 'unknown'.
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_clinical_resource_reader_health_update "
                              "AFTER UPDATE ON clinical_resources BEGIN "
                              "DELETE FROM clinical_resource_reader_health "
                              "WHERE tenant_namespace = OLD.tenant_namespace AND resource_id = OLD.id; "
                              "INSERT OR REPLACE INTO clinical_resource_reader_health (%2) SELECT %3 WHERE %1; END")
                   .arg(isDentalImage(QStringLiteral("NEW")), kReaderHealthColumns,
                        freshReaderHealthValues(QStringLiteral("NEW"))));
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_clinical_resource_reader_health_delete "
                              "AFTER DELETE ON clinical_resources BEGIN "
                              "DELETE FROM clinical_resource_reader_health "
                              "WHERE tenant_namespace = OLD.tenant_namespace AND resource_id = OLD.id; END"));
    // Gives image rows that were stored before the triggers existed their first health row. OR
    // IGNORE keeps the rows already there, so running the installer again does not discard a
    // recorded state or hash.
    db.execute(QStringLiteral("INSERT OR IGNORE INTO clinical_resource_reader_health (%1) SELECT %2 "
                              "FROM clinical_resources AS source WHERE %3")
                   .arg(kReaderHealthColumns, freshReaderHealthValues(QStringLiteral("source")),
                        isDentalImage(QStringLiteral("source"))));
}

void ClinicalResourceSchema::installV38(Database& db)
{
    // SQLite has no ADD COLUMN IF NOT EXISTS, and adding the column twice is an error, so this
    // check is what makes the step repeatable.
    for (const auto& column : db.tableInfo(QStringLiteral("clinical_resources")))
        if (column.name == u"extensions_json")
            return;
    // A NOT NULL column can be added to a filled table only with a non-NULL default; existing rows
    // then read as '{}', which passes the CHECK.
    db.execute(QStringLiteral("ALTER TABLE clinical_resources ADD COLUMN extensions_json TEXT NOT NULL DEFAULT '{}' ")
               + extensionsCheck());
}

// Only binds the installers to their slots; no SQL runs until the registry calls them. The second
// argument passed to each is ignored.
void ClinicalResourceSchema::registerInstallers(LocalDbInstallerRegistry& registry)
{
    using Slot = LocalDbInstallerSlot;
    registry.install(Slot::clinicalResourceSchemaV29, [](Database& db, const auto&) { installV29(db); });
    registry.install(Slot::clinicalResourceSchemaV35, [](Database& db, const auto&) { installV35(db); });
    registry.install(Slot::clinicalResourceSchemaV38, [](Database& db, const auto&) { installV38(db); });
}
