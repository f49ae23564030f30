#pragma once

#include "runtime/halvyra_error.h"

#include <QStringList>

// The lifecycle coverage check failed: a catalogue, a registry or a coverage check found
// the issues listed (sorted by code unit for a coverage check, exactly one for a failed
// construction). Its message is "Clinical lifecycle coverage failed: " and the issues joined
// with ", ".
class ClinicalLifecycleCoverageException : public HalvyraError {
public:
    explicit ClinicalLifecycleCoverageException(QStringList issues)
        : HalvyraError(QStringLiteral("Clinical lifecycle coverage failed: ") + issues.join(QStringLiteral(", "))),
          _issues(std::move(issues))
    {
    }
    const char* typeName() const noexcept override { return "ClinicalLifecycleCoverageException"; }
    const QStringList& issues() const noexcept { return _issues; }

private:
    QStringList _issues;
};
