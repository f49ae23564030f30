/*
 * Rebuilds the date text from its digits on each edit, then finds the cursor again by counting
 * digits, so slashes typed or deleted by the user have no effect.
 */
#include "utils/date_slash_formatter.h"

#include <algorithm>

namespace {
bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }
}  // namespace

DateSlashFormatter::EditingValue DateSlashFormatter::formatEditUpdate(const EditingValue&, const EditingValue& newValue)
{
    QString digits;
    for (QChar c : newValue.text) {
        if (isAsciiDigit(c) && digits.size() < 8)
            digits += c;
    }
    QString formatted;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        formatted += digits[i];
        // A slash waits for the next digit: "12" stays as it is and "123" becomes "12/3". Deleting
        // the 3 therefore removes the slash too.
        if ((i == 1 || i == 3) && i + 1 < digits.size())
            formatted += u'/';
    }

    const int cursor = std::clamp(newValue.cursor, 0, int(newValue.text.size()));
    int digitsBefore = 0;
    for (int i = 0; i < cursor; ++i) {
        if (isAsciiDigit(newValue.text[i]))
            ++digitsBefore;
    }
    int position = 0;
    int passed = 0;
    while (position < formatted.size() && passed < digitsBefore) {
        if (isAsciiDigit(formatted[position]))
            ++passed;
        ++position;
    }
    return EditingValue{formatted, position};
}
