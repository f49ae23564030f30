/*
 * Cuts the sample into raw logical records once, then lets each later step work on those records.
 * A "sep=" line is looked for first and taken out, the remaining records are split with each
 * delimiter and scored, and the chosen delimiter and column count then decide which records can be
 * the header. Column names and confirmation flags follow from that header. The steps pass pointers
 * into the one record list, so it has to stay alive and unchanged until the analysis returns.
 */
#include "services/csv_import/csv_dialect_analyzer.h"

#include "runtime/text_utils.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/csv_value_shapes.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace {

// The scan limit counts blank records as well, while the scoring and header limits count only
// records with text.
constexpr int kScannedRecords = 64;
constexpr int kScoredRecords = 32;
constexpr int kHeaderCandidates = 25;
constexpr int kEvidenceRows = 3;
constexpr int kMaxLabelLength = 80;

// The index is the position among all scanned records, blank ones included, so it can go into a
// CsvDialect as it stands.
struct SampleRecord {
    int index = 0;
    QString text;  // raw, quotes kept; line breaks inside quotes are one line feed
};

// A split is unbalanced when the text ends inside quotes, as happens when the sample stops in the
// middle of a quoted cell.
struct RecordSplit {
    QStringList cells;
    bool balanced = true;
};

// A delimiter that split too few records keeps score 0 and measured false; its modalWidth must
// then not be used as the column count.
struct DelimiterScore {
    CsvDelimiter delimiter = CsvDelimiter::comma;
    double score = 0;
    int modalWidth = 1;
    double consistency = 0;
    bool measured = false;
    int multiCellRecords = 0;
    bool tooWide = false;  // every multi-cell split was wider than the column limit
};

bool isBlank(const QString& text)
{
    for (const QChar c : text) {
        if (!TextUtils::isTrimmable(c.unicode()))
            return false;
    }
    return true;
}

// Splits at line breaks outside quotes and keeps the quotes, because the delimiter is not known
// yet and splitRecord has to read them again. The result is never empty: an empty sample gives one
// empty record.
std::vector<SampleRecord> scanLogicalRecords(const QString& sample)
{
    std::vector<SampleRecord> records;
    QString current;
    bool inQuotes = false;
    const qsizetype n = sample.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = sample[i];
        if (c == u'"') {
            // A doubled quote inside quotes is an escaped quote, not the end of the cell, so both
            // characters are copied and the state stays as it is.
            if (inQuotes && i + 1 < n && sample[i + 1] == u'"') {
                current.append(QLatin1String("\"\""));
                ++i;
                continue;
            }
            inQuotes = !inQuotes;
            current.append(c);
            continue;
        }
        if (c == u'\r' || c == u'\n') {
            // CR LF is taken as one break; otherwise the LF would add a blank record and shift
            // every later index.
            if (c == u'\r' && i + 1 < n && sample[i + 1] == u'\n')
                ++i;
            if (inQuotes) {
                current.append(u'\n');
                continue;
            }
            records.push_back({int(records.size()), current});
            current.clear();
            if (int(records.size()) == kScannedRecords)
                return records;
            continue;
        }
        current.append(c);
    }
    // Text after the last line break is a record too, whereas a sample that ends with a line break
    // gets no extra empty one.
    if (!current.isEmpty() || records.empty())
        records.push_back({int(records.size()), current});
    return records;
}

