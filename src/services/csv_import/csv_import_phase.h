#pragma once

#include <QString>
#include <optional>

// The stages of one import. The names are also the stored states of a staging
// session, so they never change.
enum class CsvImportPhase {
    selecting,
    analyzing,
    awaitingMapping,
    staging,
    preview,
    readyToCommit,
    finalizing,
    complete,
    cancelled,
    failed,
};

class CsvImportPhaseNames {
public:
    static QString name(CsvImportPhase phase);
    // A stored state that is not one of the names gives nothing (the session cannot be read).
    static std::optional<CsvImportPhase> fromName(const QString& name);
};
