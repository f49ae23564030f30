/*
 * Reads the bundle's tables into rows and decodes single cells. One character-by-character grammar
 * serves both the in-memory path (decode, then parseCsv) and the streamed path, where
 * forEachRecord feeds it decoded chunks and countDataRows, forEachRow and readCsv build on that.
 * Overloads that take a file path turn it into a folder source plus a name and call their bundle
 * counterpart. The declared row count is compared in forEachRow after the last record, so readCsv
 * inherits that check, while forEachRecord and countDataRows do not make it. The cell decoders at
 * the end are independent of the readers.
 */
#include "services/legacy_import/vaskeron_bundle_csv.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/range_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "utils/clinic_date_utils.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <functional>

#include <zlib.h>

namespace {

// Holds no file name: parseNamed and forEachRecord put it in front when they rethrow.
const QString kUnclosedQuote =
    QStringLiteral("a quoted value is never closed, so the rest of the file was read as a single field");

// The latest instant the earlier system could represent (its dates end 100,000,000 days after the epoch).
constexpr qint64 kMaxEpochMillis = 8'640'000'000'000'000LL;

bool isBlank(const QString& cell) { return TextUtils::trim(cell).isEmpty(); }

// A record of only commas and white space counts as blank. countRows, countDataRows and forEachRow
// share this test so that their counts agree for the same table.
bool rowHasContent(const QStringList& row)
{
    for (const QString& cell : row)
        if (!isBlank(cell))
            return true;
    return false;
}

// A zlib stream (RFC 1950) inflated whole, or none when it is broken, cut short or larger than the bound.
std::optional<QByteArray> inflateZlib(const QByteArray& input, qint64 bound)
{
    // Zeroed so that the allocator fields are null, which makes zlib use its own allocator. The 15
    // below asks for a zlib-wrapped stream with a window of up to 32 KB.
    z_stream stream{};
    if (inflateInit2(&stream, 15) != Z_OK)
        return std::nullopt;
    // zlib declares the input pointer as non-const but does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    stream.avail_in = uInt(input.size());
    QByteArray out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        // A damaged stream, a preset dictionary request or a call that can make no progress all
        // leave here with rc other than Z_STREAM_END, which the test after the loop turns into
        // none.
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const qint64 produced = qint64(sizeof buffer - stream.avail_out);
        // Tested before the append, so the output held stays within the bound however far the
        // stream would expand. The code put in rc only has to differ from Z_STREAM_END.
        if (out.size() + produced > bound) {
            rc = Z_MEM_ERROR;
            break;
        }
        out.append(buffer, produced);
        if (rc == Z_OK && stream.avail_in == 0 && produced == 0) {
            rc = Z_BUF_ERROR;  // the stream ends before its end
            break;
        }
    }
    // The breaks above all lead here, so zlib's internal state is released on failure as well as
    // on success.
    inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> base64Bytes(QStringView text)
{
    if (auto bytes = ByteCodecs::base64Decode(text))
        return bytes;
    // The earlier system's decoder also took the URL-safe alphabet and text without its padding.
    QString standard = text.toString();
    standard.replace(u'-', u'+').replace(u'_', u'/');
    // For example "-_8" becomes "+/8" and then "+/8=", which the second decode gets as ordinary
    // padded base64.
    while (standard.size() % 4 != 0)
        standard.append(u'=');
    return ByteCodecs::base64Decode(standard);
}

// The bundle tables' CSV grammar, one character at a time (so that a table can be read in
// chunks): comma-separated cells, a cell that begins with a quote runs to its closing quote with
// "" for a quote inside, CR dropped everywhere, LF ending the record. A quote inside quotes waits
// for the next character to tell an escaped quote from the closing one.
class RecordGrammar {
public:
    explicit RecordGrammar(std::function<bool(const QStringList& cells)> visit) : _visit(std::move(visit)) {}