// Only the first record with text can be the directive. "sep=;" gives that record's index and
// semicolon; "sep=x" or any other text gives nothing. The prefix is matched without regard to
// case, and whatever follows the fifth character is ignored.
std::optional<std::pair<int, CsvDelimiter>> findSepDirective(const std::vector<SampleRecord>& records)
{
    for (const SampleRecord& record : records) {
        if (isBlank(record.text))
            continue;
        qsizetype start = 0;
        // Only leading white space is skipped, so that the tab in a "sep=" line naming a tab is
        // still there to be read.
        while (start < record.text.size() && TextUtils::isTrimmable(record.text[start].unicode()))
            ++start;
        const QStringView text = QStringView(record.text).sliced(start);
        if (text.size() <= 4 || text.first(4).toString().toLower() != QLatin1String("sep="))
            return std::nullopt;
        for (const CsvDelimiter d : CsvDelimiters::all) {
            if (text[4] == QChar(CsvDelimiters::character(d)))
                return std::make_pair(record.index, d);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Removes the quotes and turns a doubled one into a single one: with a comma, a,"b,""c""" gives
// the cells a and b,"c". Quotes switch the state anywhere in a cell, not just at its start. There
// is always at least one cell, even for empty text.
RecordSplit splitRecord(const QString& text, CsvDelimiter delimiter)
{
    RecordSplit split;
    const char16_t sep = CsvDelimiters::character(delimiter);
    QString cell;
    bool inQuotes = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'"') {
            if (inQuotes && i + 1 < n && text[i + 1] == u'"') {
                cell.append(u'"');
                ++i;
            } else {
                inQuotes = !inQuotes;
            }
            continue;
        }
        if (!inQuotes && c.unicode() == sep) {
            split.cells.append(cell);
            cell.clear();
            continue;
        }
        cell.append(c);
    }
    split.cells.append(cell);
    split.balanced = !inQuotes;
    return split;
}

DelimiterScore scoreDelimiter(const std::vector<const SampleRecord*>& records, CsvDelimiter delimiter)
{
    DelimiterScore result;
    result.delimiter = delimiter;
    std::vector<RecordSplit> multi;
    int sampled = 0;
    for (const SampleRecord* record : records) {
        if (sampled == kScoredRecords)
            break;
        if (isBlank(record->text))
            continue;
        ++sampled;
        RecordSplit split = splitRecord(record->text, delimiter);
        if (split.cells.size() > 1)
            multi.push_back(std::move(split));
    }
    const int m = int(multi.size());
    result.multiCellRecords = m;
    // One split record among several is more likely a stray character in a text than a layout, so
    // it counts as no evidence. A sample with a single record is still measured.
    if (m == 0 || (m == 1 && sampled > 1))
        return result;
    std::map<int, int> widthCounts;
    for (const RecordSplit& split : multi) {
        // Widths above the limit cannot become the modal width, but those records still add to the
        // deviation below and lower the score.
        if (split.cells.size() <= CsvImportLimits::maxColumns)
            ++widthCounts[int(split.cells.size())];
    }
    // The negative score ranks this delimiter below one that found no columns at all, which stays
    // at 0.
    if (widthCounts.empty()) {
        result.score = -1000;
        result.modalWidth = CsvImportLimits::maxColumns;
        result.tooWide = true;
        return result;
    }
    int modal = 0;
    int modalCount = 0;
    for (const auto& [width, count] : widthCounts) {
        if (count >= modalCount) {  // ascending widths: on equal counts the larger width wins
            modal = width;
            modalCount = count;
        }
    }
    double deviation = 0;
    int balanced = 0;
    for (const RecordSplit& split : multi) {
        deviation += std::abs(double(split.cells.size()) - modal);
        if (split.balanced)
            ++balanced;
    }
    result.modalWidth = modal;
    result.consistency = double(modalCount) / m;
    result.measured = true;
    const double balancedShare = double(balanced) / m;
    const double coverage = double(m) / sampled;
    // Example: four records of widths 3, 3, 3 and 2, all balanced, give modal width 3, consistency
    // 0.75 and total deviation 1, so the score is 6 + 9 + 2 + 2 - 0.75 = 18.25.
    result.score = 2.0 * modal + 12.0 * result.consistency + 2.0 * balancedShare + 2.0 * coverage - 3.0 * deviation / m;
    return result;
}

// Column count for a delimiter that could not be measured: the widest split of any record, kept
// between 1 and the column limit.
int widestRecordColumnCount(const std::vector<const SampleRecord*>& records, CsvDelimiter delimiter)
{
    qsizetype widest = 1;
    for (const SampleRecord* record : records)
        widest = std::max(widest, splitRecord(record->text, delimiter).cells.size());
    return int(std::min<qsizetype>(widest, CsvImportLimits::maxColumns));
}

// Entries are compared with the result of normalizedLabel, so a new name must be written in that
// normalized form.
const QSet<QString>& knownHeaderNames()
{
    static const QSet<QString> names = {
        QStringLiteral("name"),          QStringLiteral("patient"),       QStringLiteral("patientname"),
        QStringLiteral("fullname"),      QStringLiteral("firstname"),     QStringLiteral("lastname"),
        QStringLiteral("phone"),         QStringLiteral("mobile"),        QStringLiteral("mobilenumber"),
        QStringLiteral("contact"),       QStringLiteral("contactnumber"), QStringLiteral("dob"),
        QStringLiteral("dateofbirth"),   QStringLiteral("birthdate"),     QStringLiteral("age"),
        QStringLiteral("gender"),        QStringLiteral("sex"),           QStringLiteral("email"),
        QStringLiteral("address"),       QStringLiteral("city"),          QStringLiteral("state"),
        QStringLiteral("pincode"),       QStringLiteral("postalcode"),    QStringLiteral("patientid"),
        QStringLiteral("patientnumber"), QStringLiteral("nationalid"),    QStringLiteral("notes"),
        QStringLiteral("diagnosis"),
    };
    return names;
}

bool hasLetterLike(const QString& text)
{
    for (const QChar c : text) {
        if (CsvValueShapes::isLetterLike(c.unicode()))
            return true;
    }
    return false;
}

// Rates how much a record looks like labels standing above values. Three labels, two of them known
// names, above a row where one cell of three looks like a value give 4 + 4 + 1 = 9. The cell list
// must not be empty, because its size is the divisor; splitRecord ensures that.
double headerScore(const QStringList& cells, const std::vector<const RecordSplit*>& evidence)
{
    const double n = double(cells.size());
    int labels = 0;
    int known = 0;
    int values = 0;
    int blanks = 0;
    for (const QString& raw : cells) {
        const QString t = TextUtils::trim(raw);
        if (t.isEmpty()) {
            // The value test comes before the label test, so a cell that looks like a value counts
            // against the header even if it contains letters.
            ++blanks;
        } else if (CsvValueShapes::looksLikeValue(t)) {
            ++values;
        } else if (t.size() <= kMaxLabelLength && !t.contains(u'\n') && hasLetterLike(t)) {
            ++labels;
            if (knownHeaderNames().contains(CsvValueShapes::normalizedLabel(t)))
                ++known;
        }
    }
    double evidenceShare = 0;
    for (const RecordSplit* row : evidence) {
        int rowValues = 0;
        for (const QString& cell : row->cells) {
            if (CsvValueShapes::looksLikeValue(TextUtils::trim(cell)))
                ++rowValues;
        }
        // The best single row counts, not the average, so one sparsely filled row does not hide
        // the evidence of another.
        evidenceShare = std::max(evidenceShare, rowValues / n);
    }
    return 4.0 * labels / n + 2.0 * known + 3.0 * evidenceShare - 5.0 * values / n - blanks / n;
}

// The record pointer refers to the caller's record list and does not own it.
struct HeaderSelection {
    const SampleRecord* record = nullptr;
    QStringList cells;
    double score = 0;
};

std::optional<HeaderSelection> findHeader(const std::vector<const SampleRecord*>& records, CsvDelimiter delimiter,
                                          int columnCount)
{
    std::vector<const SampleRecord*> candidates;
    std::vector<RecordSplit> splits;
    for (const SampleRecord* record : records) {
        if (int(candidates.size()) == kHeaderCandidates)
            break;
        if (isBlank(record->text))
            continue;
        candidates.push_back(record);
        splits.push_back(splitRecord(record->text, delimiter));
    }
    std::optional<HeaderSelection> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const RecordSplit& split = splits[i];
        // A header must have exactly the chosen column count, which rules out title lines of
        // another width above the table.
        if (!split.balanced || split.cells.size() != columnCount)
            continue;
        std::vector<const RecordSplit*> evidence;
        // Evidence comes from the next records of the same width, skipping others; the last
        // candidate has none and must reach the threshold on its own cells.
        for (std::size_t j = i + 1; j < candidates.size() && int(evidence.size()) < kEvidenceRows; ++j) {
            if (splits[j].cells.size() == columnCount)
                evidence.push_back(&splits[j]);
        }
        const double score = headerScore(split.cells, evidence);
        // Labels alone bring at most 4 points, so a header also needs a known name or enough
        // values in a row below it. On equal scores the earlier record stays.
        if (score >= 5.0 && (!best || score > best->score))
            best = HeaderSelection{candidates[i], split.cells, score};
    }
    return best;
}

