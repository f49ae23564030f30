#pragma once

#include "runtime/json_value.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class CooperativePacer;

// What a clinic's CSV export contains: the rows of a page as records of guarded
// cells, and the saved bytes (UTF-8 with a byte order mark) with the two digests
// the export is bound to.
class CsvExportEncoding {
public:
    CsvExportEncoding() = delete;

    struct Record {
        QByteArray bytes;       // EF BB BF and the UTF-8 text
        QByteArray digest;      // SHA-256 of the UTF-8 text alone
        QByteArray fileDigest;  // SHA-256 of bytes
    };

    // Receives one record (a list of cells) of the CSV file.
    using Sink = std::function<void(const QList<JsonValue>&)>;

    // The cell as it must be written so that no spreadsheet runs it as a formula:
    // a text that starts (after leading white space) with "=", "+", "-" or "@", or
    // that starts with a tab or a carriage return, gets an apostrophe in front of
    // the whole text. Other values are returned unchanged.
    static JsonValue csvExportSafeCell(const JsonValue& value);
    static QString csvExportSafeText(const QString& text);
    // True when csvExportSafeText puts the apostrophe in front of the text.
    static bool needsFormulaGuard(QStringView text);

    // One page of rows, column by column in the order given: null and missing
    // values as the empty text, lists and maps as their JSON text, then guarded.
    // Yields to the event loop every time slice of the pacer.
    static void appendPatientCsvPage(const QList<JsonObject>& rows, const QStringList& columns, const Sink& sink,
                                     CooperativePacer& pacer);

    // The chunks joined, encoded and hashed (runs where it is called: callers on the
    // UI thread run it on the thread pool).
    static Record prepareCsvExport(const QStringList& chunks);
};