    // False once `visit` has asked to stop.
    bool take(QChar c)
    {
        if (_quotePending) {
            _quotePending = false;
            if (c == u'"') {
                _cell.append(u'"');
                return true;
            }
            // The character after a closing quote still needs its normal handling, so control
            // falls through: in "a",b the comma first ends the quoted state here and then ends the
            // cell below.
            _inQuotes = false;
        }
        // Inside quotes, commas, CR and LF are all content, so a quoted value can span several
        // lines of the file.
        if (_inQuotes) {
            if (c == u'"')
                _quotePending = true;
            else
                _cell.append(c);
            return true;
        }
        // A quote opens a quoted value only while the cell is still empty; in 5"x it is an
        // ordinary character.
        if (c == u'"' && _cell.isEmpty()) {
            _inQuotes = true;
        } else if (c == u',') {
            _row.append(_cell);
            _cell.clear();
        } else if (c == u'\r') {
            // dropped, also between two values
        } else if (c == u'\n') {
            return endRecord();
        } else {
            _cell.append(c);
        }
        return true;
    }
    // The end of the text: a quote still pending closes its cell; FormatError kUnclosedQuote for
    // a quoted cell left open; the last record when it has anything.
    void finish()
    {
        if (_quotePending) {
            _quotePending = false;
            _inQuotes = false;
        }
        if (_inQuotes)
            throw FormatError(kUnclosedQuote);
        // Text that ends in LF leaves both empty and yields no extra record, while a last line
        // without LF is delivered here. The visitor's answer no longer matters, as nothing
        // follows.
        if (!_cell.isEmpty() || !_row.isEmpty())
            (void)endRecord();
    }

private:
    // A blank line arrives as one empty cell. The row is cleared and reused after the visit, so a
    // visitor must copy what it wants to keep.
    bool endRecord()
    {
        _row.append(_cell);
        _cell.clear();
        const bool more = _visit(_row);
        _row.clear();
        return more;
    }

    std::function<bool(const QStringList&)> _visit;
    QStringList _row;
    QString _cell;
    // Both flags live between calls of take, so a quoted value or an escaped quote may be split
    // across two chunks.
    bool _inQuotes = false;
    bool _quotePending = false;
};

}  // namespace

QString VaskeronBundleCsv::nameOf(const QString& file)
{
    const qsizetype cut = std::max(file.lastIndexOf(u'/'), file.lastIndexOf(u'\\'));
    return cut < 0 ? file : file.mid(cut + 1);
}

QString VaskeronBundleCsv::decode(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("vaskeron_bundle_file_unreadable"));
    // Refused before readAll, so an oversized file is not loaded into memory first.
    if (f.size() > kMaxTableBytes)
        throw FormatError(QStringLiteral("the file is larger than a bundle table can be (%1 bytes)").arg(kMaxTableBytes));
    const QByteArray bytes = f.readAll();
    // readAll hands back whatever it got before a failure, so only the error state tells a short
    // read from a whole file.
    if (f.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("vaskeron_bundle_file_unreadable"));
    QString text = QString::fromUtf8(bytes);  // malformed sequences become U+FFFD
    // Left in place, the mark would become part of the first header and lookups by that column
    // name would miss.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

QList<QStringList> VaskeronBundleCsv::parseCsv(const QString& text)
{
    QList<QStringList> rows;
    RecordGrammar grammar([&rows](const QStringList& cells) {
        rows.append(cells);
        return true;
    });
    for (const QChar c : text)
        (void)grammar.take(c);
    grammar.finish();
    return rows;
}

QList<QStringList> VaskeronBundleCsv::parseNamed(const QString& file)
{
    try {
        return parseCsv(decode(file));
    } catch (const FormatError& e) {
        // Only format failures gain the file name; a StateError from decode passes through
        // unchanged.
        throw FormatError(nameOf(file) + QStringLiteral(": ") + e.message());
    }
}

qint64 VaskeronBundleCsv::countRows(const QList<QStringList>& rows)
{
    if (rows.size() < 2)
        return 0;
    qint64 count = 0;
    for (qsizetype i = 1; i < rows.size(); ++i)
        if (rowHasContent(rows[i]))
            ++count;
    return count;
}

QString VaskeronBundleCsv::incompleteSentence(const QString& name, qint64 declared, qint64 read, bool ending)
{
    QString s = name + QStringLiteral(" is incomplete — the bundle says it holds ") + QString::number(declared)
              + QStringLiteral(" rows and only ") + QString::number(read)
              + QStringLiteral(" could be read. That part did not transfer in full. Send it again and re-run.");
    if (ending)
        s += QStringLiteral(" Nothing has been imported.");
    return s;
}

