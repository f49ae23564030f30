#pragma once

#include <QString>

enum class CsvEncodingKind {
    utf8,
    utf16LittleEndian,
    utf16BigEndian,
    windows1252,
};

class CsvEncodingKindNames {
public:
    // The value's name ("utf16LittleEndian"), shown in the encoding confirmation and
    // recorded with the session.
    static QString name(CsvEncodingKind kind);
    // The encoding as staff know it ("UTF-8", "UTF-16 LE", "UTF-16 BE", "Windows-1252"), on the
    // screen.
    static QString label(CsvEncodingKind kind);
};
