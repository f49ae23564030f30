#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <memory>

class CsvImportRepository;

// Writes the rows an import did not take (ambiguous and rejected) to a CSV file a spreadsheet
// opens safely: UTF-8 with a byte-order mark, CR LF, every cell through the export's formula
// guard. The file is written beside the destination as "<path>.part" and moved into place, so
// the destination never holds a partial file.
class CsvRejectedRowsExporter {
public:
    explicit CsvRejectedRowsExporter(std::shared_ptr<CsvImportRepository> repository);

    void write(const QString& sessionId, const QString& destinationPath);
    static QString encodeRows(const QList<QList<JsonValue>>& rows);

private:
    void writeAll(const QString& sessionId, const QString& path);
    std::shared_ptr<CsvImportRepository> _repository;
};
