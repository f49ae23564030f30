/*
 * Carries the live clinic's watched folder settings and seen rows into a restored copy, in place
 * of what the copy held. The live state is first read into memory with snapshot, and replace later
 * writes it to the copy within one transaction. Seen rows of patients listed in the copy's erasure
 * barriers are then removed, found by recomputing the tags stored in their patient_scope column.
 * Alternatively, installEmpty leaves both tables present but empty.
 */
#include "services/backup/clinic_restore_watched_folder_state.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "services/media/clinical_media_store.h"
#include "services/patient_number.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "utils/identifier_validators.h"

#include <QHash>
#include <QSet>

namespace {
// These names are joined into SQL unquoted, so they must stay plain identifiers. Several
// statements below spell them out again and have to change with them.
const QString kConfig = QStringLiteral("imaging_watched_folder_config");
const QString kSeen = QStringLiteral("imaging_watched_folder_seen");

// The 67 characters are the three of "v1:" plus 64 lower-case hex digits. Numbers, blobs and nulls
// fail the type check.
bool isDigest(const SqlValue& v)
{
    if (v.type() != SqlValue::Type::Text)
        return false;
    const QString& t = v.text();
    return t.size() == 67 && t.startsWith(QLatin1String("v1:")) && ByteCodecs::isLowerHex(QStringView(t).mid(3));
}

// Column names cannot be bound as parameters, so they are quoted, with inner quotes doubled: a"b
// becomes "a""b".
QString quoted(const QString& name)
{
    QString n = name;
    n.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + n + QLatin1Char('"');
}

// A missing table gives an empty list, just like an empty one; State::present is what tells the
// two apart. Each value keeps its column name, so rows of any table layout can be read.
QList<ClinicRestoreWatchedFolderState::Row> rowsOf(Database& db, const QString& table)
{
    QList<ClinicRestoreWatchedFolderState::Row> out;
    if (!db.tableExists(table))
        return out;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT * FROM ") + table)) {
        ClinicRestoreWatchedFolderState::Row row;
        for (int i = 0; i < r.size(); ++i)
            row.append({r.columns().at(i), r.at(i)});
        out.append(row);
    }
    return out;
}

void ensureSchema(Database& tx)
{
    if (tx.tableExists(kSeen)) {
        QSet<QString> columns;
        for (const SqlRow& r : tx.query(QStringLiteral("PRAGMA table_info(imaging_watched_folder_seen)")))
            columns.insert(r.value(QStringLiteral("name")).toText());
        // CREATE TABLE IF NOT EXISTS would keep a table of another layout, so one that lacks
        // patient_scope or still has patient_id is dropped first. Its rows are lost, not
        // converted.
        if (!columns.contains(QStringLiteral("patient_scope")) || columns.contains(QStringLiteral("patient_id")))
            tx.execute(QStringLiteral("DROP TABLE imaging_watched_folder_seen"));
    }
    tx.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS imaging_watched_folder_seen (seen_key TEXT PRIMARY KEY, "
                              "patient_scope TEXT NOT NULL, offered_at TEXT NOT NULL)"));
    tx.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS imaging_watched_folder_config (id INTEGER PRIMARY KEY CHECK "
                              "(id = 1), folder_path TEXT NOT NULL, recursive INTEGER NOT NULL DEFAULT 0)"));
}

void insert(Database& tx, const QString& table, const ClinicRestoreWatchedFolderState::Row& row)
{
    QStringList names, marks;
    QList<SqlValue> args;
    for (const auto& [name, value] : row) {
        names.append(quoted(name));
        marks.append(QStringLiteral("?"));
        args.append(value);
    }
    // The columns come from the row itself, so a row with a column the target table lacks makes
    // the statement fail. A row with an existing primary key replaces the earlier one.
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO ") + table + QStringLiteral(" (") + names.join(u',')
                   + QStringLiteral(") VALUES (") + marks.join(u',') + u')',
               args);
}
}  // namespace

