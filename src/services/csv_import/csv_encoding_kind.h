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
};
