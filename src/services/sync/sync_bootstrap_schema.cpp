/*
 * Builds the bootstrap tables and the SQLite triggers that note every tracked record a local write
 * touches. The C++ code only composes SQL text: small helpers return expressions for a record's
 * identity, tenant and owner, upsert joins them into one statement, and the database evaluates
 * them when a trigger fires. The order in install matters, since a rebuild of the dirty table
 * removes the triggers that write to it and the trigger step at the end puts them back. A
 * replaceable clock behind a mutex supplies the number in the temporary table names of a rebuild.
 */
#include "services/sync/sync_bootstrap_schema.h"

#include "services/sync/sync_shared_setting_keys.h"

#include "runtime/clock.h"
#include "services/sync/sync_schema.h"
#include "storage/database.h"

#include <QSet>
#include <mutex>

// Both keys are written into the trigger bodies as literal text, so a changed spelling takes
// effect only once install has created the triggers again.
const QString SyncBootstrapSchema::kTenantNamespaceSetting = QStringLiteral("local_data_tenant_namespace");
const QString SyncBootstrapSchema::kOwnerTokenSetting = QStringLiteral("sync_state_bootstrap_owner_v1");

namespace {

// The owner token is part of both keys, so two runs can stage the same ordinals and entities side
// by side, while within one run an entity appears once. No owner is stored as '' and not as null,
// because SQLite treats nulls in a unique key as different from each other and would let
// duplicates in.
const QString kManifest = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_bootstrap_manifest (tenant_namespace TEXT NOT NULL, ordinal INTEGER NOT NULL, "
    "entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, action TEXT NOT NULL, payload TEXT NOT NULL, "
    "version TEXT NOT NULL, source_device_id TEXT NOT NULL, event_id TEXT NOT NULL, "
    "activation_fingerprint TEXT NOT NULL DEFAULT '', bootstrap_owner_token TEXT NOT NULL DEFAULT '', "
    "baseline_state_event_id TEXT, PRIMARY KEY (tenant_namespace, bootstrap_owner_token, ordinal), "
    "UNIQUE (tenant_namespace, bootstrap_owner_token, entity_type, entity_id))");

// The owner is not part of the key: an entity has one row per tenant, which names the owner at its
// latest touch, or null if no run held the database then.
const QString kDirty = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_bootstrap_dirty_entities (tenant_namespace TEXT NOT NULL DEFAULT '', "
    "entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, bootstrap_owner_token TEXT, "
    "PRIMARY KEY (tenant_namespace, entity_type, entity_id))");

// The patient columns that the patient payload carries: only their updates mark a patient.
const char* const kPatientColumns[] = {
    "patient_number", "patient_name", "mobile_number", "contact_number", "email_address", "secondary_mobile",
    "gender", "address", "locality", "city", "pincode", "national_id", "allergies", "no_known_drug_allergies",
    "retention_profile", "retention_hold", "abha_number", "abha_address", "date_of_birth", "age",
    "anniversary_date", "blood_group", "remarks", "diagnosis", "medical_history", "referred_by", "groups",
    "patient_notes", "profile_photo_path", "profile_photo_content_hash", "created_at", "updated_at",
    "created_by_device", "deleted_at"};

// One domain table whose rows are noted: entityType is the text stored for it, and column is where
// the record's identity is read.
struct Tracked {
    const char* table;
    const char* entityType;
    const char* column;
    bool alias;  // identity is the canonical chart number of the column
};

// A rating is identified by its patient's chart number, so it gets the same canonical form as the
// patient. An erasure barrier keeps its patient_id as written, apart from trimming.
const Tracked kTracked[] = {
    {"patients", "patient", "patient_number", true},
    {"bills", "bill", "id", false},
    {"appointments", "appointment", "id", false},
    {"local_documents", "document", "id", false},
    {"star_ratings", "rating", "patient_id", true},
    {"message_logs", "message_log", "sync_id", false},
    {"clinical_resources", "clinical_resource", "id", false},
    {"patient_erasure_barriers", "patient_erasure", "patient_id", false},
};

std::mutex gClockMutex;
std::function<qint64()> gClock;

qint64 nowMicros()
{
    std::lock_guard lock(gClockMutex);
    return gClock ? gClock() : Clock::system().now().micros();
}

// A scalar subquery, null when the setting is absent. Inside a trigger it runs at each write, so
// it gives the tenant or owner of that moment and not of the install. The key goes between quotes
// unescaped and must not contain one.
QString settingValue(const QString& key)
{
    return QStringLiteral("(SELECT value FROM device_settings WHERE key = '%1' LIMIT 1)").arg(key);
}

// Turns null into '', because entity_id is NOT NULL and a null identity would make the user's own
// write fail along with the trigger.
QString trimmed(const QString& expression) { return QStringLiteral("TRIM(COALESCE(%1, ''))").arg(expression); }

// The one upsert every trigger body makes, from a VALUES row or (with a condition) a SELECT.
QString upsert(const QString& entityType, const QString& identity, const QString& condition = QString())
{
    // Only the tenant falls back to '', as its column is NOT NULL; a missing owner stays null. The
    // arguments go in with a single arg call, so text already inserted is not searched for place
    // markers again.
    const QString values = QStringLiteral("COALESCE(%1, ''), %2, %3, %4")
                               .arg(settingValue(SyncBootstrapSchema::kTenantNamespaceSetting), entityType, identity,
                                    settingValue(SyncBootstrapSchema::kOwnerTokenSetting));
    // A SELECT without FROM yields one row when the condition holds and none otherwise, which
    // makes the insert conditional inside a trigger body.
    const QString source = condition.isEmpty() ? QStringLiteral("VALUES (%1)").arg(values)
                                               : QStringLiteral("SELECT %1 WHERE %2").arg(values, condition);
    // A repeated touch keeps the single row and replaces its owner: an entity touched under run A
    // and then under run B ends with B, and a touch while no run is active sets null.
    return QStringLiteral("INSERT INTO sync_bootstrap_dirty_entities (tenant_namespace, entity_type, entity_id, "
                          "bootstrap_owner_token) %1 ON CONFLICT (tenant_namespace, entity_type, entity_id) DO UPDATE "
                          "SET bootstrap_owner_token = excluded.bootstrap_owner_token;")
        .arg(source);
}

// Does no escaping, so it suits only fixed text without quotes, such as the entity types in the
// table above.
QString quoted(const char* text) { return u'\'' + QLatin1String(text) + u'\''; }

// Dropping and creating both take the name from here, so a later install finds the triggers of an
// earlier one: "bills" with "insert" gives trg_sync_bootstrap_bills_insert. Any character outside
// a-z, 0-9 and underscore becomes an underscore.
QString triggerName(const QString& table, const char* event)
{
    QString safe;
    for (QChar c : table)
        safe.append((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ? c : QChar(u'_'));
    return QStringLiteral("trg_sync_bootstrap_") + safe + u'_' + QLatin1String(event);
}

// The shape checks read an empty set as a table that does not exist.
QSet<QString> columnNames(Database& db, const QString& table)
{
    QSet<QString> names;
    for (const auto& c : db.tableInfo(table))
        names.insert(c.name);
    return names;
}

// The position within the key is lost in the set, so callers can test which columns belong to the
// key but not their order.
QSet<QString> keyColumns(Database& db, const QString& table)
{
    QSet<QString> names;
    for (const auto& c : db.tableInfo(table))
        if (c.primaryKeyIndex != 0)
            names.insert(c.name);
    return names;
}

}  // namespace

// The clock is later called under this same lock, so it must not call back into this method. An
// empty function restores the system clock.
void SyncBootstrapSchema::setClockForTests(std::function<qint64()> clock)
{
    std::lock_guard lock(gClockMutex);
    gClock = std::move(clock);
}

QString SyncBootstrapSchema::aliasIdentity(const QString& expression)
{
    const QString u = QStringLiteral("UPPER(%1)").arg(trimmed(expression));
    // The first GLOB asks for a leading digit and the second rules out any other character, so
    // only a pure run of digits gets the "P": " 12 " becomes "P12", while "12a" becomes "12A".
    // Without the first test an empty value would become a bare "P".
    return QStringLiteral("(CASE WHEN %1 GLOB '[0-9]*' AND %1 NOT GLOB '*[^0-9]*' THEN 'P' || %1 ELSE %1 END)").arg(u);
}

QString SyncBootstrapSchema::settingIdentity(const QString& row)
{
    const QString key = row + QStringLiteral(".key");
    // The prefixes are 18 and 17 characters long, so the chart number starts at position 19 or 18:
    // tombstone_patient_42 gives "P42". The tombstone tests must match those of the predicate and
    // the setting type, or a row would be noted under the wrong identity.
    return QStringLiteral("(CASE WHEN %1 LIKE 'tombstone_patient_%' THEN %2 WHEN %1 LIKE 'tombstone_rating_%' THEN %3 "
                          "ELSE %4 END)")
        .arg(key, aliasIdentity(QStringLiteral("substr(%1, 19)").arg(key)),
             aliasIdentity(QStringLiteral("substr(%1, 18)").arg(key)), trimmed(key));
}

// The numbers are prefix lengths. The v2 prefix has 32 characters, so with the colon at position
// 35 the part before it has 35 - 33 = 2; both parts must have 1 to 128 characters, with exactly
// one colon between them. The older prefix has 29. Its branch excludes the v2 prefix, so a v2 key
// without a colon matches neither form.
QString SyncBootstrapSchema::trackedSettingPredicate(const QString& row)
{
    const QString key = row + QStringLiteral(".key");
    // The shared keys come from the one table the store and the inbound adapter use; capability
    // receipt keys and the patient and rating tombstones are tracked beside them.
    return QStringLiteral(
               "(%1 "
               "OR (%2 GLOB 'clinical_resource_capability_v2_[A-Za-z0-9]*:[A-Za-z0-9]*' "
               "AND %2 NOT GLOB 'clinical_resource_capability_v2_*[^A-Za-z0-9._:-]*' "
               "AND %2 NOT GLOB 'clinical_resource_capability_v2_*:*:*' "
               "AND instr(%2, ':') - 33 BETWEEN 1 AND 128 AND length(%2) - instr(%2, ':') BETWEEN 1 AND 128) "
               "OR (%2 GLOB 'clinical_resource_capability_[A-Za-z0-9]*' "
               "AND substr(%2, 1, 32) <> 'clinical_resource_capability_v2_' "
               "AND %2 NOT GLOB 'clinical_resource_capability_*[^A-Za-z0-9._-]*' "
               "AND length(%2) - 29 BETWEEN 1 AND 128) "
               "OR %2 LIKE 'tombstone_patient_%' OR %2 LIKE 'tombstone_rating_%')")
        .arg(SyncSharedSettingKeys::sqlPredicate(key), key);
}

void SyncBootstrapSchema::install(Database& db)
{
    db.execute(kManifest);
    // Both columns must exist before the shape check below, because the copy in a rebuild selects
    // them from the old table by name.
    SyncSchema::addColumnsIfMissing(db, QStringLiteral("sync_bootstrap_manifest"),
                                    {QStringLiteral("baseline_state_event_id TEXT"),
                                     QStringLiteral("bootstrap_owner_token TEXT NOT NULL DEFAULT ''")});
    ensureManifestSchema(db);
    // The manifest rows of no owner (an older build's), in order: every local write looks for
    // them, while the rows of a running set-up fill the table.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_bootstrap_manifest_unowned ON sync_bootstrap_manifest("
                              "tenant_namespace, ordinal) WHERE TRIM(bootstrap_owner_token) = ''"));
    db.execute(kDirty);
    ensureDirtyEntitiesSchema(db);
    // Made after the rebuild: an index on the old table would be dropped with it, and an older
    // shape may lack the owner column.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_bootstrap_dirty_owner ON sync_bootstrap_dirty_entities("
                              "tenant_namespace, bootstrap_owner_token)"));
    installDirtyTriggers(db);
}

