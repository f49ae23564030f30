/*
 * Guesses, for each column of a CSV, which patient field it should be imported into. propose
 * scores a column against each field definition from two sources: how near the normalized header
 * is to the field's aliases, and what share of the sampled values has the shape the field expects.
 * A second pass counts how many columns prefer the same field, which is why proposals are built
 * only after the last column has been scored. Headers such as firstname skip scoring and are left
 * for combining into the patient name.
 */
#include "services/csv_import/patient_csv_mapper.h"

#include "runtime/text_utils.h"
#include "services/csv_import/csv_column_profile.h"
#include "services/csv_import/csv_import_limits.h"
#include "services/csv_import/csv_value_shapes.h"
#include "services/csv_import/patient_csv_schema.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <vector>

namespace {

constexpr int kMaxIdentifierLength = 40;
constexpr int kMaxShortText = 80;

struct DestinationScore {
    PatientCsvField field;
    double score;
};

struct ColumnEvaluation {
    int index = 0;
    QString header;
    QString normalizedHeader;
    CsvColumnProfile profile;
    std::vector<DestinationScore> scores;  // best first
    bool namePart = false;

    const DestinationScore* top() const { return scores.empty() ? nullptr : &scores.front(); }
};

bool hasWhiteSpace(const QString& t)
{
    return std::any_of(t.cbegin(), t.cend(), [](QChar c) { return TextUtils::isTrimmable(c.unicode()); });
}

bool hasAsciiDigit(const QString& t)
{
    return std::any_of(t.cbegin(), t.cend(), [](QChar c) { return CsvValueShapes::isAsciiDigit(c.unicode()); });
}

// A digit is required so that plain words do not pass, and the first character must be a letter or
// digit: OP-1042/7 passes, Asha and -12 do not.
bool looksLikeIdentifier(const QString& t)
{
    if (t.isEmpty() || t.size() > kMaxIdentifierLength || hasWhiteSpace(t) || !hasAsciiDigit(t))
        return false;
    const auto alnum = [](char16_t c) { return CsvValueShapes::isAsciiLetter(c) || CsvValueShapes::isAsciiDigit(c); };
    if (!alnum(t[0].unicode()))
        return false;
    return std::all_of(t.cbegin() + 1, t.cend(), [&](QChar ch) {
        const char16_t c = ch.unicode();
        return alnum(c) || c == u'_' || c == u'.' || c == u'/' || c == u'-';
    });
}

// Spaces and punctuation count in the length but not among the letters: Asha Rao has 7 letters in
// 8 characters, 0.875, and passes; Dr. A. Rao has 6 in 10 and falls short of 0.65.
bool looksLikePersonName(const QString& t)
{
    if (t.size() < 2 || t.size() > 100 || hasAsciiDigit(t))
        return false;
    int words = 0;
    bool inWord = false;
    qsizetype letters = 0;
    for (const QChar ch : t) {
        const char16_t c = ch.unicode();
        if (TextUtils::isTrimmable(c)) {
            inWord = false;
            continue;
        }
        if (!inWord) {
            ++words;
            inWord = true;
        }
        if (CsvValueShapes::isLetterLike(c))
            ++letters;
    }
    return words >= 1 && words <= 6 && double(letters) / double(t.size()) >= 0.65;
}

bool looksLikeAge(const QString& t)
{
    if (!CsvValueShapes::isAllAsciiDigits(t))
        return false;
    // Leading zeros are skipped but the last digit stays, so 007 reads as 7 and 0 as 0. Capping
    // the rest at three digits before toInt rules out overflow.
    qsizetype i = 0;
    while (i + 1 < t.size() && t[i] == u'0')
        ++i;
    if (t.size() - i > 3)
        return false;
    return QStringView(t).sliced(i).toInt() <= 130;
}

bool looksLikeGender(const QString& t)
{
    static const QSet<QString> words = {
        QStringLiteral("m"),     QStringLiteral("male"),      QStringLiteral("man"),
        QStringLiteral("f"),     QStringLiteral("female"),    QStringLiteral("woman"),
        QStringLiteral("other"), QStringLiteral("nonbinary"), QStringLiteral("transgender"),
        QStringLiteral("unknown"), QStringLiteral("prefernottosay"),
    };
    return words.contains(CsvValueShapes::normalizedLabel(t));
}

bool looksLikePostalCode(const QString& t)
{
    QString compact;
    for (const QChar c : t) {
        if (!TextUtils::isTrimmable(c.unicode()) && c != u'-')
            compact.append(c);
    }
    const qsizetype n = compact.size();
    // Digits alone need a length of 4 to 6; up to 10 characters pass only as a mix of letters and
    // digits. 560 001 becomes 560001 and passes, SW1A 1AA passes as a mix, and 1234567 does not.
    if (CsvValueShapes::isAllAsciiDigits(compact) && n >= 4 && n <= 6)
        return true;
    if (n < 4 || n > 10)
        return false;
    bool letter = false;
    bool digit = false;
    for (const QChar ch : compact) {
        const char16_t c = ch.unicode();
        if (CsvValueShapes::isAsciiLetter(c))
            letter = true;
        else if (CsvValueShapes::isAsciiDigit(c))
            digit = true;
        else
            return false;
    }
    return letter && digit;
}

CsvColumnProfile profileColumn(int column, const QList<QStringList>& rows)
{
    CsvColumnProfile profile;
    // One slot for each of the ten kinds marked below, indexed by the enum value; a further kind
    // needs a larger array.
    std::array<int, 10> hits = {};
    int values = 0;
    const int limit = std::min<int>(int(rows.size()), CsvImportLimits::sampleRowsForProposals);
    for (int r = 0; r < limit; ++r) {
        const QStringList& row = rows[r];
        if (column >= row.size())
            continue;
        const QString t = TextUtils::trim(row[column]);
        if (t.isEmpty())
            continue;
        // Only filled cells count, so blanks and short rows do not lower a share. The kinds are
        // tested independently: 45 counts as identifier, age and short text at once, so the shares
        // need not add up to 1.
        ++values;
        const auto mark = [&](PatientValueKind kind, bool hit) {
            if (hit)
                ++hits[static_cast<std::size_t>(kind)];
        };
        mark(PatientValueKind::identifier, looksLikeIdentifier(t));
        mark(PatientValueKind::personName, looksLikePersonName(t));
        mark(PatientValueKind::phone, CsvValueShapes::looksLikePhone(t));
        mark(PatientValueKind::email, CsvValueShapes::looksLikeEmail(t));
        mark(PatientValueKind::date, CsvValueShapes::looksLikeDate(t));
        mark(PatientValueKind::age, looksLikeAge(t));
        mark(PatientValueKind::gender, looksLikeGender(t));
        mark(PatientValueKind::postalCode, looksLikePostalCode(t));
        mark(PatientValueKind::shortText, t.size() <= kMaxShortText);
        mark(PatientValueKind::freeText, t.size() > kMaxShortText || t.contains(u'\n'));
    }
    if (values > 0) {
        for (std::size_t k = 0; k < hits.size(); ++k)
            profile.shares[k] = double(hits[k]) / values;
    }
    return profile;
}

// Levenshtein distance over UTF-16 code units, two rows of storage.
int editDistance(const QString& a, const QString& b)
{
    std::vector<int> prev(std::size_t(b.size()) + 1);
    std::vector<int> cur(std::size_t(b.size()) + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        prev[std::size_t(j)] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        cur[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[std::size_t(j)] = std::min({prev[std::size_t(j)] + 1, cur[std::size_t(j - 1)] + 1,
                                            prev[std::size_t(j - 1)] + cost});
        }
        // After the swap prev holds the row just finished, which is why the result is read from
        // prev.
        std::swap(prev, cur);
    }
    return prev[std::size_t(b.size())];
}

double stringSimilarity(const QString& a, const QString& b)
{
    if (a == b)
        return 1.0;
    if (a.isEmpty() || b.isEmpty())
        return 0.0;
    return 1.0 - double(editDistance(a, b)) / double(std::max(a.size(), b.size()));
}

QString normalizedKey(const PatientFieldDefinition& d)
{
    return CsvValueShapes::normalizedLabel(d.key);
}

bool isKnownAlias(const QString& h, const PatientFieldDefinition& d)
{
    return !h.isEmpty() && (h == normalizedKey(d) || d.aliases.contains(h));
}

double headerCompatibility(const QString& h, const PatientFieldDefinition& d)
{
    if (h.isEmpty())
        return 0.0;
    if (isKnownAlias(h, d))
        return 0.96;
    double result = 0.0;
    for (const QString& a : d.aliases) {
        // Containment needs four characters on both sides; otherwise an alias as short as age
        // would match inside language.
        if (h.size() >= 4 && a.size() >= 4 && (h.contains(a) || a.contains(h)))
            result = std::max(result, 0.82);
        const double similarity = stringSimilarity(h, a);
        // One edit in nine characters gives 0.89 and the upper step; one in six, as from mobil to
        // mobile, gives 0.83 and the lower.
        if (similarity >= 0.88)
            result = std::max(result, 0.82);
        else if (similarity >= 0.75)
            result = std::max(result, 0.7);
    }
    return result;
}

double combinedScore(double c, double v)
{
    // The header leads and the values adjust. With c = 0.96 the score runs from 0.96 to 1.0, with
    // 0.82 from 0.697 to 0.847, with 0.7 from 0.595 to 0.745. Without header support it peaks at
    // 0.72, so about 97 percent of the values must fit before the 0.7 threshold in propose is
    // reached.
    double s;
    if (c >= 0.95)
        s = c + 0.04 * v;
    else if (c >= 0.7)
        s = 0.85 * c + 0.15 * v;
    else if (c >= 0.35)
        s = 0.7 * c + 0.3 * v;
    else
        s = 0.72 * v;
    return std::clamp(s, 0.0, 1.0);
}

bool isNamePart(const QString& h)
{
    static const QSet<QString> parts = {
        QStringLiteral("firstname"), QStringLiteral("forename"),   QStringLiteral("givenname"),
        QStringLiteral("middlename"), QStringLiteral("middle"),    QStringLiteral("lastname"),
        QStringLiteral("surname"),   QStringLiteral("familyname"),
    };
    return parts.contains(h);
}

}  // namespace

