#pragma once

#include "runtime/halvyra_error.h"

// A failure reported by SQLite: the message is SQLite's own text ("file is not a database",
// "UNIQUE constraint failed: t.a"), with the primary and extended result codes beside it.
class SqlError : public HalvyraError {
public:
    SqlError(int code, int extendedCode, QString message)
        : HalvyraError(std::move(message)), _code(code), _extendedCode(extendedCode) {}
    const char* typeName() const noexcept override { return "SqlError"; }
    int sqliteCode() const noexcept { return _code; }
    int extendedCode() const noexcept { return _extendedCode; }

private:
    int _code;
    int _extendedCode;
};