// SQLite cannot change a primary key in place, so a table with the wrong key is renamed, created
// anew, filled from the old one and dropped. This relies on the caller's transaction: after a stop
// halfway, the next install would find a current table and leave the old rows uncopied.
void SyncBootstrapSchema::ensureManifestSchema(Database& db)
{
    const QString table = QStringLiteral("sync_bootstrap_manifest");
    const QSet<QString> columns = columnNames(db, table);
    if (columns.isEmpty())
        return;
    const QSet<QString> keys = keyColumns(db, table);
    // Having the columns is not enough: a table that gained the owner token through ADD COLUMN
    // still has its old key and goes on to the rebuild.
    if (columns.contains(QStringLiteral("bootstrap_owner_token")) && columns.contains(QStringLiteral("baseline_state_event_id"))
        && keys.contains(QStringLiteral("tenant_namespace")) && keys.contains(QStringLiteral("bootstrap_owner_token"))
        && keys.contains(QStringLiteral("ordinal")))
        return;
    // The time in the name keeps it apart from a table left by another rebuild.
    const QString old = QStringLiteral("sync_bootstrap_manifest_legacy_") + QString::number(nowMicros());
    db.execute(QStringLiteral("ALTER TABLE sync_bootstrap_manifest RENAME TO ") + old);
    db.execute(kManifest);
    // OR IGNORE skips a row that breaks the new constraints and keeps the copy going. If two old
    // rows name the same tenant, owner and entity at ordinals 3 and 9, only the one read first
    // stays.
    db.execute(QStringLiteral(
                   "INSERT OR IGNORE INTO sync_bootstrap_manifest (tenant_namespace, ordinal, entity_type, entity_id, "
                   "action, payload, version, source_device_id, event_id, activation_fingerprint, bootstrap_owner_token, "
                   "baseline_state_event_id) SELECT tenant_namespace, ordinal, entity_type, entity_id, action, payload, "
                   "version, source_device_id, event_id, COALESCE(activation_fingerprint, ''), "
                   "COALESCE(bootstrap_owner_token, ''), baseline_state_event_id FROM ")
               + old);
    db.execute(QStringLiteral("DROP TABLE ") + old);
}

