#pragma once

#include "runtime/json_value.h"
#include "services/patients/patient_member_page.h"
#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class Database;
class SqlRawPage;
class SqlRow;

// The read side of the patient records: one live patient by chart number (or, explicitly, by alias), the
// directory with its full-text search (LIKE when the index is missing or the text is no valid
// match expression), a keyset-paged stream of every live patient, the live count, and the one
// mapping of a stored row to the patient map every screen receives. Only live rows are read.
class PatientRecordReader {
public:
    static constexpr int kSearchLimit = 50;
    static constexpr int kDirectoryLimit = 100;
    static constexpr int kStreamPage = 500;

    PatientRecordReader(std::function<std::shared_ptr<Database>()> database, std::shared_ptr<const Clock> clock);

    // The patient map of readPatientRow's row.
    std::optional<JsonObject> getPatient(const QString& patientNumber);
    // The live row stored under exactly this chart number, case-sensitive: the input trimmed and
    // unquoted; an integer literal also finds "P" and the digits, before a legacy row stored
    // under the bare digits; then the untrimmed input, or the number in single quotes as some
    // older rows stored it. No upper-casing and no other alias.
    std::optional<SyncStoredRow> readPatientRow(const QString& patientNumber, bool identityOnly = false);
    // The patient record hub's own rule, for a number typed or kept in another spelling: the
    // live row stored under the number or one of its aliases (compared on
    // UPPER(TRIM(patient_number)), quotes around the input or the stored value ignored), the
    // canonical number before a legacy alias, then the lowest id.
    std::optional<JsonObject> getPatientByAlias(const QString& patientNumberOrAlias);
    std::optional<SyncStoredRow> readPatientRowByAlias(const QString& patientNumberOrAlias, bool identityOnly = false);
    // StateError "patient_directory_database_unavailable" while closed.
    QList<JsonObject> getPatientDirectory(const QString& query);
    QList<JsonObject> searchPatients(const QString& query);
    QList<JsonObject> readPatients();
    // Pages of at most 500 patients by id; onPage answers false to stop.
    void streamAllPatients(const std::function<bool(const QList<JsonObject>& page)>& onPage,
                           std::shared_ptr<Database> boundDatabase = nullptr);
    // The same pages as the members of the maps, without the maps.
    void streamAllPatientMembers(const std::function<bool(const PatientMemberPage& page)>& onPage,
                                 std::shared_ptr<Database> boundDatabase = nullptr);
    qint64 getPatientCount();

    static JsonObject mapPatientRecord(const SyncStoredRow& row, const Clock& clock);
    static QList<JsonObject> mapPatientRecords(const QList<SyncStoredRow>& rows, const Clock& clock);
    // The same maps made straight from result rows (as SyncStoredRow::fromSql would give them).
    static QList<JsonObject> mapPatientRecords(const QList<SqlRow>& rows, const Clock& clock);
    // The members of those maps, page.map(i) being the i-th map.
    static PatientMemberPage memberPage(const QList<SqlRow>& rows, const Clock& clock);
    // The same members read from a page of raw cells.
    static PatientMemberPage memberPage(const SqlRawPage& rows, const Clock& clock);
    static QString decompressedPatientText(const SyncStoredRow& row);
    static QString cleanString(const JsonValue& value);
    // cleanString of a text: trimmed, then one pair of matching quotes and the space inside them
    // removed.
    static QString cleanText(const QString& text);
    static const QStringList& directoryColumns();

private:
    // The stream's pages of result rows; handle answers false to stop.
    void streamRows(const std::function<bool(const QList<SqlRow>& rows)>& handle, std::shared_ptr<Database> boundDatabase);
    // The same pages as raw cells.
    void streamRawPages(const std::function<bool(const SqlRawPage& rows)>& handle, std::shared_ptr<Database> boundDatabase);
    using RowMapper = QList<JsonObject> (*)(const QList<SqlRow>& rows, const Clock& clock);
    QList<JsonObject> mapRows(Database& db, const QString& sql, const QList<SqlValue>& args,
                              RowMapper mapper = nullptr);
    QList<JsonObject> readPatients(RowMapper mapper);
    QList<JsonObject> searchPatients(const QString& query, RowMapper mapper);
    // The directory's rows of a result: its columns of each patient's map, without the map.
    static QList<JsonObject> directoryRecords(const QList<SqlRow>& rows, const Clock& clock);
    const Clock& clock() const;

    std::function<std::shared_ptr<Database>()> _database;
    std::shared_ptr<const Clock> _clock;
};
