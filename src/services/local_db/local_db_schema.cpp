/*
 * Creates the clinic database's tables, indexes and triggers for a new file and brings an older
 * file up to the same shape. applyTo hangs the create, upgrade, downgrade and configure steps on
 * the open options; onCreate runs createTables and then the other subsystems' installers, while
 * onUpgrade climbs a ladder of version checks that ends with the same installer tail. Steps that
 * may fail on odd old files go through ignoringFailure, which still passes on a failure that cost
 * the whole transaction. The CREATE statements at the top serve twice: they are executed, and they
 * are parsed as the reference that conformCoreTable compares and rebuilds stored tables against.
 */
#include "services/local_db/local_db_schema.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/clinical_search/clinical_search_projection_rebuilder.h"
#include "services/sync/sync_apply_schema.h"
#include "storage/database.h"
#include "storage/database_open_options.h"

#include <QSet>
#include <cstdlib>
#include <typeinfo>

namespace {

using Slot = LocalDbInstallerSlot;

// ---------------------------------------------------------------------------------------------
// Core tables. The column names, types, defaults and keys are the stored format; the statement
// text is what sqlite_master keeps (SQLite drops the "IF NOT EXISTS").

const QString kPatients = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS patients (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_number TEXT UNIQUE, "
    "patient_name TEXT, mobile_number TEXT, contact_number TEXT, email_address BLOB, secondary_mobile TEXT, "
    "gender TEXT, address BLOB, locality TEXT, city TEXT, pincode TEXT, national_id TEXT, "
    "national_id_needs_replacement INTEGER NOT NULL DEFAULT 0, allergies TEXT, "
    "no_known_drug_allergies INTEGER NOT NULL DEFAULT 0, date_of_birth TEXT, age INTEGER, anniversary_date TEXT, "
    "blood_group TEXT, remarks BLOB, diagnosis BLOB, medical_history BLOB, referred_by BLOB, groups BLOB, "
    "patient_notes BLOB, profile_photo_path TEXT, profile_photo_content_hash TEXT, created_at TEXT, "
    "updated_at TEXT, created_by_device TEXT, deleted_at TEXT)");

// A text key is not the rowid, so this table has a hidden rowid beside its id, which is why
// coreTables() sets explicitRowid for it. A change to this text reaches new files at once, but an
// existing file meets it only where onUpgrade runs conformCoreTables.
const QString kBills = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS bills (id TEXT PRIMARY KEY, patientId TEXT NOT NULL, patientName TEXT NOT NULL, "
    "patientPhone TEXT, patientAge INTEGER, patientGender TEXT, amount REAL NOT NULL, "
    "description TEXT NOT NULL DEFAULT '', date TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'Pending', "
    "createdBy TEXT NOT NULL, paymentMode TEXT, type TEXT, isSeen INTEGER DEFAULT 0, invoiceNo TEXT, "
    "transactionId TEXT, consultingDoctor TEXT, referredBy TEXT, services TEXT, updated_at TEXT, deleted_at TEXT)");

const QString kAppointments = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS appointments (id TEXT PRIMARY KEY, patient_id TEXT NOT NULL DEFAULT '', "
    "patient_name TEXT NOT NULL DEFAULT '', patient_mobile TEXT NOT NULL DEFAULT '', "
    "appointment_date TEXT NOT NULL DEFAULT '', appointment_time TEXT NOT NULL DEFAULT '', "
    "status TEXT NOT NULL DEFAULT 'scheduled', notes TEXT NOT NULL DEFAULT '', "
    "note_subjective TEXT NOT NULL DEFAULT '', note_objective TEXT NOT NULL DEFAULT '', "
    "note_assessment TEXT NOT NULL DEFAULT '', note_plan TEXT NOT NULL DEFAULT '', "
    "note_author_device TEXT NOT NULL DEFAULT '', note_signed_at TEXT NOT NULL DEFAULT '', "
    "note_signed_by TEXT NOT NULL DEFAULT '', note_content_hash TEXT NOT NULL DEFAULT '', "
    "note_addenda TEXT NOT NULL DEFAULT '[]', token_number INTEGER NOT NULL DEFAULT 0, "
    "called_at TEXT NOT NULL DEFAULT '', skipped_at TEXT NOT NULL DEFAULT '', "
    "consultation_mode TEXT NOT NULL DEFAULT '', recurrence_rule TEXT NOT NULL DEFAULT '', "
    "recurrence_group TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '', updated_at TEXT, "
    "deleted_at TEXT)");

const QString kLocalDocuments = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS local_documents (id TEXT PRIMARY KEY, patient_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL, media_content_hash TEXT, file_name TEXT NOT NULL, doc_type TEXT NOT NULL, "
    "file_content TEXT, created_at TEXT NOT NULL, updated_at TEXT, search_tags TEXT, deleted_at TEXT)");

// The upgrade step below version 12 runs this full statement, so a table made there already has
// both google_drive columns. The ALTER statements of ensureAuthorizedDeviceColumns then fail as
// duplicates and are ignored.
const QString kAuthorizedDevices = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS authorized_devices (device_id TEXT PRIMARY KEY, name TEXT, status TEXT, "
    "last_seen TEXT, is_admin INTEGER DEFAULT 0, google_drive_account_email TEXT, "
    "google_drive_account_updated_at TEXT)");

// AUTOINCREMENT makes SQLite keep the highest id ever given in sqlite_sequence, so the id of a
// deleted row is not handed out again. A rebuild of the table has to carry that number over.
const QString kStarRatings = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS star_ratings (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id TEXT NOT NULL, "
    "patient_name TEXT NOT NULL DEFAULT '', patient_phone TEXT NOT NULL DEFAULT '', "
    "rating INTEGER NOT NULL DEFAULT 0, rated_at TEXT NOT NULL DEFAULT '', updated_at TEXT, deleted_at TEXT)");

const QString kMessageLogs = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS message_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, sync_id TEXT, "
    "target_id TEXT NOT NULL, message_type TEXT NOT NULL, message_text TEXT, status TEXT, "
    "sent_at TEXT NOT NULL DEFAULT '', updated_at TEXT, deleted_at TEXT)");

const QString kDeviceSettings = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");

// The queues and the settings table are not listed in coreTables(), so an upgrade creates them
// when they are missing but does not rebuild one that exists in another shape.
const QString kUploadQueue = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS upload_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL, file_name TEXT NOT NULL, file_field TEXT NOT NULL DEFAULT 'documents', "
    "status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL DEFAULT '', error_msg TEXT NOT NULL DEFAULT '')");

const QString kSyncQueue = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_queue (id TEXT PRIMARY KEY, operation_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, payload TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
    "retry_count INTEGER DEFAULT 0, created_at TEXT NOT NULL, last_attempt_at TEXT)");