void SyncBootstrapSchema::ensureDirtyEntitiesSchema(Database& db)
{
    const QString table = QStringLiteral("sync_bootstrap_dirty_entities");
    const QSet<QString> columns = columnNames(db, table);
    if (columns.isEmpty())
        return;
    const QSet<QString> keys = keyColumns(db, table);
    // Noted before the rename, since these decide below whether the old value is copied or a
    // substitute is used.
    const bool hadTenant = columns.contains(QStringLiteral("tenant_namespace"));
    const bool hadOwner = columns.contains(QStringLiteral("bootstrap_owner_token"));
    if (hadTenant && hadOwner && keys.contains(QStringLiteral("tenant_namespace"))
        && keys.contains(QStringLiteral("entity_type")) && keys.contains(QStringLiteral("entity_id")))
        return;
    // Renaming rewrites the text of triggers that name the table: they go first and are
    // created again by the trigger install that follows.
    for (const auto& row : db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'trigger' AND sql LIKE "
                                                   "'%sync_bootstrap_dirty_entities%'")))
        if (!row.at(0).toText().isEmpty())
            db.execute(QStringLiteral("DROP TRIGGER IF EXISTS \"%1\"").arg(row.at(0).toText().replace(u'"', QStringLiteral("\"\""))));
    const QString old = QStringLiteral("sync_bootstrap_dirty_entities_legacy_") + QString::number(nowMicros());
    db.execute(QStringLiteral("ALTER TABLE sync_bootstrap_dirty_entities RENAME TO ") + old);
    db.execute(kDirty);
    // Rows from before the tenant column are given to the tenant set now, or to '' if none is set.
    // Their owner is unknown and stays null.
    const QString tenant = hadTenant ? QStringLiteral("COALESCE(tenant_namespace, '')")
                                     : QStringLiteral("COALESCE(%1, '')").arg(settingValue(kTenantNamespaceSetting));
    const QString owner = hadOwner ? QStringLiteral("bootstrap_owner_token") : QStringLiteral("NULL");
    db.execute(QStringLiteral("INSERT OR IGNORE INTO sync_bootstrap_dirty_entities (tenant_namespace, entity_type, "
                              "entity_id, bootstrap_owner_token) SELECT %1, entity_type, entity_id, %2 FROM %3")
                   .arg(tenant, owner, old));
    db.execute(QStringLiteral("DROP TABLE ") + old);
}

