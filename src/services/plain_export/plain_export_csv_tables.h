#pragma once

#include "storage/sql_value.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;
class PlainZipArchiveSink;

// The six core tables of a plain export as CSV files a spreadsheet opens directly: the
// catalogue (entry names, columns, the patient-scope and cursor columns, the README sentence),
// the snapshot-and-paging read, the spreadsheet guard and the byte encoding (byte order mark,
// "," between fields, CR LF between records, no line break at the end).
class PlainExportCsvTables {
public:
    static constexpr int kPageRows = 128;
    static constexpr qint64 kMaxFileBytes = 268'435'456;

    struct Table {
        QString name;
        QStringList columns;
        QString patientColumn;
        QString cursorColumn;
        QString readmeSentence;
        QString entryName() const { return name + QStringLiteral(".csv"); }
    };
    // Catalogue order: patients, appointments, bills, local_documents, star_ratings, message_logs.
    static const QList<Table>& catalogue();

    // Writes one table's entry and records its row count (under the entry name) and, for a table
    // the database does not have, its name among the missing tables. With `patientValues` only
    // the rows of those identifiers (message_logs also those sent about the patient's
    // appointments). PlainExportDataException for a table that exists but cannot be read.
    // `presentPath`, when given, is how a media path (the file_path column) is written: the form
    // the files take in the archive (StoragePathManager::folderFormOf).
    static void writeCsvToSink(PlainZipArchiveSink& sink, Database& db, const Table& table, QSet<QString>& missingTables,
                               QMap<QString, qint64>& rowCounts,
                               const std::optional<QStringList>& patientValues = std::nullopt,
                               const std::function<QString(const QString&)>& presentPath = {});

    static SqlValue spreadsheetSafe(const SqlValue& value, const QString& column);
    // Negative, zero or positive as `next` compares with `previous`: numbers as numbers, anything
    // else as its text by code units.
    static int compareExportCursor(const SqlValue& previous, const SqlValue& next);
    // One record's bytes (no line break).
    static QByteArray encodeRecord(const QList<SqlValue>& values);
};
