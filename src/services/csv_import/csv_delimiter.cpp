/*
 * Translates a delimiter into its character, its name and its screen label, which is the name with
 * a capital first letter.
 */
#include "services/csv_import/csv_delimiter.h"

#include "runtime/enum_names.h"

namespace {
constexpr EnumNames<CsvDelimiter, 4> kNames({u"comma", u"semicolon", u"tab", u"pipe"});
}

char16_t CsvDelimiters::character(CsvDelimiter delimiter)
{
    switch (delimiter) {
    case CsvDelimiter::comma:
        return u',';
    case CsvDelimiter::semicolon:
        return u';';
    case CsvDelimiter::tab:
        return u'\t';
    case CsvDelimiter::pipe:
        // Pipe leaves the switch for the return below it, so the function ends in a return on
        // every path.
        break;
    }
    return u'|';
}

QString CsvDelimiters::name(CsvDelimiter delimiter) { return kNames.name(delimiter); }

QString CsvDelimiters::label(CsvDelimiter delimiter)
{
    QString text = name(delimiter);
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}
