/*
 * Rebuilds the database an older build would have left, for a chosen version number, from two
 * static lists of SQL fragments tagged with the version they belong to. The same version goes
 * first to buildSchema, which turns the lists into CREATE and ALTER statements and stamps the
 * result, and then to fillRows, which needs those tables in place. The lists are plain read-only
 * data shared by the callers, so the only state that changes is the database passed in. hasColumn
 * reads the live database instead of the lists, so a caller can ask about it at any point.
 */
#pragma once

#include "services/compression_engine.h"
#include "storage/database.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <vector>

// Clinic databases as older builds left them. Each table is made at the version that
// introduced it, with the columns it had then, and later columns arrive by ALTER TABLE at the
// version that added them, with the definitions that version used (the patients' age and
// long texts arrived as "TEXT DEFAULT NULL"). fixture(V) is a database that lived through every
// version up to V.
namespace legacy_clinic_fixture {

// One column as SQL text, pasted unchanged into either CREATE TABLE or ALTER TABLE ADD COLUMN.
// SQLite refuses ADD COLUMN for a PRIMARY KEY or UNIQUE column, and for NOT NULL without a
// non-null default, so a column younger than its table must avoid those forms.
struct Column {
    const char* definition;
    // Decides the route: a value up to the table's own version puts the column in CREATE TABLE, a
    // higher one makes it an ALTER. In bills (11), amount (11) is created with the table and
    // invoiceNo (14) is added later.
    int since;
};

// The order of the columns matters, because it becomes the physical column order within one
// version.
struct Table {
    const char* name;
    int created;
    std::vector<Column> columns;
};

// A complete statement, run as it stands. It may name only tables and columns that exist by its
// version.
struct Statement {
    const char* sql;
    int since;
};

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. For version 19, patients gets 7 columns from CREATE TABLE, 17 from the alters of version
// 17 and 2 from those of version 19, 26 in total.
inline const std::vector<Table>& tables()
{
    static const std::vector<Table> list = {
        {"patients",
         11,
         {{"id INTEGER PRIMARY KEY AUTOINCREMENT", 11},
          {"patient_number TEXT UNIQUE", 11},
          {"patient_name TEXT", 11},
          {"mobile_number TEXT", 11},
          {"address BLOB", 11},
          {"created_at TEXT", 11},
          {"updated_at TEXT", 11},
          {"secondary_mobile TEXT DEFAULT NULL", 17},
          {"gender TEXT DEFAULT NULL", 17},
          {"locality TEXT DEFAULT NULL", 17},
          {"city TEXT DEFAULT NULL", 17},
          {"pincode TEXT DEFAULT NULL", 17},
          {"national_id TEXT DEFAULT NULL", 17},
          {"date_of_birth TEXT DEFAULT NULL", 17},
          {"age TEXT DEFAULT NULL", 17},
          {"anniversary_date TEXT DEFAULT NULL", 17},
          {"blood_group TEXT DEFAULT NULL", 17},
          {"remarks TEXT DEFAULT NULL", 17},
          {"diagnosis TEXT DEFAULT NULL", 17},
          {"medical_history TEXT DEFAULT NULL", 17},
          {"referred_by TEXT DEFAULT NULL", 17},
          {"groups TEXT DEFAULT NULL", 17},
          {"patient_notes TEXT DEFAULT NULL", 17},
          {"created_by_device TEXT DEFAULT NULL", 17},
          {"contact_number TEXT DEFAULT NULL", 19},
          {"email_address TEXT DEFAULT NULL", 19},
          {"profile_photo_path TEXT", 20},
          {"deleted_at TEXT", 22},
          {"allergies TEXT", 23},
          {"no_known_drug_allergies INTEGER NOT NULL DEFAULT 0", 23},
          {"retention_profile TEXT NOT NULL DEFAULT ''", 26},
          {"retention_hold INTEGER NOT NULL DEFAULT 0", 26},
          {"display_number TEXT", 26},
          {"abha_number TEXT NOT NULL DEFAULT ''", 26},
          {"abha_address TEXT NOT NULL DEFAULT ''", 26},
          {"national_id_needs_replacement INTEGER NOT NULL DEFAULT 0", 26},
          {"profile_photo_content_hash TEXT", 27}}},
        {"bills",
         11,
         {{"id TEXT PRIMARY KEY", 11},
          {"patientId TEXT NOT NULL", 11},
          {"patientName TEXT NOT NULL", 11},
          {"patientAge INTEGER", 11},
          {"patientGender TEXT", 11},
          {"amount REAL NOT NULL", 11},
          {"date TEXT NOT NULL", 11},
          {"status TEXT NOT NULL DEFAULT 'Pending'", 11},
          {"createdBy TEXT NOT NULL", 11},
          {"paymentMode TEXT", 13},
          {"type TEXT", 13},
          {"isSeen INTEGER DEFAULT 0", 13},
          {"invoiceNo TEXT", 14},
          {"transactionId TEXT", 14},
          {"consultingDoctor TEXT", 14},
          {"referredBy TEXT", 14},
          {"services TEXT", 14},
          {"patientPhone TEXT", 15},
          {"description TEXT NOT NULL DEFAULT ''", 16},
          {"deleted_at TEXT", 22},
          {"updated_at TEXT", 23}}},
        {"appointments",
         11,
         {{"id TEXT PRIMARY KEY", 11},
          {"patient_id TEXT NOT NULL DEFAULT ''", 11},
          {"patient_name TEXT NOT NULL DEFAULT ''", 11},
          {"patient_mobile TEXT NOT NULL DEFAULT ''", 11},
          {"appointment_date TEXT NOT NULL DEFAULT ''", 11},
          {"notes TEXT NOT NULL DEFAULT ''", 11},
          {"created_at TEXT NOT NULL DEFAULT ''", 11},
          {"deleted_at TEXT", 22},
          {"updated_at TEXT", 23},
          {"appointment_time TEXT NOT NULL DEFAULT ''", 23},
          {"status TEXT NOT NULL DEFAULT 'scheduled'", 23},
          {"note_subjective TEXT NOT NULL DEFAULT ''", 23},
          {"note_objective TEXT NOT NULL DEFAULT ''", 23},
          {"note_assessment TEXT NOT NULL DEFAULT ''", 23},
          {"note_plan TEXT NOT NULL DEFAULT ''", 23},
          {"note_author_device TEXT NOT NULL DEFAULT ''", 23},
          {"note_signed_at TEXT NOT NULL DEFAULT ''", 23},
          {"note_signed_by TEXT NOT NULL DEFAULT ''", 23},
          {"note_content_hash TEXT NOT NULL DEFAULT ''", 23},
          {"note_addenda TEXT NOT NULL DEFAULT '[]'", 23},
          {"token_number INTEGER NOT NULL DEFAULT 0", 23},
          {"called_at TEXT NOT NULL DEFAULT ''", 23},
          {"skipped_at TEXT NOT NULL DEFAULT ''", 23},
          {"consultation_mode TEXT NOT NULL DEFAULT ''", 23},
          {"recurrence_rule TEXT NOT NULL DEFAULT ''", 23},
          {"recurrence_group TEXT NOT NULL DEFAULT ''", 23}}},
        {"authorized_devices",
         12,
         {{"device_id TEXT PRIMARY KEY", 12},
          {"name TEXT", 12},
          {"status TEXT", 12},
          {"last_seen TEXT", 12},
          {"is_admin INTEGER DEFAULT 0", 12},
          {"google_drive_account_email TEXT", 25},
          {"google_drive_account_updated_at TEXT", 25}}},
        {"local_documents",
         19,
         {{"id TEXT PRIMARY KEY", 19},
          {"patient_id TEXT NOT NULL", 19},
          {"file_path TEXT NOT NULL", 19},
          {"file_name TEXT NOT NULL", 19},
          {"doc_type TEXT NOT NULL", 19},
          {"created_at TEXT NOT NULL", 19},
          {"search_tags TEXT", 19},
          {"deleted_at TEXT", 22},
          {"file_content TEXT", 23},
          {"updated_at TEXT", 23},
          {"media_content_hash TEXT", 27}}},
        {"star_ratings",
         19,
         {{"id INTEGER PRIMARY KEY AUTOINCREMENT", 19},
          {"patient_id TEXT NOT NULL", 19},
          {"patient_name TEXT NOT NULL DEFAULT ''", 19},
          {"patient_phone TEXT NOT NULL DEFAULT ''", 19},
          {"rating INTEGER NOT NULL DEFAULT 0", 19},
          {"rated_at TEXT NOT NULL DEFAULT ''", 19},
          {"deleted_at TEXT", 22},
          {"updated_at TEXT", 23}}},
        {"message_logs",
         19,
         {{"id INTEGER PRIMARY KEY AUTOINCREMENT", 19},
          {"target_id TEXT NOT NULL", 19},
          {"message_type TEXT NOT NULL", 19},
          {"sent_at TEXT NOT NULL DEFAULT ''", 19},
          {"sync_id TEXT", 23},
          {"message_text TEXT", 23},
          {"status TEXT", 23},
          {"updated_at TEXT", 23},
          {"deleted_at TEXT", 23}}},
        {"device_settings", 19, {{"key TEXT PRIMARY KEY", 19}, {"value TEXT NOT NULL", 19}}},
        {"upload_queue",
         19,
         {{"id INTEGER PRIMARY KEY AUTOINCREMENT", 19},
          {"patient_id TEXT NOT NULL", 19},
          {"file_path TEXT NOT NULL", 19},
          {"file_name TEXT NOT NULL", 19},
          {"file_field TEXT NOT NULL DEFAULT 'documents'", 19},
          {"status TEXT NOT NULL DEFAULT 'pending'", 19},
          {"created_at TEXT NOT NULL DEFAULT ''", 19},
          {"error_msg TEXT NOT NULL DEFAULT ''", 19}}},
        {"sync_queue",
         22,
         {{"id TEXT PRIMARY KEY", 22},
          {"operation_type TEXT NOT NULL", 22},
          {"entity_id TEXT NOT NULL", 22},
          {"payload TEXT NOT NULL", 22},
          {"status TEXT NOT NULL DEFAULT 'pending'", 22},
          {"retry_count INTEGER DEFAULT 0", 22},
          {"created_at TEXT NOT NULL", 22},
          {"last_attempt_at TEXT", 22}}},
        {"drive_outbox",
         24,
         {{"id TEXT PRIMARY KEY", 24},
          {"action TEXT NOT NULL", 24},
          {"entity_type TEXT NOT NULL", 24},
          {"entity_id TEXT NOT NULL", 24},
          {"payload TEXT NOT NULL", 24},
          {"created_at TEXT NOT NULL", 24},
          {"status TEXT NOT NULL DEFAULT 'pending'", 24}}},
    };
    return list;
}

// Indexes and the search table, kept apart from the tables because many depend on columns that
// arrive by ALTER. The partial indexes filter on deleted_at, for example, which patients, bills
// and appointments gain at 22, so none of them may carry a lower version than that.
inline const std::vector<Statement>& otherObjects()
{
    static const std::vector<Statement> list = {
        {"CREATE INDEX idx_patients_name ON patients(patient_name)", 11},
        {"CREATE INDEX idx_patients_mobile ON patients(mobile_number)", 11},
        {"CREATE INDEX idx_patients_number ON patients(patient_number)", 11},
        {"CREATE INDEX idx_appointments_patient ON appointments(patient_id)", 11},
        {"CREATE INDEX idx_patients_city ON patients(city)", 19},
        {"CREATE INDEX idx_patients_locality ON patients(locality)", 19},
        {"CREATE INDEX idx_bills_patient ON bills(patientId)", 19},
        {"CREATE INDEX idx_local_documents_patient ON local_documents(patient_id)", 19},
        {"CREATE INDEX idx_upload_queue_identity ON upload_queue(UPPER(TRIM(patient_id)))", 19},
        {"CREATE VIRTUAL TABLE patients_search USING fts5(patient_name, mobile_number)", 19},
        {"CREATE INDEX idx_appointments_patient_date_live ON appointments(patient_id, appointment_date) WHERE deleted_at IS NULL", 22},
        {"CREATE INDEX idx_appointments_identity_live ON appointments(UPPER(TRIM(patient_id))) WHERE deleted_at IS NULL", 22},
        {"CREATE INDEX idx_ratings_identity_live ON star_ratings(UPPER(TRIM(patient_id))) WHERE deleted_at IS NULL", 22},
        {"CREATE INDEX idx_bills_identity_live ON bills(UPPER(TRIM(patientId))) WHERE deleted_at IS NULL", 22},
        {"CREATE INDEX idx_documents_identity_live ON local_documents(UPPER(TRIM(patient_id))) WHERE deleted_at IS NULL", 22},
        {"CREATE INDEX idx_messages_identity_live ON message_logs(UPPER(TRIM(target_id))) WHERE deleted_at IS NULL", 23},
        {"CREATE INDEX idx_message_logs_sync_id ON message_logs(sync_id)", 23},
        {"CREATE INDEX idx_sync_queue_entity ON sync_queue(entity_id, status)", 23},
        {"CREATE INDEX idx_patients_display_number ON patients(UPPER(TRIM(display_number)))", 26},
    };
    return list;
}

// Matches the name exactly, case included: bills has patientId, so asking for patientid gives
// false. An empty column list also gives false.
inline bool hasColumn(Database& db, const char* table, const char* column)
{
    for (const auto& c : db.tableInfo(QString::fromLatin1(table)))
        if (c.name == QLatin1String(column))
            return true;
    return false;
}

// The schema of a database that lived through every version up to `version`, stamped with it.
inline void buildSchema(Database& db, int version)
{
    // Expects a database without these tables, since the CREATE statements have no IF NOT EXISTS
    // and would fail on a second run. Below version 11 nothing in the lists applies, and the
    // database only receives its version stamp.
    db.transaction([&](Database& tx) {
        for (const auto& table : tables()) {
            // A table from a later version is left out altogether. Version 18 gets patients,
            // bills, appointments and authorized_devices, while the tables of 19 and later do not
            // exist.
            if (table.created > version)
                continue;
            // Holds the definitions that belong inside the CREATE TABLE parentheses. The trailing
            // underscore is there because inline is a C++ keyword.
            QStringList inline_;
            for (const auto& c : table.columns)
                if (c.since <= table.created)
                    inline_.append(QString::fromLatin1(c.definition));
            // Passing both strings to one arg call fills %1 and %2 in a single pass, so text
            // inserted for the first is never searched for the second marker.
            tx.execute(QStringLiteral("CREATE TABLE %1 (%2)").arg(QString::fromLatin1(table.name), inline_.join(QStringLiteral(", "))));
        }
        // Later columns in the order the versions added them.
        std::vector<std::pair<int, QString>> alters;
        // Gathers the later columns across the tables before running any of them, because the
        // lists are grouped by table while the upgrades went version by version. Both ends of the
        // range count: a column as old as its table is already created, and one above the
        // requested version must stay absent.
        for (const auto& table : tables())
            if (table.created <= version)
                for (const auto& c : table.columns)
                    if (c.since > table.created && c.since <= version)
                        alters.emplace_back(c.since, QStringLiteral("ALTER TABLE %1 ADD COLUMN %2")
                                                         .arg(QString::fromLatin1(table.name), QString::fromLatin1(c.definition)));
        // Only the version number is compared, so the sort has to be stable to keep the listed
        // order among equal versions. At version 23, local_documents then gains deleted_at (22),
        // file_content (23) and updated_at (23) in that order; an unstable sort could swap the
        // last two and change the column positions.
        std::stable_sort(alters.begin(), alters.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [since, sql] : alters)
            tx.execute(sql);
        // Runs after the alters, as an index can only be made on columns that are there:
        // idx_patients_display_number needs display_number, which the alters of 26 add.
        for (const auto& s : otherObjects())
            if (s.since <= version)
                tx.execute(QString::fromLatin1(s.sql));
        // The stamp comes last, once the schema it describes is complete.
        tx.setUserVersion(version);
    });
}

// A few rows in every table the version has, written with the columns it has.
inline void fillRows(Database& db, int version)
{
    // Needs a database already built for the same version. The ids are fixed, so calling it twice
    // on one database breaks the primary keys.
    db.transaction([&](Database& tx) {
        // Three patients are written although two remain: AUTOINCREMENT remembers 3, so the next
        // patient gets id 4, where a plain highest-plus-one would give 3. The number is padded to
        // four digits, so id 1 becomes P0001-7K3M9QXD, the value the rows below use to point at
        // this patient.
        for (int id : {1, 2, 3})
            tx.execute(QStringLiteral("INSERT INTO patients (id, patient_number, patient_name, mobile_number, address, created_at, "
                                      "updated_at) VALUES (?, ?, ?, ?, ?, '2019-04-01T09:00:00.000Z', '2019-04-02T09:00:00.000Z')"),
                       {id, QStringLiteral("P%1-7K3M9QXD").arg(id, 4, 10, QLatin1Char('0')), QStringLiteral("Ananya Sharma %1").arg(id),
                        QStringLiteral("+9198450%1").arg(id, 5, 10, QLatin1Char('0')),
                        CompressionEngine::compressText(QStringLiteral("12 MG Road, Bengaluru"))});
        // A deleted row leaves the sequence above the highest id.
        tx.execute(QStringLiteral("DELETE FROM patients WHERE id = 3"));
        // These columns arrive at 17, so older versions must skip the update. Only patient 1 is
        // changed, which leaves patient 2 with NULL in the same columns. The age column has TEXT
        // affinity, so SQLite stores the number 42 as the text '42'.
        if (version >= 17)
            tx.execute(QStringLiteral("UPDATE patients SET age = ?, remarks = ?, national_id = '4321', city = 'Pune' WHERE id = 1"),
                       {42, CompressionEngine::compressText(QStringLiteral("Allergic to penicillin"))});
        // Names only columns from version 11, so one statement suits every version that has the
        // table. The patient is referred to by patient_number, not by the integer id. Unlike
        // patients.age, patientAge is an INTEGER column and keeps 42 as a number; status falls
        // back to 'Pending'.
        tx.execute(QStringLiteral("INSERT INTO bills (id, patientId, patientName, patientAge, amount, date, createdBy) VALUES "
                                  "('B-1', 'P0001-7K3M9QXD', 'Ananya Sharma 1', 42, 350.5, '2019-04-02', 'reception')"));
        // The columns left out, patient_mobile and created_at, become empty strings through their
        // defaults, not NULL.
        tx.execute(QStringLiteral("INSERT INTO appointments (id, patient_id, patient_name, appointment_date, notes) VALUES "
                                  "('A-1', 'P0001-7K3M9QXD', 'Ananya Sharma 1', '2019-05-01', 'Follow-up for gum swelling')"));
        // The table starts at 12, so a version 11 database has nowhere to put this row.
        if (version >= 12)
            tx.execute(QStringLiteral("INSERT INTO authorized_devices (device_id, name, status, is_admin) VALUES ('dev-1', 'Front desk', 'active', 1)"));
        // The four tables written here all start at 19, so one check covers them.
        if (version >= 19) {
            // Uses the columns the table was created with. From 23 on, file_content and updated_at
            // exist as well and stay NULL in this row. The path is only text here; no file is made
            // for it.
            tx.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at, search_tags) "
                                      "VALUES ('D-1', 'P0001-7K3M9QXD', 'CLINIC/P0001/2019-04-02/docs/xray.jpg', 'xray.jpg', 'xray', "
                                      "'2019-04-02T10:00:00.000Z', 'panoramic')"));
            // The id is left to AUTOINCREMENT, and patient_phone takes its empty default.
            tx.execute(QStringLiteral("INSERT INTO star_ratings (patient_id, patient_name, rating, rated_at) VALUES "
                                      "('P0001-7K3M9QXD', 'Ananya Sharma 1', 5, '2019-04-03')"));
            // From 23 on this row has a NULL sync_id, status and message_text, as a message logged
            // before those columns existed would.
            tx.execute(QStringLiteral("INSERT INTO message_logs (target_id, message_type, sent_at) VALUES ('P0001-7K3M9QXD', 'reminder', '2019-04-04')"));
            // The value is the device_id of the authorized_devices row above, so the two must
            // change together.
            tx.execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('device_id', 'dev-1')"));
        }
    });
}

}  // namespace legacy_clinic_fixture