const QString kDriveOutboxBase = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS drive_outbox (id TEXT PRIMARY KEY, action TEXT NOT NULL, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending')");

// Needs the FTS5 module in the SQLite library. Without it the statement fails, and
// ensurePatientSearchTable logs that and carries on.
const QString kPatientSearchTable = QStringLiteral(
    "CREATE VIRTUAL TABLE IF NOT EXISTS patients_search USING fts5(patient_name, mobile_number)");

// createTables runs these without a guard, so every column named here must exist by then. On an
// old file the step below version 17 has tried to add city and locality before createTables is
// reached.
const QStringList kPatientIndexes = {
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_name ON patients(patient_name)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_mobile ON patients(mobile_number)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_number ON patients(patient_number)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_city ON patients(city)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_patients_locality ON patients(locality)"),
};
const QString kBillsPatientIndex = QStringLiteral("CREATE INDEX IF NOT EXISTS idx_bills_patient ON bills(patientId)");

// SQLite uses an index on an expression only for a query that spells the same expression, here
// UPPER(TRIM(...)), and a partial index only when the query's own condition implies the index's
// WHERE. Changing either side alone turns the look-up back into a table scan without any error.
const QStringList kContactIndexes = {
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_appointments_patient ON appointments(patient_id)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_appointments_patient_date_live ON appointments(patient_id, "
                   "appointment_date) WHERE deleted_at IS NULL"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_local_documents_patient ON local_documents(patient_id)"),
    // The clinic-wide list of outstanding lab orders reads only this index: the order rows with
    // their content, packed together instead of spread over every page of the documents.
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_local_documents_lab_orders ON local_documents(doc_type, deleted_at, "
                   "file_content) WHERE doc_type = 'lab_order'"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_appointments_identity_live ON appointments(UPPER(TRIM(patient_id))) "
                   "WHERE deleted_at IS NULL"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_ratings_identity_live ON star_ratings(UPPER(TRIM(patient_id))) "
                   "WHERE deleted_at IS NULL"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_bills_identity_live ON bills(UPPER(TRIM(patientId))) "
                   "WHERE deleted_at IS NULL"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_documents_identity_live ON local_documents(UPPER(TRIM(patient_id))) "
                   "WHERE deleted_at IS NULL"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_upload_queue_identity ON upload_queue(UPPER(TRIM(patient_id)))"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_messages_identity_live ON message_logs(UPPER(TRIM(target_id))) "
                   "WHERE deleted_at IS NULL"),
};

// Kept apart from kPatientIndexes because the patients CREATE statement does not declare
// display_number. The index can be made only after ensurePatientWorkflowColumns has added the
// column.
const QString kDisplayNumberIndex = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_patients_display_number ON patients(UPPER(TRIM(display_number)))");
// The highest "P<n>" display number, which every registration reads to mint the next one. The
// expression and the condition are PatientIdentityQueries' own, so that the maximum is read
// from the end of this index instead of from every patient.
const QString kDisplaySequenceIndex = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_patients_display_sequence ON patients(CAST(SUBSTR(TRIM(display_number), 2) AS "
    "INTEGER)) WHERE display_number LIKE 'P%' AND LENGTH(TRIM(display_number)) BETWEEN 2 AND 11 AND "
    "SUBSTR(TRIM(display_number), 2) GLOB '[0-9]*' AND NOT SUBSTR(TRIM(display_number), 2) GLOB '*[^0-9]*'");
// sync_id may be missing from an older message_logs table, so ensureGlobalSyncColumns runs these
// after its column loop.
const QStringList kSyncLookupIndexes = {
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_message_logs_sync_id ON message_logs(sync_id)"),
    QStringLiteral("CREATE INDEX IF NOT EXISTS idx_sync_queue_entity ON sync_queue(entity_id, status)"),
};

// Columns that every open adds to patients when missing; a new file gets them the same way, so
// they always follow the base columns in this order.
const QStringList kPatientWorkflowColumns = {
    QStringLiteral("retention_profile TEXT NOT NULL DEFAULT ''"),
    QStringLiteral("retention_hold INTEGER NOT NULL DEFAULT 0"),
    QStringLiteral("diagnosis BLOB"),
    QStringLiteral("display_number TEXT"),
    QStringLiteral("abha_number TEXT NOT NULL DEFAULT ''"),
    QStringLiteral("abha_address TEXT NOT NULL DEFAULT ''"),
    QStringLiteral("national_id_needs_replacement INTEGER NOT NULL DEFAULT 0"),
};

// A table and the column definitions it should have. Each definition starts with the column name,
// because firstWordLower takes the name from there and the whole text goes into ALTER TABLE.
struct ColumnGroup {
    QString table;
    QStringList definitions;
};

// The list order is the order in which missing columns are appended to a stored table. A table may
// appear in more than one group, as appointments does; the groups share one set of known names
// while they are applied.
const QList<ColumnGroup> kGlobalSyncColumns = {
    {QStringLiteral("appointments"),
     {QStringLiteral("updated_at TEXT"), QStringLiteral("appointment_time TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("status TEXT NOT NULL DEFAULT 'scheduled'")}},
    {QStringLiteral("patients"),
     {QStringLiteral("allergies TEXT"), QStringLiteral("no_known_drug_allergies INTEGER NOT NULL DEFAULT 0")}},
    {QStringLiteral("appointments"),
     {QStringLiteral("note_subjective TEXT NOT NULL DEFAULT ''"), QStringLiteral("note_objective TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("note_assessment TEXT NOT NULL DEFAULT ''"), QStringLiteral("note_plan TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("note_author_device TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("note_signed_at TEXT NOT NULL DEFAULT ''"), QStringLiteral("note_signed_by TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("note_content_hash TEXT NOT NULL DEFAULT ''"), QStringLiteral("note_addenda TEXT NOT NULL DEFAULT '[]'"),
      QStringLiteral("token_number INTEGER NOT NULL DEFAULT 0"), QStringLiteral("called_at TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("skipped_at TEXT NOT NULL DEFAULT ''"), QStringLiteral("consultation_mode TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("recurrence_rule TEXT NOT NULL DEFAULT ''"),
      QStringLiteral("recurrence_group TEXT NOT NULL DEFAULT ''")}},
    {QStringLiteral("bills"), {QStringLiteral("updated_at TEXT")}},
    {QStringLiteral("local_documents"), {QStringLiteral("file_content TEXT"), QStringLiteral("updated_at TEXT")}},
    {QStringLiteral("star_ratings"), {QStringLiteral("updated_at TEXT")}},
    {QStringLiteral("message_logs"),
     {QStringLiteral("sync_id TEXT"), QStringLiteral("message_text TEXT"), QStringLiteral("status TEXT"),
      QStringLiteral("updated_at TEXT"), QStringLiteral("deleted_at TEXT")}},
};

// Names only: the ladder adds each as "TEXT DEFAULT NULL", even age and the columns declared BLOB
// in kPatients. The rebuild below version 39 is what gives them their declared types.
const QStringList kLegacyPatientColumns17 = {
    QStringLiteral("secondary_mobile"), QStringLiteral("gender"),          QStringLiteral("locality"),
    QStringLiteral("city"),             QStringLiteral("pincode"),         QStringLiteral("national_id"),
    QStringLiteral("date_of_birth"),    QStringLiteral("age"),             QStringLiteral("anniversary_date"),
    QStringLiteral("blood_group"),      QStringLiteral("remarks"),         QStringLiteral("diagnosis"),
    QStringLiteral("medical_history"),  QStringLiteral("referred_by"),     QStringLiteral("groups"),
    QStringLiteral("patient_notes"),    QStringLiteral("created_by_device"),
};

// Compared as written with the lower-cased names from lowerColumnNames, so an entry must be in
// lower case or it would count as missing.
const QStringList kLegacyPatientColumns19 = {
    QStringLiteral("patient_number"),    QStringLiteral("patient_name"),     QStringLiteral("mobile_number"),
    QStringLiteral("contact_number"),    QStringLiteral("email_address"),    QStringLiteral("secondary_mobile"),
    QStringLiteral("gender"),            QStringLiteral("address"),          QStringLiteral("locality"),
    QStringLiteral("city"),              QStringLiteral("pincode"),          QStringLiteral("national_id"),
    QStringLiteral("date_of_birth"),     QStringLiteral("age"),              QStringLiteral("anniversary_date"),
    QStringLiteral("blood_group"),       QStringLiteral("remarks"),          QStringLiteral("diagnosis"),
    QStringLiteral("medical_history"),   QStringLiteral("referred_by"),      QStringLiteral("groups"),
    QStringLiteral("patient_notes"),     QStringLiteral("profile_photo_path"), QStringLiteral("created_at"),
    QStringLiteral("updated_at"),        QStringLiteral("created_by_device"),
};

// ---------------------------------------------------------------------------------------------
// Helpers

// Runs a step whose failure the ladder ignores. Only a failed statement is ignored: when SQLite
// has rolled the whole transaction back (a full disk, an I/O error) the failure is passed on,
// since the steps after it would otherwise commit one by one outside the version step.
template <class F>
bool ignoringFailure(Database& db, F&& step)
{
    // Read before the step, because afterwards there is no telling a call that never had a
    // transaction from one whose transaction SQLite has ended. Outside a transaction every
    // std::exception is ignored.
    const bool inTransaction = db.inTransaction();
    try {
        step();
        return true;
    } catch (const std::exception&) {
        if (inTransaction && !db.inTransaction())
            throw;
        return false;
    }
}

// Gives "updated_at" for "updated_at TEXT". Lower case matters because SQLite matches column names
// without regard to case and the result is looked up in sets of lower-cased names.
QString firstWordLower(const QString& definition)
{
    return definition.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty).toLower();
}

QSet<QString> lowerColumnNames(Database& db, const QString& table)
{
    QSet<QString> names;
    for (const auto& column : db.tableInfo(table))
        names.insert(column.name.toLower());
    return names;
}

// SQLite cannot bind a table or column name as a parameter, so the statement is joined from text;
// pass only names and definitions from this file's constants. Adding a column that exists is an
// error, so callers either look first or wrap the call in ignoringFailure.
void addColumn(Database& db, const QString& table, const QString& definition)
{
    db.execute(QStringLiteral("ALTER TABLE ") + table + QStringLiteral(" ADD COLUMN ") + definition);
}

// ---------------------------------------------------------------------------------------------
// Core tables in their stored shape. An upgraded file whose core table took its columns in
// ladder order, or with the ladder's older types ("TEXT DEFAULT NULL" for the patients' age and
// compressed texts), is rebuilt into exactly the shape a new file has, so that every reader sees
// one schema: an age stored as text would otherwise read back as text, not a number.

struct CoreTable {
    QString name;
    // Points at one of the file-level CREATE statements, as appended points at a file-level list.
    // Those constants live as long as the program, so nothing here owns them.
    const QString* create;
    const QStringList* appended;  // columns every open appends with ALTER TABLE, or null
    bool explicitRowid;           // the table has no INTEGER PRIMARY KEY: its rowids are copied too
};

// The table list is built on the first call and shared afterwards. A table belongs here only if
// its CREATE text is meant to be the exact stored shape, since any difference leads
// conformCoreTable to attempt a rebuild.
const QList<CoreTable>& coreTables()
{
    static const QList<CoreTable> tables = {
        {QStringLiteral("patients"), &kPatients, &kPatientWorkflowColumns, false},
        {QStringLiteral("bills"), &kBills, nullptr, true},
        {QStringLiteral("appointments"), &kAppointments, nullptr, true},
        {QStringLiteral("local_documents"), &kLocalDocuments, nullptr, true},
        {QStringLiteral("authorized_devices"), &kAuthorizedDevices, nullptr, true},
        {QStringLiteral("star_ratings"), &kStarRatings, nullptr, false},
        {QStringLiteral("message_logs"), &kMessageLogs, nullptr, false},
    };
    return tables;
}

// Whitespace-insensitive form of a CREATE statement: runs of white space become one space and
// no space is kept next to a parenthesis or a comma.
QString normalisedSql(const QString& sql)
{
    // simplified() trims the ends and turns each run of white space into one space, so the loop
    // below has only single spaces to judge. "bills (id TEXT, amount REAL)" becomes "bills(id
    // TEXT,amount REAL)".
    QString collapsed = sql.simplified();
    QString out;
    out.reserve(collapsed.size());
    for (qsizetype i = 0; i < collapsed.size(); ++i) {
        const QChar c = collapsed.at(i);
        if (c == QLatin1Char(' ')) {
            // The previous character is taken from the output and the next from the input. At
            // either end a null QChar stands in, which is not tight.
            const QChar prev = out.isEmpty() ? QChar() : out.back();
            const QChar next = i + 1 < collapsed.size() ? collapsed.at(i + 1) : QChar();
            auto tight = [](QChar x) { return x == QLatin1Char('(') || x == QLatin1Char(')') || x == QLatin1Char(','); };
            if (tight(prev) || tight(next))
                continue;
        }
        out.append(c);
    }
    return out;
}

// Whether a CREATE statement of ours declares the column (in its normalised form every column
// definition follows "(" or ",").
bool declaresColumn(const QString& create, const QString& name)
{
    // The space after the name keeps a prefix from matching: "national_id" is not found in
    // "national_id_needs_replacement INTEGER". The search is case-sensitive, so the appended
    // definitions must spell a name exactly as the CREATE statement does.
    const QString sql = normalisedSql(create);
    return sql.contains(QLatin1Char('(') + name + QLatin1Char(' ')) || sql.contains(QLatin1Char(',') + name + QLatin1Char(' '));
}

// The appended columns a new file receives: those the CREATE statement does not declare itself.
QStringList appendedInNewFile(const CoreTable& table)
{
    // For patients, kPatients already declares diagnosis and national_id_needs_replacement, so
    // five of the seven workflow columns remain: retention_profile, retention_hold,
    // display_number, abha_number and abha_address. For a table without an appended list the
    // result is empty.
    QStringList out;
    if (table.appended)
        for (const auto& definition : *table.appended)
            if (!declaresColumn(*table.create, definition.section(QLatin1Char(' '), 0, 0)))
                out.append(definition);
    return out;
}

// The CREATE TABLE text sqlite_master holds for a new file: the statement without "IF NOT
// EXISTS", with each appended column inserted before the closing parenthesis, as ALTER TABLE
// inserts it.
QString storedShape(const CoreTable& table)
{
    QString sql = *table.create;
    sql.replace(QStringLiteral("CREATE TABLE IF NOT EXISTS "), QStringLiteral("CREATE TABLE "));
    QString extra;
    for (const auto& definition : appendedInNewFile(table))
        extra += QStringLiteral(", ") + definition;
    // The last parenthesis closes the column list, because none of the statements has anything
    // after it. A table option such as STRICT with no parentheses would still work, but one
    // containing a parenthesis would move the insertion point.
    sql.insert(sql.lastIndexOf(QLatin1Char(')')), extra);
    return normalisedSql(sql);
}

// The column names of the stored shape, in order, read from our own CREATE statement: the
// definitions between its outer parentheses, split at the commas outside nested ones.
QStringList shapeColumns(const CoreTable& table)
{
    // The parser knows only parentheses and commas and not quotes. Defaults such as '' and '[]'
    // pass through it unharmed, while a default holding a comma or a parenthesis would split a
    // definition in the wrong place.
    const QString& sql = *table.create;
    const qsizetype open = sql.indexOf(QLatin1Char('('));
    const qsizetype close = sql.lastIndexOf(QLatin1Char(')'));
    QStringList names;
    int depth = 0;
    qsizetype start = open + 1;
    // Takes the text from start up to end and keeps its first word: " amount REAL NOT NULL" gives
    // "amount". A table constraint such as UNIQUE (a, b) starts with a keyword and is left out,
    // since it names no column of its own.
    auto take = [&](qsizetype end) {
        const QString name = sql.mid(start, end - start).trimmed().section(QLatin1Char(' '), 0, 0);
        static const QStringList constraints = {"PRIMARY", "UNIQUE", "CHECK", "FOREIGN", "CONSTRAINT"};
        if (!name.isEmpty() && !constraints.contains(name.toUpper()))
            names.append(name);
    };
    for (qsizetype i = open + 1; i < close; ++i) {
        const QChar c = sql.at(i);
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            --depth;
        else if (c == QLatin1Char(',') && depth == 0) {
            // Only a comma at depth 0 ends a definition; one inside nested parentheses belongs to
            // the definition itself. The next definition starts just after the comma.
            take(i);
            start = i + 1;
        }
    }
    // No comma follows the last definition, so it is taken here, up to the closing parenthesis.
    take(close);
    for (const auto& definition : appendedInNewFile(table))
        names.append(definition.section(QLatin1Char(' '), 0, 0));
    return names;
}

QString legacyAlterPragma(bool on)
{
    return on ? QStringLiteral("PRAGMA legacy_alter_table = ON") : QStringLiteral("PRAGMA legacy_alter_table = OFF");
}

// Rebuilds one table by renaming it, creating it afresh, copying the rows and dropping the old
// one, since SQLite's ALTER TABLE cannot change a column's type or position. It gives up, leaving
// the table as stored, when a column is unknown or foreign keys are enforced, and it tolerates a
// failed rebuild as long as the surrounding transaction survives.
void conformCoreTable(Database& tx, const CoreTable& table)
{
    const auto stored = tx.query(QStringLiteral("SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = ?"),
                                 {table.name});
    // Nothing to do when the table does not exist or already has the new file's text. The
    // comparison ignores spacing but not case, so a table whose text differs only in letter case
    // is rebuilt too.
    if (stored.isEmpty() || normalisedSql(stored.first().at(0).toText()) == storedShape(table))
        return;

    // The columns to copy are those in both shapes, listed in the new shape's order. A column that
    // the stored table lacks is left out of the INSERT and takes its default: bills without
    // transactionId ends up with NULL there.
    const QStringList shape = shapeColumns(table);
    QStringList common;
    QSet<QString> shapeLower;
    for (const auto& name : shape)
        shapeLower.insert(name.toLower());
    QSet<QString> present;
    for (const auto& column : tx.tableInfo(table.name)) {
        const QString lower = column.name.toLower();
        if (!shapeLower.contains(lower)) {
            // A column this build does not know: rebuilding would drop its values, so the table
            // stays in its stored shape.
            HV_DEBUG("[DB] ", QStringLiteral("core table kept in its stored shape: ") + table.name);
            return;
        }
        present.insert(lower);
    }
    for (const auto& name : shape)
        if (present.contains(name.toLower()))
            common.append(name);
    // With foreign keys enforced, renaming the table would rewrite other tables' references.
    if (tx.queryValue(QStringLiteral("PRAGMA foreign_keys")).toInteger() != 0) {
        HV_DEBUG("[DB] ", QStringLiteral("core table kept in its stored shape: ") + table.name);
        return;
    }

    // The old rows wait under this name, for example hv_conform_bills, until they are copied. If a
    // table of that name already exists, the rename fails and the rebuild is abandoned.
    const QString old = QStringLiteral("hv_conform_") + table.name;
    try {
        // The savepoint makes the rebuild one unit inside the upgrade's transaction, so a failure
        // half-way, such as a stored NULL in a column that is now NOT NULL, does not leave the
        // rows split between two tables.
        tx.savepoint([&](Database& sp) {
            // The table's own indexes and triggers, recreated from their text once the rows are
            // across (other subsystems' triggers included).
            QStringList dependents;
            // The texts must be read before the rename, while tbl_name still holds the table's own
            // name. The indexes SQLite makes for UNIQUE and PRIMARY KEY have a null sql and are
            // skipped, because the new CREATE statement brings its own. Indexes sort before
            // triggers, and each kind keeps its original order.
            for (const auto& row : sp.query(QStringLiteral(
                     "SELECT sql FROM main.sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger') AND sql IS NOT NULL "
                     "ORDER BY CASE type WHEN 'index' THEN 0 ELSE 1 END, rowid"),
                                          {table.name}))
                dependents.append(row.at(0).toText());
            // sqlite_sequence exists only once an AUTOINCREMENT table has been created, hence the
            // check before reading it. The value stays null for a table that has no entry, and the
            // step that restores it is then skipped.
            SqlValue sequence;
            if (sp.tableExists(QStringLiteral("sqlite_sequence")))
                sequence = sp.queryValue(QStringLiteral("SELECT seq FROM main.sqlite_sequence WHERE name = ?"), {table.name});

            // Legacy renaming leaves other tables' triggers and views naming the table as they
            // are: they name the rebuilt table once it takes the name back.
            const qint64 legacy = sp.queryValue(QStringLiteral("PRAGMA legacy_alter_table")).toInteger();
            sp.execute(QStringLiteral("PRAGMA legacy_alter_table = ON"));
            try {
                sp.execute(QStringLiteral("ALTER TABLE ") + table.name + QStringLiteral(" RENAME TO ") + old);
            } catch (...) {
                sp.execute(legacyAlterPragma(legacy != 0));
                throw;
            }
            sp.execute(legacyAlterPragma(legacy != 0));

            // The rename has freed the name, so IF NOT EXISTS does create the table. The appended
            // columns are added with ALTER TABLE in the same order as storedShape puts them, which
            // lets the next comparison find equal text.
            sp.execute(*table.create);
            for (const auto& definition : appendedInNewFile(table))
                addColumn(sp, table.name, definition);
            const QString columns = common.join(QStringLiteral(", "));
            // With a text key, SQLite would number the copied rows anew, and anything that refers
            // to a row by its rowid would then point elsewhere. Where the key is INTEGER PRIMARY
            // KEY the id is the rowid and already travels among the columns.
            const QString prefix = table.explicitRowid ? QStringLiteral("rowid, ") : QString();
            sp.execute(QStringLiteral("INSERT INTO ") + table.name + QStringLiteral(" (") + prefix + columns
                       + QStringLiteral(") SELECT ") + prefix + columns + QStringLiteral(" FROM ") + old);
            // Dropping the old table also removes its indexes and triggers, which frees their
            // names for the recreation below. Triggers come back only after the copy, so they do
            // not fire for the copied rows.
            sp.execute(QStringLiteral("DROP TABLE ") + old);
            for (const auto& sql : dependents)
                sp.execute(sql);
            // Copying sets the counter only to the highest id still present. With ids up to 40
            // left and a stored value of 57, MAX keeps 57 and the next row gets 58; without this
            // step it would get 41, an id that may have been used before. An empty table has no
            // counter row after the copy, so the UPDATE changes nothing and the INSERT supplies
            // the row.
            if (!sequence.isNull()) {
                const auto updated = sp.execute(
                    QStringLiteral("UPDATE main.sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?"), {sequence, table.name});
                if (updated.changes == 0)
                    sp.execute(QStringLiteral("INSERT INTO main.sqlite_sequence (name, seq) VALUES (?, ?)"), {table.name, sequence});
            }
        });
        HV_DEBUG("[DB] ", QStringLiteral("core table rebuilt in its current shape: ") + table.name);
    } catch (const std::exception& error) {
        // The same rule as in ignoringFailure: when the whole transaction is gone, the upgrade
        // must not go on as if only this rebuild had failed.
        if (!tx.inTransaction())
            throw;
        HV_DEBUG("[DB] ", QStringLiteral("core table kept in its stored shape: ") + table.name + QStringLiteral(" (")
                              + HalvyraError::typeNameOf(error) + QStringLiteral(")."));
    }
}

void conformCoreTables(Database& tx)
{
    for (const auto& table : coreTables())
        conformCoreTable(tx, table);
}

// The other subsystems' schemas that a new file and every upgrade end with.
void runSchemaTail(Database& tx, const LocalDbInstallerRegistry& installers)
{
    // None of these calls is guarded, so an exception from an installer ends the create or upgrade
    // step that called it. Keep the order when adding a slot, because both paths run this one list
    // and thereby end with the same sequence.
    installers.run(Slot::clinicalMediaFilingIntentSchema, tx);
    installers.run(Slot::dentalAppointmentLinkRepairSchema, tx);
    installers.run(Slot::dentalSpecialtyLinkRepairSchema, tx);
    installers.run(Slot::screeningBatchWorkingNameSchema, tx);
    installers.run(Slot::screeningBatchDeleteProgressSchema, tx);
    installers.run(Slot::syncSchemaV27, tx, LocalDbInstallerRegistry::Context{});
    installers.run(Slot::dropDriveOutboxPayloadImmutabilityTriggers, tx);
    installers.run(Slot::scrubLegacyPatientOutboxNationalIds, tx);
    installers.run(Slot::driveOutboxIdGuards, tx);
    installers.run(Slot::syncTransportSchemaV28, tx);
    installers.run(Slot::cryptoOutboxSchemaV28, tx);
}

void requireTargetVersion(int newVersion)
{
    // The steps in this file lead to one version only, so a request for another is refused before
    // any table is touched.
    if (newVersion != LocalDbSchema::version)
        throw ArgumentError(QStringLiteral("newVersion"), QStringLiteral("local_db_schema_version_unknown"));
}

}  // namespace

// -------------------------------------------------------------------------------------------------

void LocalDbSchema::applyTo(DatabaseOpenOptions& options, const LocalDbInstallerRegistry& installers)
{
    // The callbacks keep this pointer and not a copy, so the registry has to outlive the options
    // and every open that uses them.
    const LocalDbInstallerRegistry* registry = &installers;
    options.version = version;
    options.onCreate = [registry](Database& tx, int newVersion) { onCreate(tx, newVersion, *registry); };
    options.onUpgrade = [registry](Database& tx, int oldVersion, int newVersion) {
        onUpgrade(tx, oldVersion, newVersion, *registry);
    };
    options.onDowngrade = [](Database& tx, int oldVersion, int newVersion) { onDowngrade(tx, oldVersion, newVersion); };
    // A caller's own configuration (a test's authorizer, say) runs after the clinic's.
    options.onConfigure = [own = std::move(options.onConfigure)](Database& db) {
        configureConnection(db);
        if (own)
            own(db);
    };
}

void LocalDbSchema::configureConnection(Database& db)
{
    // SQLite reads a negative cache_size as a size in KiB and a positive one as a number of pages.
    // The setting is not stored in the file, so each connection needs it again.
    db.execute(QStringLiteral("PRAGMA cache_size = -%1").arg(pageCacheKiB));
}

// Returns a complete CREATE statement despite its name; createTables and onUpgrade execute it as
// it stands.
const QString& LocalDbSchema::dentalModuleAuthorityAntiRollbackTable()
{
    return SyncApplySchema::dentalModuleAuthorityAntiRollbackTable();
}

// Also runs on existing files from the upgrade step below version 19, so the statements here must
// tolerate tables that are already there. Tables come before the indexes on them: upload_queue,
// for one, must exist before ensureContactIndexes.
void LocalDbSchema::createTables(Database& db, const LocalDbInstallerRegistry& installers)
{
    for (const QString* sql : {&kPatients, &kBills, &kAppointments, &kLocalDocuments, &kAuthorizedDevices, &kStarRatings,
                               &kMessageLogs, &kDeviceSettings, &dentalModuleAuthorityAntiRollbackTable()})
        db.execute(*sql);
    installers.run(Slot::periodontalDraftSchema, db);
    installers.run(Slot::watchedFolderSchema, db);
    db.execute(kUploadQueue);
    db.execute(kSyncQueue);
    for (const auto& sql : kPatientIndexes)
        db.execute(sql);
    ensurePatientSearchTable(db);
    db.execute(kBillsPatientIndex);
    ensureContactIndexes(db);
    db.execute(kDriveOutboxBase);
    installers.run(Slot::csvImportSchema, db);
    ensureNationalIdReductionMarks(db);
}

void LocalDbSchema::onCreate(Database& tx, int newVersion, const LocalDbInstallerRegistry& installers)
{
    requireTargetVersion(newVersion);
    createTables(tx, installers);
    installers.run(Slot::clinicalResourceSchemaV29, tx);
    installers.run(Slot::clinicalResourceSchemaV35, tx);
    runSchemaTail(tx, installers);
}

// The checks are cumulative, not alternatives: a file at version 21 skips everything down to the
// check for 20 and then runs each step from 22 to 39, while one at 38 runs only the last.
// Unguarded steps abort the upgrade when they fail; guarded ones leave a gap that the rebuild
// below version 39 can still close for the core tables.
void LocalDbSchema::onUpgrade(Database& tx, int oldVersion, int newVersion, const LocalDbInstallerRegistry& installers)
{
    requireTargetVersion(newVersion);
    if (oldVersion < 12)
        tx.execute(kAuthorizedDevices);
    if (oldVersion < 13) {
        // One guarded group: it stops at the first column that fails.
        ignoringFailure(tx, [&] {
            addColumn(tx, QStringLiteral("bills"), QStringLiteral("paymentMode TEXT"));
            addColumn(tx, QStringLiteral("bills"), QStringLiteral("type TEXT"));
            addColumn(tx, QStringLiteral("bills"), QStringLiteral("isSeen INTEGER DEFAULT 0"));
        });
    }
    // If invoiceNo already exists, its duplicate error ends the group and the later columns are
    // not tried here. conformCoreTables works from the full column list and supplies whatever is
    // missing when it rebuilds the table.
    if (oldVersion < 14) {
        ignoringFailure(tx, [&] {
            for (const auto& column : {QStringLiteral("invoiceNo"), QStringLiteral("transactionId"),
                                       QStringLiteral("consultingDoctor"), QStringLiteral("referredBy"),
                                       QStringLiteral("services")})
                addColumn(tx, QStringLiteral("bills"), column + QStringLiteral(" TEXT"));
        });
    }
    if (oldVersion < 15)
        ignoringFailure(tx, [&] { addColumn(tx, QStringLiteral("bills"), QStringLiteral("patientPhone TEXT")); });
    if (oldVersion < 16)
        ignoringFailure(tx, [&] {
            addColumn(tx, QStringLiteral("bills"), QStringLiteral("description TEXT NOT NULL DEFAULT ''"));
        });
    if (oldVersion < 17) {
        // Each column has its own guard, unlike the bills groups, so one that already exists does
        // not keep the rest from being added.
        for (const auto& column : kLegacyPatientColumns17)
            ignoringFailure(tx, [&] { addColumn(tx, QStringLiteral("patients"), column + QStringLiteral(" TEXT DEFAULT NULL")); });
    }
    if (oldVersion < 19) {
        ignoringFailure(tx, [&] {
            // Comes before the column check so that a missing patients table exists when its
            // columns are read. If creation fails, the outer guard ends the whole step, and the
            // column loop is not reached.
            createTables(tx, installers);
            const QSet<QString> present = lowerColumnNames(tx, QStringLiteral("patients"));
            for (const auto& column : kLegacyPatientColumns19)
                if (!present.contains(column))
                    ignoringFailure(tx, [&] {
                        addColumn(tx, QStringLiteral("patients"), column + QStringLiteral(" TEXT DEFAULT NULL"));
                    });
        });
    }
    if (oldVersion < 20)
        ignoringFailure(tx, [&] { addColumn(tx, QStringLiteral("patients"), QStringLiteral("profile_photo_path TEXT")); });
    if (oldVersion < 22) {
        tx.execute(kSyncQueue);
        // message_logs is not in this list because it gets its deleted_at from
        // ensureGlobalSyncColumns in the next step.
        for (const auto& table : {QStringLiteral("patients"), QStringLiteral("bills"), QStringLiteral("appointments"),
                                  QStringLiteral("local_documents"), QStringLiteral("star_ratings")})
            ignoringFailure(tx, [&] { addColumn(tx, table, QStringLiteral("deleted_at TEXT")); });
    }
    if (oldVersion < 23)
        ensureGlobalSyncColumns(tx);
    if (oldVersion < 24)
        tx.execute(kDriveOutboxBase);
    if (oldVersion < 25)
        ignoringFailure(tx, [&] { ensureAuthorizedDeviceColumns(tx); });
    if (oldVersion < 26)
        ensurePatientWorkflowColumns(tx);
    if (oldVersion < 39) {
        // Runs first because the steps below build on the final columns:
        // ensureNationalIdReductionMarks returns without doing anything when
        // national_id_needs_replacement is missing, and the rebuild can supply that column.
        conformCoreTables(tx);
        ensureNationalIdReductionMarks(tx);
        tx.execute(QStringLiteral("DROP INDEX IF EXISTS idx_clinical_resources_media_reference"));
        installers.run(Slot::csvImportSchema, tx);
        tx.execute(dentalModuleAuthorityAntiRollbackTable());
        installers.run(Slot::periodontalDraftSchema, tx);
        installers.run(Slot::watchedFolderSchema, tx);
        installers.run(Slot::clinicalResourceSchemaV29, tx);
        installers.run(Slot::clinicalResourceSchemaV35, tx);
        installers.run(Slot::clinicalResourceSchemaV38, tx);
        runSchemaTail(tx, installers);
    }
}

// Runs no statement against the newer file; the exception is what refuses the open. The log line
// carries the version number, while the exception carries only the fixed code.
void LocalDbSchema::onDowngrade(Database&, int oldVersion, int)
{
    HV_DEBUG("[DB] ", QStringLiteral("database schema %1 is newer than this build; open refused").arg(oldVersion));
    throw StateError(QStringLiteral("local_db_schema_newer_than_supported"));
}

// -------------------------------------------------------------------------------------------------
// Ensure steps

void LocalDbSchema::ensureGlobalSyncColumns(Database& db)
{
    // Caches the column names per table, so the two appointments groups read the table once. The
    // read happens inside the guard: if it fails, nothing is cached and the next definition tries
    // again.
    QHash<QString, QSet<QString>> known;
    for (const auto& group : kGlobalSyncColumns) {
        for (const auto& definition : group.definitions) {
            ignoringFailure(db, [&] {
                auto it = known.find(group.table);
                if (it == known.end())
                    it = known.insert(group.table, lowerColumnNames(db, group.table));
                const QString name = firstWordLower(definition);
                // Leaves only the lambda, so the loop moves on to the next definition.
                if (it->contains(name))
                    return;
                addColumn(db, group.table, definition);
                // Recorded only after the ALTER has succeeded, so a column that could not be added
                // does not pass for a present one.
                it->insert(name);
            });
        }
    }
    // Both statements share one guard, so when the first fails the second is not tried.
    ignoringFailure(db, [&] {
        for (const auto& sql : kSyncLookupIndexes)
            db.execute(sql);
    });
}

const QString LocalDbSchema::kNationalIdReductionPendingTable = QStringLiteral("patient_national_id_reduction_pending");
// CREATE TRIGGER IF NOT EXISTS leaves a trigger of the same name untouched. A changed condition
// therefore reaches existing files only under a new trigger name or after the old trigger is
// dropped.
const QString LocalDbSchema::kNationalIdUnreducedInsertTrigger = QStringLiteral("patients_national_id_unreduced_insert_v1");
const QString LocalDbSchema::kNationalIdUnreducedUpdateTrigger = QStringLiteral("patients_national_id_unreduced_update_v1");

// Builds an SQL test for a row whose national id is not in its reduced form of exactly four
// digits, or whose replacement flag contradicts the value. '1234' with flag 0 does not match,
// '123456' does by its length, and '1234' with flag 1 does because nothing is left to replace. A
// blank id matches unless the row is deleted, and NULL matches only with the flag set. The
// parameter is a column prefix such as "NEW."; the result is a bare OR, so put parentheses around
// it before joining it with AND.
QString LocalDbSchema::unreducedNationalIdCondition(const QString& row)
{
    return QStringLiteral("(%1national_id IS NOT NULL AND NOT (%1deleted_at IS NOT NULL AND TRIM(%1national_id) = '') "
                          "AND (TRIM(%1national_id) = '' OR length(%1national_id) != 4 OR %1national_id GLOB '*[^0-9]*')) "
                          "OR (%1national_id_needs_replacement != 0 AND (%1national_id IS NULL OR "
                          "(length(%1national_id) = 4 AND %1national_id NOT GLOB '*[^0-9]*')))")
        .arg(row);
}

void LocalDbSchema::ensureNationalIdReductionMarks(Database& db)
{
    if (!db.tableExists(QStringLiteral("patients")))
        return;
    const QSet<QString> present = lowerColumnNames(db, QStringLiteral("patients"));
    // The triggers name all three columns, and one that names a missing column would make later
    // writes to patients fail. An older table is therefore left without them.
    for (const char* column : {"national_id", "national_id_needs_replacement", "deleted_at"})
        if (!present.contains(QLatin1String(column)))
            return;
    // Must be read before the CREATE statement, which would make the answer true every time. It
    // separates the first installation from later calls.
    const bool made = db.tableExists(kNationalIdReductionPendingTable);
    // The CHECK allows only id 1, so the table is a single flag: a row means that work is pending,
    // and an empty table means none is.
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + kNationalIdReductionPendingTable
               + QStringLiteral(" (id INTEGER PRIMARY KEY CHECK (id = 1))"));
    // OR IGNORE lets any number of matching rows raise the same flag, because a second insert of
    // id 1 is dropped without an error.
    const QString mark =
        QStringLiteral(" BEGIN INSERT OR IGNORE INTO ") + kNationalIdReductionPendingTable + QStringLiteral(" (id) VALUES (1); END");
    const QString when = QStringLiteral(" FOR EACH ROW WHEN ") + unreducedNationalIdCondition(QStringLiteral("NEW.")) + mark;
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS ") + kNationalIdUnreducedInsertTrigger
               + QStringLiteral(" AFTER INSERT ON patients") + when);
    // Fires only for an UPDATE that sets at least one of these three columns, the ones the
    // condition reads, so other edits of a patient do not evaluate it.
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS ") + kNationalIdUnreducedUpdateTrigger
               + QStringLiteral(" AFTER UPDATE OF national_id, national_id_needs_replacement, deleted_at ON patients") + when);
    // Rows stored before the triggers existed were not tested by them, so the first installation
    // raises the flag once for all of them. Later calls leave it alone, and a flag that has been
    // cleared stays cleared.
    if (!made)
        db.execute(QStringLiteral("INSERT OR IGNORE INTO ") + kNationalIdReductionPendingTable + QStringLiteral(" (id) VALUES (1)"));
}

void LocalDbSchema::ensurePatientWorkflowColumns(Database& db)
{
    const QSet<QString> present = lowerColumnNames(db, QStringLiteral("patients"));
    for (const auto& definition : kPatientWorkflowColumns)
        if (!present.contains(firstWordLower(definition)))
            ignoringFailure(db, [&] { addColumn(db, QStringLiteral("patients"), definition); });
    // The backfill and both indexes read display_number, so the columns have to be added first. An
    // error in the backfill reaches the caller, while a failed index is ignored.
    backfillDisplayNumbersInExecutor(db);
    ignoringFailure(db, [&] { db.execute(kDisplayNumberIndex); });
    ignoringFailure(db, [&] { db.execute(kDisplaySequenceIndex); });
}

int LocalDbSchema::backfillDisplayNumbersInExecutor(Database& db)
{
    // Selects the rows to fill: no display number, or a blank one, but a usable chart number. The
    // count and the UPDATE share this text, so they address the same rows.
    static const QString kNeedsDisplayNumber = QStringLiteral(
        " WHERE (display_number IS NULL OR TRIM(display_number) = '') AND patient_number IS NOT NULL "
        "AND TRIM(patient_number) <> ''");
    // Every open asks; nearly always no row needs one. The question in the display-number
    // index's own expression (UPPER(TRIM(x)) is NULL or '' exactly when x is NULL or blank)
    // is two index look-ups instead of a scan of every patient; only a yes is counted.
    static const QString kRest = QStringLiteral(" AND patient_number IS NOT NULL AND TRIM(patient_number) <> '')");
    // kRest ends with the parenthesis that closes each EXISTS. NULL and blank are asked separately
    // because each is then a plain look-up of one value in the index.
    const bool any = db.queryValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM patients WHERE UPPER(TRIM(display_number)) IS NULL")
                                   + kRest
                                   + QStringLiteral(" OR EXISTS (SELECT 1 FROM patients WHERE UPPER(TRIM(display_number)) = ''")
                                   + kRest)
                         .toInteger()
                     != 0;
    if (!any)
        return 0;
    // Accepts the count as an integer or as text; any other type leaves it at 0, and no row is
    // updated.
    const SqlValue counted = db.queryValue(QStringLiteral("SELECT COUNT(*) FROM patients") + kNeedsDisplayNumber);
    qint64 count = 0;
    if (counted.type() == SqlValue::Type::Integer)
        count = counted.integer();
    else if (counted.type() == SqlValue::Type::Text)
        count = counted.text().trimmed().toLongLong();
    if (count <= 0)
        return 0;
    // N is the trimmed, upper-cased chart number; a canonical "P<digits>-<8 of the chart
    // alphabet>" shows as "P" and the digits without leading zeros, anything else as stored.
    static const QString kN = QStringLiteral("UPPER(TRIM(patient_number))");
    // For the chart number " p0042-7KQ2M9XB " the trimmed, upper-cased form is "P0042-7KQ2M9XB"
    // and the hyphen is at position 6. The suffix is then "7KQ2M9XB", and the digits are the 6 - 2
    // = 4 characters from position 2, "0042".
    static const QString kHyphen = QStringLiteral("instr(") + kN + QStringLiteral(", '-')");
    static const QString kSuffix = QStringLiteral("substr(") + kN + QStringLiteral(", ") + kHyphen + QStringLiteral(" + 1)");
    static const QString kDigits = QStringLiteral("substr(") + kN + QStringLiteral(", 2, ") + kHyphen + QStringLiteral(" - 2)");
    // A hyphen between positions 3 and 12 means one to ten digits, so "P-" followed by a suffix
    // does not qualify and the number fits SQLite's 64-bit integer. The suffix alphabet leaves out
    // I, L, O and U.
    const QString canonical = kN + QStringLiteral(" LIKE 'P%-%' AND ") + kHyphen + QStringLiteral(" BETWEEN 3 AND 12 AND length(")
                              + kSuffix + QStringLiteral(") = 8 AND ") + kSuffix
                              + QStringLiteral(" NOT GLOB '*[^0-9ABCDEFGHJKMNPQRSTVWXYZ]*' AND ") + kDigits
                              + QStringLiteral(" NOT GLOB '*[^0-9]*'");
    // The inner CAST drops leading zeros, so the digits "0042" give "P42". A number such as
    // "OLD/17" is not canonical and is copied as stored, without trimming or upper-casing.
    db.execute(QStringLiteral("UPDATE patients SET display_number = CASE WHEN ") + canonical
               + QStringLiteral(" THEN 'P' || CAST(CAST(") + kDigits
               + QStringLiteral(" AS INTEGER) AS TEXT) ELSE patient_number END") + kNeedsDisplayNumber);
    return int(count);
}

void LocalDbSchema::ensureClinicalSearchIndex(Database& db)
{
    try {
        // Uses the strict text decoder for the patients' stored text. A std::exception ends the
        // rebuild and is logged by type only; it does not reach the caller.
        ClinicalSearchProjectionRebuilder(db, &ClinicalSearchProjectionRebuilder::strictPatientTextDecoder).rebuildSearch();
    } catch (const std::exception& error) {
        HV_DEBUG("[Search] ", QStringLiteral("unified index unavailable (") + HalvyraError::typeNameOf(error) + QStringLiteral(")."));
    }
}

void LocalDbSchema::ensureProfilePhotoColumn(Database& db)
{
    try {
        // Looks before altering, so a repeated call adds nothing. A failure in either the look-up
        // or the ALTER is logged and not passed on.
        for (const auto& column : db.tableInfo(QStringLiteral("patients")))
            if (column.name == QStringLiteral("profile_photo_path"))
                return;
        db.execute(QStringLiteral("ALTER TABLE patients ADD COLUMN profile_photo_path TEXT"));
        HV_DEBUG("[DB] ", QStringLiteral("Added missing profile_photo_path column"));
    } catch (const std::exception&) {
        HV_DEBUG("[DB] ", QStringLiteral("Column check error (details omitted for security)"));
    }
}

void LocalDbSchema::ensureAuthorizedDeviceColumns(Database& db)
{
    // Does not look first: a column that exists makes its ALTER fail, and that is ignored. Each
    // has its own guard, so having the first does not block the second.
    for (const auto& definition : {QStringLiteral("google_drive_account_email TEXT"),
                                   QStringLiteral("google_drive_account_updated_at TEXT")})
        ignoringFailure(db, [&] { addColumn(db, QStringLiteral("authorized_devices"), definition); });
}

void LocalDbSchema::ensurePatientSearchTable(Database& db)
{
    // Follows the same rule as ignoringFailure, written out here because the log line needs the
    // type of the exception.
    const bool inTransaction = db.inTransaction();
    try {
        db.execute(kPatientSearchTable);
    } catch (const std::exception& error) {
        if (inTransaction && !db.inTransaction())
            throw;
        HV_DEBUG("[DB] ", QStringLiteral("FTS table unavailable (") + HalvyraError::typeNameOf(error) + QStringLiteral(")."));
    }
}

void LocalDbSchema::ensureContactIndexes(Database& db)
{
    // Each index is tried on its own. When createTables runs on a file older than version 19, a
    // table may still lack deleted_at; then only the indexes naming that column fail and the
    // others are made.
    for (const auto& sql : kContactIndexes)
        if (!ignoringFailure(db, [&] { db.execute(sql); }))
            HV_DEBUG("[DB] ", QStringLiteral("contact index unavailable"));
}