// Column names: the header cell, or "Column <n>" without one. A name already shown
// (ignoring case) gets " (<n>)", n counting that name's occurrences; when that form
// is itself taken (a header "Phone (2)" beside two "Phone" columns), n goes on up
// until the name is free, so every display name is unique.
QList<CsvHeaderCandidate> buildHeaders(const std::optional<HeaderSelection>& header, int columnCount)
{
    QList<CsvHeaderCandidate> headers;
    QHash<QString, int> seen;
    QSet<QString> used;
    for (int i = 0; i < columnCount; ++i) {
        CsvHeaderCandidate candidate;
        candidate.index = i;
        if (header && i < header->cells.size())
            candidate.sourceName = TextUtils::trim(header->cells[i]);
        candidate.generated = candidate.sourceName.isEmpty();
        const QString base =
            candidate.generated ? QStringLiteral("Column ") + QString::number(i + 1) : candidate.sourceName;
        int& count = seen[base.toLower()];
        ++count;
        QString name = count == 1 ? base : base + QStringLiteral(" (") + QString::number(count) + u')';
        // Example: "Phone", "Phone (2)", "Phone" makes the third column try "Phone (2)", find it
        // taken and become "Phone (3)". A first occurrence can also collide: "Phone", "Phone",
        // "Phone (2)" ends with "Phone (2) (2)".
        while (used.contains(name.toLower())) {
            ++count;
            name = base + QStringLiteral(" (") + QString::number(count) + u')';
        }
        used.insert(name.toLower());
        candidate.displayName = name;
        headers.append(candidate);
    }
    return headers;
}

