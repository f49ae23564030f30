#include "services/csv_import/csv_delimiter.h"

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
        break;
    }
    return u'|';
}

QString CsvDelimiters::name(CsvDelimiter delimiter)
{
    switch (delimiter) {
    case CsvDelimiter::comma:
        return QStringLiteral("comma");
    case CsvDelimiter::semicolon:
        return QStringLiteral("semicolon");
    case CsvDelimiter::tab:
        return QStringLiteral("tab");
    case CsvDelimiter::pipe:
        break;
    }
    return QStringLiteral("pipe");
}
