#pragma once

#include "runtime/halvyra_error.h"

#include <QString>

// The import coordinator's refusal or failure: a snake_case code (the HalvyraError
// message) and one user sentence.
class CsvImportCoordinatorException : public HalvyraError {
public:
    CsvImportCoordinatorException(QString code, QString userMessage);
    // The exception with the code's own sentence; an unknown code gets a generic one.
    static CsvImportCoordinatorException forCode(const QString& code);
    // The sentence a code carries, or nothing for a code the coordinator does not raise.
    static QString messageFor(const QString& code);

    const QString& userMessage() const noexcept { return _userMessage; }
    // "CsvImportCoordinatorException(<code>): <message>"
    QString toString() const;
    const char* typeName() const noexcept override { return "CsvImportCoordinatorException"; }

private:
    QString _userMessage;
};