QString lineEndingLabel(const QString& sample)
{
    bool crlf = false;
    bool cr = false;
    bool lf = false;
    // Record ends only: a line break inside a quoted cell (a spreadsheet's multi-line address
    // holds a bare LF in a CR LF file) is part of the value.
    bool quoted = false;
    const qsizetype n = sample.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = sample[i];
        if (c == u'"') {
            // A doubled quote switches the state twice and so leaves it unchanged, which is why it
            // needs no case of its own here.
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == u'\r') {
            if (i + 1 < n && sample[i + 1] == u'\n') {
                crlf = true;
                ++i;
            } else {
                cr = true;
            }
        } else if (c == u'\n') {
            lf = true;
        }
    }
    const int kinds = int(crlf) + int(cr) + int(lf);
    if (kinds == 0)
        return QStringLiteral("None");
    if (kinds > 1)
        return QStringLiteral("Mixed");
    return crlf ? QStringLiteral("CRLF") : cr ? QStringLiteral("CR") : QStringLiteral("LF");
}

}  // namespace

CsvDialect CsvDialectAnalyzer::analyze(const QString& sample) const
{
    const std::vector<SampleRecord> records = scanLogicalRecords(sample);
    const std::optional<std::pair<int, CsvDelimiter>> directive = findSepDirective(records);
    std::vector<const SampleRecord*> remaining;
    for (const SampleRecord& record : records) {
        // The directive is left out of scoring and header search, since its delimiter character
        // would count as a split. The other records keep their original indexes.
        if (!directive || record.index != directive->first)
            remaining.push_back(&record);
    }

    std::vector<DelimiterScore> scores;
    for (const CsvDelimiter d : CsvDelimiters::all)
        scores.push_back(scoreDelimiter(remaining, d));
    // A sorted copy is used because scores must stay in enum order for the lookup by directive
    // below. The stable sort lets the earlier delimiter win a tie.
    std::vector<DelimiterScore> sorted = scores;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DelimiterScore& a, const DelimiterScore& b) { return a.score > b.score; });
    const DelimiterScore chosen =
        directive ? scores[static_cast<std::size_t>(directive->second)] : sorted.front();
    const DelimiterScore* runnerUp = nullptr;
    for (const DelimiterScore& s : sorted) {
        if (s.delimiter != chosen.delimiter) {
            runnerUp = &s;
            break;
        }
    }

    CsvDialect dialect;
    dialect.delimiter = chosen.delimiter;
    if (directive) {
        dialect.delimiterNeedsConfirmation = false;
    } else {
        // Without a directive the choice stands unconfirmed only if at least two records split, 60
        // percent of the split records share the modal width, and the lead over the next delimiter
        // is at least 1.5 points.
        const bool confident = chosen.measured && chosen.multiCellRecords > 1 && chosen.consistency >= 0.6
                               && (!runnerUp || chosen.score - runnerUp->score >= 1.5);
        dialect.delimiterNeedsConfirmation = !confident;
    }
    dialect.columnCount = chosen.measured ? chosen.modalWidth : widestRecordColumnCount(remaining, chosen.delimiter);
    dialect.exceedsColumnLimit =
        !chosen.measured && std::any_of(scores.cbegin(), scores.cend(), [](const DelimiterScore& s) { return s.tooWide; });

    const std::optional<HeaderSelection> header = findHeader(remaining, chosen.delimiter, dialect.columnCount);
    // With a header both indexes are the same: for a title, a blank record and then the header,
    // both are 2. The records above it are thereby left out, and the parser skips the header
    // itself.
    dialect.headerRecordIndex = header ? header->record->index : -1;
    // Without a header the data starts at the first record, except that a "sep="
    // directive line is never data: it would otherwise become a patient row.
    dialect.firstRecordIndex = header ? header->record->index : directive ? directive->first + 1 : 0;
    dialect.headers = buildHeaders(header, dialect.columnCount);
    // A blank header cell also asks for confirmation, because its column then carries a generated
    // name.
    dialect.headerNeedsConfirmation =
        !header || std::any_of(dialect.headers.cbegin(), dialect.headers.cend(),
                               [](const CsvHeaderCandidate& h) { return h.generated; });
    dialect.lineEnding = lineEndingLabel(sample);
    return dialect;
}
