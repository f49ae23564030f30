#pragma once

#include "runtime/halvyra_error.h"

#include <QString>

// The decoder's only failure type: a code (the HalvyraError message) and a sentence
// for the user.
class CsvDecodeException : public HalvyraError {
public:
    CsvDecodeException(QString code, QString userMessage);
    // "invalid_source_length", "source_too_large", "source_unreadable",
    // "binary_source", "truncated_bom" or "invalid_encoding" with its own sentence.
    static CsvDecodeException forCode(const QString& code);

    const QString& userMessage() const noexcept { return _userMessage; }
    // "CsvDecodeException(<code>): <message>"
    QString toString() const;
    const char* typeName() const noexcept override { return "CsvDecodeException"; }

private:
    QString _userMessage;
};