QList<CsvMappingProposal> PatientCsvMapper::propose(const QStringList& headers,
                                                    const QList<QStringList>& sampleRows) const
{
    std::vector<ColumnEvaluation> columns;
    columns.reserve(std::size_t(headers.size()));
    for (int i = 0; i < headers.size(); ++i) {
        ColumnEvaluation e;
        e.index = i;
        e.header = headers[i];
        e.normalizedHeader = CsvValueShapes::normalizedLabel(TextUtils::trim(headers[i]));
        e.profile = profileColumn(i, sampleRows);
        e.namePart = isNamePart(e.normalizedHeader);
        if (!e.namePart) {
            for (const PatientFieldDefinition& d : PatientCsvSchema::definitions()) {
                e.scores.push_back({d.field, combinedScore(headerCompatibility(e.normalizedHeader, d),
                                                           e.profile.share(d.valueKind))});
            }
            // Stable, so fields with equal scores keep the schema's order and the same input gives
            // the same proposal.
            std::stable_sort(e.scores.begin(), e.scores.end(),
                             [](const DestinationScore& a, const DestinationScore& b) { return a.score > b.score; });
        }
        columns.push_back(std::move(e));
    }

    QHash<int, int> choosers;  // best field -> columns choosing it with at least 0.7
    for (const ColumnEvaluation& e : columns) {
        // A column votes for one field only, its best, and with the same 0.7 threshold that later
        // sets the destination.
        if (!e.namePart && e.top() && e.top()->score >= 0.7)
            ++choosers[static_cast<int>(e.top()->field)];
    }

    QList<CsvMappingProposal> proposals;
    for (const ColumnEvaluation& e : columns) {
        CsvMappingProposal p;
        p.sourceIndex = e.index;
        p.header = e.header;
        // No destination is set, so the column is not taken as the whole patient name without a
        // choice by the user.
        if (e.namePart) {
            p.confidence = 0.9;
            p.requiresConfirmation = true;
            p.explanation = QStringLiteral("The header is a name component and can be combined into the patient name.");
            p.alternatives = {PatientCsvField::patientName};
            proposals.append(p);
            continue;
        }
        const double s1 = e.scores.empty() ? 0.0 : e.scores[0].score;
        const double s2 = e.scores.size() > 1 ? e.scores[1].score : 0.0;
        // Two candidates count as close when both reach 0.7 and lie less than 0.08 apart. A known
        // alias scores at least 0.96 and a weaker header match at most 0.847, so an alias is close
        // only to another alias.
        const bool close = s2 >= 0.7 && s1 - s2 < 0.08;
        if (s1 >= 0.7)
            p.destination = e.scores[0].field;
        // The count includes this column, so 2 means that at least one other column prefers the
        // same field.
        const bool contested = p.destination && choosers.value(static_cast<int>(*p.destination)) >= 2;
        // Only a known alias can reach 0.92, so a field suggested by similar spelling or by the
        // values needs confirmation even with no rival.
        p.requiresConfirmation = !(p.destination && s1 >= 0.92 && !close && !contested);
        p.confidence = std::clamp(s1, 0.0, 1.0);
        if (!p.destination) {
            p.explanation = QStringLiteral("The header and value profile are uncertain; choose a destination before import.");
        } else {
            p.explanation = isKnownAlias(e.normalizedHeader, PatientCsvSchema::definitionFor(*p.destination))
                                ? QStringLiteral("The normalized header is a known alias")
                                : QStringLiteral("The header and non-identifying value profile suggest this field");
            p.explanation += (close || contested) ? QStringLiteral("; another column or destination is similarly plausible.")
                                                  : QStringLiteral(".");
        }
        // Runners-up from 0.55 on, three at most. The bar is lower than for a destination, so a
        // near miss can still be offered.
        for (std::size_t k = 1; k < e.scores.size() && p.alternatives.size() < 3; ++k) {
            if (e.scores[k].score >= 0.55)
                p.alternatives.append(e.scores[k].field);
        }
        proposals.append(p);
    }
    return proposals;
}