void SyncBootstrapSchema::installDirtyTriggers(Database& db)
{
    for (const Tracked& t : kTracked) {
        const QString table = QLatin1String(t.table);
        // A table created later gets its triggers at the next install.
        if (!db.tableExists(table))
            continue;
        // Dropped and created again each time, because CREATE TRIGGER IF NOT EXISTS would keep an
        // older body.
        for (const char* event : {"insert", "update", "delete"})
            db.execute(QStringLiteral("DROP TRIGGER IF EXISTS ") + triggerName(table, event));
        auto identity = [&](const QString& row) {
            const QString column = row + u'.' + QLatin1String(t.column);
            return t.alias ? aliasIdentity(column) : trimmed(column);
        };
        const QString type = quoted(t.entityType);
        // Left empty for the other tables, where an update of any column counts. For patients,
        // SQLite fires the trigger when a listed column is named in the SET clause, even if its
        // value stays the same.
        QString updateOf;
        if (table == QStringLiteral("patients")) {
            QStringList columns;
            for (const char* c : kPatientColumns)
                columns.append(QLatin1String(c));
            updateOf = QStringLiteral(" OF ") + columns.join(QStringLiteral(", "));
        }
        db.execute(QStringLiteral("CREATE TRIGGER %1 AFTER INSERT ON %2 BEGIN %3 END")
                       .arg(triggerName(table, "insert"), table, upsert(type, identity(QStringLiteral("NEW")))));
        // Both identities are noted, so renumbering a patient from 12 to 15 marks P12 and P15.
        // When the identity is unchanged, the second upsert meets the row of the first and one
        // remains.
        db.execute(QStringLiteral("CREATE TRIGGER %1 AFTER UPDATE%2 ON %3 BEGIN %4 %5 END")
                       .arg(triggerName(table, "update"), updateOf, table, upsert(type, identity(QStringLiteral("OLD"))),
                            upsert(type, identity(QStringLiteral("NEW")))));
        db.execute(QStringLiteral("CREATE TRIGGER %1 AFTER DELETE ON %2 BEGIN %3 END")
                       .arg(triggerName(table, "delete"), table, upsert(type, identity(QStringLiteral("OLD")))));
    }
    if (!db.tableExists(QStringLiteral("device_settings")))
        return;
    for (const char* event : {"insert", "update", "delete"})
        db.execute(QStringLiteral("DROP TRIGGER IF EXISTS trg_sync_bootstrap_settings_") + QLatin1String(event));
    // A tombstone setting is noted as the record it stands for: tombstone_patient_42 gives type
    // patient and identity P42, the same dirty row as a change to that patient.
    auto settingType = [](const QString& row) {
        const QString key = row + QStringLiteral(".key");
        return QStringLiteral("(CASE WHEN %1 LIKE 'tombstone_patient_%' THEN 'patient' WHEN %1 LIKE 'tombstone_rating_%' "
                              "THEN 'rating' ELSE 'setting' END)")
            .arg(key);
    };
    const QString kNew = trackedSettingPredicate(QStringLiteral("NEW"));
    const QString kOld = trackedSettingPredicate(QStringLiteral("OLD"));
    db.execute(QStringLiteral("CREATE TRIGGER trg_sync_bootstrap_settings_insert AFTER INSERT ON device_settings WHEN %1 "
                              "BEGIN %2 END")
                   .arg(kNew, upsert(settingType(QStringLiteral("NEW")), settingIdentity(QStringLiteral("NEW")))));
    // An update can rename a key into or out of the tracked set. The trigger fires if either side
    // is tracked, and each upsert repeats its own test, so the untracked side is not noted.
    db.execute(QStringLiteral("CREATE TRIGGER trg_sync_bootstrap_settings_update AFTER UPDATE ON device_settings WHEN %1 "
                              "OR %2 BEGIN %3 %4 END")
                   .arg(kOld, kNew,
                        upsert(settingType(QStringLiteral("OLD")), settingIdentity(QStringLiteral("OLD")), kOld),
                        upsert(settingType(QStringLiteral("NEW")), settingIdentity(QStringLiteral("NEW")), kNew)));
    db.execute(QStringLiteral("CREATE TRIGGER trg_sync_bootstrap_settings_delete AFTER DELETE ON device_settings WHEN %1 "
                              "BEGIN %2 END")
                   .arg(kOld, upsert(settingType(QStringLiteral("OLD")), settingIdentity(QStringLiteral("OLD")))));
}
