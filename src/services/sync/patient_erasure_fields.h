#pragma once

#include "storage/sql_value.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <utility>

class Database;

// The one table of what an erasure overwrites in the six patient-bound record tables, and with
// what: "" for texts, 0 for numbers, null for hashes. The local erasure, the inbound apply of a
// peer's erasure and a restore under an erasure barrier all scrub with these values, so that an
// erased patient's rows look alike on every device. Identifiers, the patient key, deletion and
// update times and the columns not listed keep their values here (callers decide the rest).
class PatientErasureFields {
public:
    PatientErasureFields() = delete;

    // Column name and scrub value, in the table's order (texts, then numbers, then hashes).
    using ScrubValues = QList<std::pair<QString, SqlValue>>;

    // patients, appointments, bills, local_documents, star_ratings, message_logs.
    static const QStringList& tables();
    // The column an erasure matches against the patient's identifier aliases; empty for another table.
    static QString patientKeyColumn(const QString& table);
    // Empty for a table outside the six.
    static ScrubValues scrubValuesFor(const QString& table);
    // The same, limited to the columns the table has in the open database (an older database
    // that lacks a later column is scrubbed without failing). ArgumentError "table" ("Unknown
    // erasure table.") for a table outside the six.
    static ScrubValues scrubValuesForExistingColumns(Database& transaction, const QString& table);
};