namespace {
// A file path as a one-file bundle root and the file's name in it.
std::pair<VaskeronBundleSource, QString> asBundle(const QString& file)
{
    // The path data/bills.csv becomes the absolute folder of data and the name bills.csv.
    const QFileInfo info(file);
    return {VaskeronBundleSource::folder(info.absolutePath()), info.fileName()};
}
}  // namespace

void VaskeronBundleCsv::forEachRecord(const QString& file, const std::function<bool(const QStringList& cells)>& visit)
{
    const auto [bundle, name] = asBundle(file);
    forEachRecord(bundle, name, visit);
}

void VaskeronBundleCsv::forEachRecord(const VaskeronBundleSource& bundle, const QString& name,
                                      const std::function<bool(const QStringList& cells)>& visit)
{
    const std::optional<qint64> size = bundle.fileSize(name);
    if (!size)
        throw StateError(QStringLiteral("vaskeron_bundle_file_unreadable"));
    if (*size > kMaxTableBytes)
        throw FormatError(nameOf(name) + QStringLiteral(": ")
                          + QStringLiteral("the file is larger than a bundle table can be (%1 bytes)").arg(kMaxTableBytes));
    // One decoder for all chunks: it keeps the bytes of an unfinished character, so a letter split
    // across two chunks still decodes whole.
    QStringDecoder utf8(QStringDecoder::Utf8);
    RecordGrammar grammar(visit);
    bool first = true;
    bool stopped = false;
    bundle.read(name, [&](QByteArrayView bytes) {
        const QString text = utf8.decode(bytes);  // malformed sequences become U+FFFD
        qsizetype at = 0;
        if (first) {
            first = false;
            if (text.startsWith(QChar(0xFEFF)))
                at = 1;
        }
        for (; at < text.size() && !stopped; ++at)
            stopped = !grammar.take(text[at]);
        return !stopped;
    });
    // A stop falls on the end of a record, so finish has nothing to deliver. The rest of the table
    // stays unparsed, and an unclosed quote further down goes unreported.
    if (stopped)
        return;
    try {
        grammar.finish();
    } catch (const FormatError& e) {
        throw FormatError(nameOf(name) + QStringLiteral(": ") + e.message());
    }
}

qint64 VaskeronBundleCsv::countDataRows(const QString& file, QStringList* header)
{
    const auto [bundle, name] = asBundle(file);
    return countDataRows(bundle, name, header);
}

qint64 VaskeronBundleCsv::countDataRows(const VaskeronBundleSource& bundle, const QString& name, QStringList* header)
{
    qint64 records = 0;
    qint64 count = 0;
    forEachRecord(bundle, name, [&](const QStringList& cells) {
        if (records++ == 0) {
            // Appended rather than assigned, so the caller's list should be empty on entry.
            if (header)
                for (const QString& h : cells)
                    header->append(TextUtils::trim(h));
        } else if (rowHasContent(cells)) {
            ++count;
        }
        return true;
    });
    return records < 2 ? 0 : count;
}

qint64 VaskeronBundleCsv::forEachRow(const QString& file,
                                     const std::function<void(const VaskeronNamedRow& row, qint64 index)>& visit) const
{
    const auto [bundle, name] = asBundle(file);
    return forEachRow(bundle, name, visit);
}

qint64 VaskeronBundleCsv::forEachRow(const VaskeronBundleSource& bundle, const QString& name,
                                     const std::function<void(const VaskeronNamedRow& row, qint64 index)>& visit) const
{
    // An absent table returns before the declared count is looked at, so a declaration alone does
    // not make this throw.
    if (!bundle.isFile(name))
        return 0;
    QStringList header;
    bool haveHeader = false;
    bool haveData = false;
    qint64 count = 0;
    forEachRecord(bundle, name, [&](const QStringList& cells) {
        if (!haveHeader) {
            haveHeader = true;
            header.reserve(cells.size());
            for (const QString& h : cells)
                header.append(TextUtils::trim(h));
            return true;
        }
        // Set before the blank test: a header followed only by blank lines still reaches the count
        // check, where 0 rows against a declared 12 is refused.
        haveData = true;
        if (!rowHasContent(cells))
            return true;
        VaskeronNamedRow map;
        // A short row leaves its last columns out of the map instead of giving them empty cells,
        // and cells beyond the header are dropped.
        const qsizetype width = std::min(header.size(), cells.size());
        for (qsizetype c = 0; c < width; ++c)
            map.insert(header[c], cells[c]);  // a repeated header: the later column wins
        // Blank rows use up no index, so the index can lag behind the line position in the file.
        visit(map, count++);
        return true;
    });
    // A file of no more than a header reads as no rows, as readCsv always took it.
    if (!haveData)
        return 0;
    const QString table = nameOf(name);
    // Looked up by bare file name; a table without a declaration passes unchecked.
    if (const auto it = _declaredRows.constFind(table); it != _declaredRows.constEnd() && *it != count)
        throw FormatError(incompleteSentence(table, *it, count, false));
    return count;
}

