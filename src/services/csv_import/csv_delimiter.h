#pragma once

#include <QChar>
#include <QString>
#include <array>

// The separators the import recognises; the order is also the tie-break order.
enum class CsvDelimiter {
    comma,
    semicolon,
    tab,
    pipe,
};

class CsvDelimiters {
public:
    static constexpr std::array<CsvDelimiter, 4> all = {CsvDelimiter::comma, CsvDelimiter::semicolon,
                                                        CsvDelimiter::tab, CsvDelimiter::pipe};
    static char16_t character(CsvDelimiter delimiter);
    // The value's name ("semicolon"), as the confirmation line shows it.
    static QString name(CsvDelimiter delimiter);
    // The separator as staff know it ("Comma", "Semicolon", "Tab", "Pipe"), on the screen.
    static QString label(CsvDelimiter delimiter);
};