bool ClinicRestoreWatchedFolderState::isOpaqueSeenRow(const Row& row)
{
    if (row.size() != 3)
        return false;
    QHash<QString, SqlValue> m;
    for (const auto& [name, value] : row)
        m.insert(name, value);
    const SqlValue offered = m.value(QStringLiteral("offered_at"));
    // The map size is tested as well as the row size because repeated column names collapse into
    // one entry.
    return m.size() == 3 && isDigest(m.value(QStringLiteral("seen_key"))) && isDigest(m.value(QStringLiteral("patient_scope")))
           && offered.type() == SqlValue::Type::Text && !offered.text().trimmed().isEmpty();
}

// Makes one tag for each pairing of namespace and usable alias. The result is empty if either list
// is empty.
QStringList ClinicRestoreWatchedFolderState::patientScopeTags(const QStringList& aliases, const QStringList& namespaces)
{
    QStringList tags;
    for (const QString& ns : namespaces) {
        // A malformed namespace would give tags that match no stored row, so it is an error rather
        // than a silent miss.
        if (ns != ns.trimmed() || !IdentifierValidators::isCanonicalTenantNamespace(ns))
            throw FormatError(QStringLiteral("watched_folder_tenant_invalid"));
        for (const QString& alias : aliases) {
            const QString patient = PatientNumber::canonical(alias);
            if (patient.isEmpty())
                continue;
            // The length prefixes keep different pairs apart: "ab" with "12" gives "2:ab2:12" and
            // "ab1" with "2" gives "3:ab11:2", while plain joining would give "ab12" for both.
            const QString value = QString::number(ns.size()) + u':' + ns + QString::number(patient.size()) + u':' + patient;
            const QString tag = ClinicalMediaStore::keyedIndexDigest(QStringLiteral("watched-folder/patient-scope"), value);
            if (!isDigest(SqlValue(tag)))
                throw FormatError(QStringLiteral("watched_folder_digest_invalid"));
            // Different aliases can reduce to the same canonical number and so to the same tag.
            if (!tags.contains(tag))
                tags.append(tag);
        }
    }
    return tags;
}

void ClinicRestoreWatchedFolderState::installEmpty(Database& tx)
{
    ensureSchema(tx);
    tx.execute(QStringLiteral("DELETE FROM imaging_watched_folder_seen"));
    tx.execute(QStringLiteral("DELETE FROM imaging_watched_folder_config"));
}

ClinicRestoreWatchedFolderState::State ClinicRestoreWatchedFolderState::snapshot(Database& db)
{
    State s;
    // True even when the existing tables hold no rows, so that replace still creates them in the
    // copy.
    s.present = db.tableExists(kConfig) || db.tableExists(kSeen);
    s.config = rowsOf(db, kConfig);
    s.seen = rowsOf(db, kSeen);
    return s;
}

void ClinicRestoreWatchedFolderState::replace(Database& copy, const State& live, const QStringList& namespaces)
{
    if (!live.present && !copy.tableExists(kConfig) && !copy.tableExists(kSeen))
        return;  // neither side has a watched folder
    copy.transaction([&](Database& tx) {
        ensureSchema(tx);
        tx.execute(QStringLiteral("DELETE FROM imaging_watched_folder_seen"));
        tx.execute(QStringLiteral("DELETE FROM imaging_watched_folder_config"));
        for (const Row& row : live.config)
            insert(tx, kConfig, row);
        // Rows that do not have exactly the three expected columns with well-formed digests are
        // left out without an error.
        for (const Row& row : live.seen)
            if (isOpaqueSeenRow(row))
                insert(tx, kSeen, row);
        // Leaves only the lambda, with the copied rows kept: there is nothing to erase, or no
        // barrier table to consult.
        if (tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM imaging_watched_folder_seen")).toInteger() == 0
            || !tx.tableExists(QStringLiteral("patient_erasure_barriers")))
            return;
        // Barred patients' seen rows go: the barrier merge ran before, so every barred patient has its row.
        for (const SqlRow& r : tx.query(QStringLiteral("SELECT patient_id FROM patient_erasure_barriers"))) {
            // Rows can only be found by an equal tag, so the namespaces must include each one
            // under which seen rows were tagged; rows tagged under another would stay.
            const QStringList tags = patientScopeTags(PatientNumber::identifierAliases(r.at(0).toText()), namespaces);
            for (const QString& tag : tags)
                tx.execute(QStringLiteral("DELETE FROM imaging_watched_folder_seen WHERE patient_scope = ?"), {tag});
        }
    });
}