QList<VaskeronNamedRow> VaskeronBundleCsv::readCsv(const QString& file) const
{
    const auto [bundle, name] = asBundle(file);
    return readCsv(bundle, name);
}

QList<VaskeronNamedRow> VaskeronBundleCsv::readCsv(const VaskeronBundleSource& bundle, const QString& name) const
{
    QList<VaskeronNamedRow> named;
    // A count mismatch throws out of here and the list is lost with it, so the caller gets the
    // whole table or no rows.
    forEachRow(bundle, name, [&named](const VaskeronNamedRow& row, qint64) { named.append(row); });
    return named;
}

QString VaskeronBundleCsv::plainText(const QString& cell)
{
    static const QString prefix = QStringLiteral("base64:");
    if (!cell.startsWith(prefix))
        return cell;
    const auto bytes = base64Bytes(QStringView(cell).mid(prefix.size()));
    if (!bytes)
        return cell;
    if (bytes->isEmpty())
        return QString();
    const auto b0 = static_cast<unsigned char>(bytes->at(0));
    const auto b1 = bytes->size() > 1 ? static_cast<unsigned char>(bytes->at(1)) : 0;
    // The zlib header rule: the low half of the first byte is 8 for deflate, and the first two
    // bytes read as one number divide by 31. For 0x78 0x9C that is 30876, or 31 times 996.
    if (bytes->size() >= 3 && (b0 & 0x0F) == 8 && (b0 * 256 + b1) % 31 == 0) {
        const auto inflated = inflateZlib(*bytes, kMaxInflatedCellBytes);
        if (!inflated)
            return cell;
        const QString text = QString::fromUtf8(*inflated);
        if (!text.isEmpty())
            return text;
    }
    return QString::fromUtf8(*bytes);
}

std::optional<QString> VaskeronBundleCsv::isoOrNull(const QString& cell)
{
    const QString text = TextUtils::trim(cell);
    if (text.isEmpty())
        return std::nullopt;
    // Tried first, so a run of digits is taken as an epoch number only when it does not parse as
    // ISO text.
    if (const auto iso = ClinicDateUtils::parseIso8601(text))
        return iso->toUtc().toIsoString();
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    // Signs and decimal points were turned away above; a number too long for 64 bits clears ok and
    // gives none, as does zero.
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value <= 0)
        return std::nullopt;
    // The size of the number picks the unit: 1700000000 is taken as seconds and 1700000000000 as
    // milliseconds, and both give the same instant.
    const bool millis = value >= 100'000'000'000LL;
    if ((millis && value > kMaxEpochMillis) || (!millis && value > kMaxEpochMillis / 1000))
        throw RangeError(QStringLiteral("timestamp"),
                         QStringLiteral("a timestamp in this row lies beyond the dates that can be stored"));
    // Seconds are below 100,000,000,000 here, so the product fits easily in 64 bits.
    const Instant at = millis ? Instant::fromMillis(value) : Instant::fromMillis(value * 1000);
    return ClinicDateTime::fromInstant(at, true).toIsoString();
}

// Unlike isoOrNull, this takes no epoch numbers and does not convert the result to UTC.
std::optional<ClinicDateTime> VaskeronBundleCsv::parseDate(const QString& cell)
{
    const QString text = TextUtils::trim(cell);
    if (text.isEmpty())
        return std::nullopt;
    return ClinicDateUtils::parseIso8601(text);
}
