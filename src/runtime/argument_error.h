#pragma once

#include "runtime/halvyra_error.h"

// A failure caused by an argument a caller passed: names the argument and, where
// useful, the offending value (never patient data in logs: log typeName() only).
class ArgumentError : public HalvyraError {
public:
    ArgumentError(QString name, QString message, QString invalidValue = QString())
        : HalvyraError(std::move(message)), _name(std::move(name)), _invalidValue(std::move(invalidValue)) {}
    const char* typeName() const noexcept override { return "ArgumentError"; }
    const QString& name() const noexcept { return _name; }
    const QString& invalidValue() const noexcept { return _invalidValue; }

private:
    QString _name;
    QString _invalidValue;
};
