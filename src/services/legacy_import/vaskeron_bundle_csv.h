#pragma once

#include "services/legacy_import/vaskeron_bundle_source.h"
#include "utils/clinic_date_time.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The row counts a bundle's README.txt declares, by file name ("patients.csv" -> 12).
using VaskeronDeclaredRows = QMap<QString, qint64>;
// One data row of a bundle table: header name (trimmed) -> the row's cell as written.
using VaskeronNamedRow = QHash<QString, QString>;

// The one CSV reader of the earlier clinic system's export bundle: comma-separated, double-quoted
// values, one header row, no dialect detection. A table is read from a bundle root
// (VaskeronBundleSource: a folder or the entries of ZIP parts) by its name there, or from a file. Every table read is checked against the row count
// the bundle declared for it, so a table cut short on its way from the phone is refused wherever
// it is read. Also the decoding of single cells ("base64:" patient text, optionally zlib inside;
// timestamps as ISO text or epoch seconds or milliseconds; plain dates).
//
// Everything here is synchronous and holds no shared state: a reader owns its own copy of the
// declared rows, so it can be handed to a background worker as it is.
class VaskeronBundleCsv {
public:
    VaskeronBundleCsv() = default;
    explicit VaskeronBundleCsv(VaskeronDeclaredRows declaredRows) : _declaredRows(std::move(declaredRows)) {}

    const VaskeronDeclaredRows& declaredRows() const { return _declaredRows; }

    // The file's bytes as UTF-8 (malformed sequences replaced), without a leading byte-order mark.
    // StateError "vaskeron_bundle_file_unreadable" when the file cannot be opened or read, FormatError
    // when it is larger than kMaxTableBytes.
    static QString decode(const QString& file);
    // Rows of cells. FormatError "a quoted value is never closed, so the rest of the file was read as a
    // single field" on an unclosed quote.
    static QList<QStringList> parseCsv(const QString& text);
    // decode + parseCsv; a FormatError of either comes back as FormatError "<file name>: <message>".
    static QList<QStringList> parseNamed(const QString& file);
    // The last path component, split at "/" or "\".
    static QString nameOf(const QString& file);

    // The table's data rows as named rows, blank rows skipped; a missing file or one with fewer than
    // two rows reads as no rows. FormatError "<name> is incomplete — ..." when the declared count for
    // the file's name differs from the rows read.
    QList<VaskeronNamedRow> readCsv(const QString& file) const;
    QList<VaskeronNamedRow> readCsv(const VaskeronBundleSource& bundle, const QString& name) const;

    // The same rows, handed to `visit` one at a time as the file is read in chunks (the memory
    // is one record's, whatever the table's size), with their ordinal among the data rows (0 for
    // the first). The parse and the declared count are those of readCsv; a failure comes after
    // the rows before it were visited, so a caller that writes reads the table once with
    // countDataRows (or a visitor that writes nothing) first. Answers the number of rows.
    qint64 forEachRow(const QString& file, const std::function<void(const VaskeronNamedRow& row, qint64 index)>& visit) const;
    qint64 forEachRow(const VaskeronBundleSource& bundle, const QString& name,
                      const std::function<void(const VaskeronNamedRow& row, qint64 index)>& visit) const;

    // Every record of the file (header included) as cells, streamed as forEachRow streams them;
    // `visit` answers false to stop. decode's and parseCsv's failures, as FormatError
    // "<file name>: <message>".
    static void forEachRecord(const QString& file, const std::function<bool(const QStringList& cells)>& visit);
    static void forEachRecord(const VaskeronBundleSource& bundle, const QString& name,
                              const std::function<bool(const QStringList& cells)>& visit);
    // countRows(parseNamed(file)) without holding the table; the header row's cells (trimmed)
    // through `header` when given.
    static qint64 countDataRows(const QString& file, QStringList* header = nullptr);
    static qint64 countDataRows(const VaskeronBundleSource& bundle, const QString& name, QStringList* header = nullptr);

    // Rows after the header that hold at least one cell with more than white space (0 for fewer
    // than two rows).
    static qint64 countRows(const QList<QStringList>& rows);

    // A patient text cell: "base64:" cells decoded (zlib inflated when the bytes carry a zlib
    // header), any other cell unchanged; a cell that does not decode comes back as written.
    static QString plainText(const QString& cell);
    // A timestamp as UTC ISO 8601 text ending in "Z", or none. RangeError for an epoch number
    // beyond the representable dates (the caller fails that row; its message is a sentence for the report).
    static std::optional<QString> isoOrNull(const QString& cell);
    // An ISO 8601 date or date-time (local time without a zone, UTC with one), or none.
    static std::optional<ClinicDateTime> parseDate(const QString& cell);

    // The sentence of a table read short of its declaration (also used by the bundle check).
    static QString incompleteSentence(const QString& name, qint64 declared, qint64 read, bool ending);

    // A bundle table larger than this is refused.
    static constexpr qint64 kMaxTableBytes = 512LL * 1024 * 1024;
    // An inflated "base64:" cell beyond this is taken as written.
    static constexpr qint64 kMaxInflatedCellBytes = 16LL * 1024 * 1024;

private:
    VaskeronDeclaredRows _declaredRows;
};
