/*
 * Classifies cell texts by shape, scanning each once or twice without regular expressions. The
 * tests check form and not meaning, so they can overlap: a plain run of seven digits is both a
 * number and a phone. looksLikeValue() combines them, and normalizedLabel() reduces a heading to a
 * comparable key.
 */
#include "services/csv_import/csv_value_shapes.h"

#include "runtime/text_utils.h"

bool CsvValueShapes::isAllAsciiDigits(QStringView text) noexcept
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (!isAsciiDigit(c.unicode()))
            return false;
    }
    return true;
}

bool CsvValueShapes::looksLikeNumber(QStringView text) noexcept
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    const qsizetype intStart = i;
    while (i < n && isAsciiDigit(text[i].unicode()))
        ++i;
    if (i == intStart)
        return false;
    if (i == n)
        return true;
    // Allows one separator with digits on both sides: "12,5" passes, while "5.", ".5" and
    // "1,234.5" do not.
    if (text[i] != u'.' && text[i] != u',')
        return false;
    ++i;
    const qsizetype fracStart = i;
    while (i < n && isAsciiDigit(text[i].unicode()))
        ++i;
    return i > fracStart && i == n;
}

namespace {
bool isDateSeparator(QChar c)
{
    return c == u'-' || c == u'/' || c == u'.';
}

bool isLineTerminator(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029;
}

// Reads between min and max ASCII digits at i.
bool digits(QStringView text, qsizetype& i, int min, int max)
{
    // Advances the caller's index even on failure, so the index is of use only after a true
    // result.
    const qsizetype start = i;
    while (i < text.size() && i - start < max && CsvValueShapes::isAsciiDigit(text[i].unicode()))
        ++i;
    // More digits than allowed leave the next unit a digit, which the caller rejects.
    return i - start >= min;
}
}  // namespace

// Ranges are not checked and separators may differ, so "99/99/9999" and "1-2/2024" pass. In
// "12345/1/1" the first group stops after four digits and the 5 fails the separator test.
bool CsvValueShapes::looksLikeDate(QStringView text) noexcept
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (!digits(text, i, 1, 4) || i >= n || !isDateSeparator(text[i]))
        return false;
    ++i;
    if (!digits(text, i, 1, 2) || i >= n || !isDateSeparator(text[i]))
        return false;
    ++i;
    if (!digits(text, i, 1, 4))
        return false;
    if (i == n)
        return true;
    if (!TextUtils::isTrimmable(text[i].unicode()))
        return false;
    for (++i; i < n; ++i) {
        if (isLineTerminator(text[i].unicode()))
            return false;
    }
    return true;
}

bool CsvValueShapes::looksLikeEmail(QStringView text) noexcept
{
    qsizetype at = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (TextUtils::isTrimmable(c))
            return false;
        if (c == u'@') {
            if (at >= 0)
                return false;
            at = i;
        }
    }
    // Rejects both a missing "@" (-1) and one with nothing before it (0).
    if (at <= 0)
        return false;
    // The domain needs a "." with at least one unit before and after it.
    for (qsizetype i = at + 2; i + 1 < text.size(); ++i) {
        if (text[i] == u'.')
            return true;
    }
    return false;
}

bool CsvValueShapes::looksLikePhone(QStringView text) noexcept
{
    // Text made up of separators leaves the count at 0 and fails. "+1 (555) 010-0199" counts 11
    // and passes.
    int count = 0;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (TextUtils::isTrimmable(c) || c == u'(' || c == u')' || c == u'+' || c == u'.' || c == u'-')
            continue;
        if (!isAsciiDigit(c))
            return false;
        if (++count > 15)
            return false;
    }
    return count >= 7;
}

bool CsvValueShapes::looksLikeValue(QStringView text) noexcept
{
    if (text.isEmpty())
        return false;
    return looksLikeNumber(text) || looksLikeDate(text) || looksLikeEmail(text) || looksLikePhone(text);
}

QString CsvValueShapes::normalizedLabel(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar ch : text) {
        // Lowered before the filter so that capitals survive it; accented letters are dropped, and
        // a heading without ASCII letters or digits becomes empty.
        const QChar lower = ch.toLower();
        const char16_t c = lower.unicode();
        if ((c >= u'a' && c <= u'z') || isAsciiDigit(c))
            out.append(lower);
    }
    return out;
}
