#pragma once

#include "runtime/json_value.h"
#include "services/csv_export_encoding.h"
#include "services/patients/patient_member_page.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class CooperativePacer;

// The clinic's "all patients" spreadsheet: every live patient as one row under one header of
// columns, the union of the keys that any exported patient carries, sorted by UTF-16 code
// units. Cells are guarded against formulas, written between double quotes (inner quotes
// doubled) when they hold a comma, a line break or a quote or begin or end with a space, and
// separated by commas; rows end with CR LF except the last. The bytes are the UTF-8 text
// behind a byte order mark.
class PatientCsvExport {
public:
    PatientCsvExport() = delete;

    // Calls the page callback with pages of live patients in stream order until it answers
    // false or the patients run out.
    using Stream = std::function<void(const std::function<bool(const PatientMemberPage& page)>& onPage)>;
    // Throws when the database the export started on is no longer the one open.
    using RequireCurrent = std::function<void()>;

    struct Built {
        CsvExportEncoding::Record record;
        QStringList columns;
        qint64 patients = 0;
    };

    // Reads the stream page by page (the currency checked before and after each page) and
    // builds the file. A page bringing a key that no earlier page carried starts the read
    // again with the wider header, so that no field of a later patient is dropped. No
    // patients: patients 0 and an empty record.
    static Built build(const Stream& stream, const RequireCurrent& requireCurrent, CooperativePacer& pacer);

    // One cell and one row as they are written.
    static QString cellText(const JsonValue& value);
    static QString row(const QList<JsonValue>& cells);
    // A patient's record as build() writes it, appended to out: the text row() gives for the
    // cells appendPatientCsvPage makes of the patient, without the list of cells.
    static void appendRecord(QString& out, const JsonObject& patient, const QStringList& columns);

private:
    // Where each column's value sits among a patient's members (-1: the patient has none), kept
    // from one patient to the next while their keys stay the same.
    struct ColumnPositions {
        std::vector<QString> keys;
        bool held = false;  // keys holds a patient's keys
        std::vector<qsizetype> at;
        const PatientMemberPage::Keys* seen = nullptr;  // within one page only
        // Keeps the keys (and forgets what was placed for the earlier ones); false when they are
        // the ones kept already.
        bool takeKeys(const PatientMemberPage::Keys& patientKeys);
        // Finds the columns among the keys kept.
        void place(const QHash<QString, qsizetype>& columnIndex, qsizetype columns);
    };
    static void appendValues(QString& out, const JsonValue* values, const std::vector<qsizetype>& positions);
    // cellText of the text, with the formula guard's apostrophe in front when guard is set.
    static void appendCellText(QString& out, QStringView text, bool guard);
};
