#pragma once

#include "runtime/instant.h"

#include <QString>
#include <functional>
#include <optional>

class Database;

// One rebuilt projection, as recorded in clinical_resource_projection_state.
struct ClinicalResourceProjectionState {
    QString projectionId;
    int version = 0;
    Instant completedAt;
    QString sourceRoot;
};

// Records projection states: validates the state, then runs the work and the state row's
// insert-or-replace in one transaction (a savepoint inside the caller's), so the projection
// and its state row commit together or not at all.
class ClinicalResourceProjectionStateStore {
public:
    explicit ClinicalResourceProjectionStateStore(Database& db) : _db(db) {}

    // ArgumentError "projectionId"/"sourceRoot" ("Must be non-empty and trimmed.") or
    // "state" ("Invalid clinical resource projection state."); the work's own failures.
    void rebuild(const ClinicalResourceProjectionState& state, const std::function<void(Database& tx)>& work);
    // The same inside the caller's transaction tx: the work, then the state row.
    static void rebuildInTransaction(Database& tx, const ClinicalResourceProjectionState& state,
                                     const std::function<void(Database& tx)>& work);

    // The recorded state of a projection, or nothing. ArgumentError "projectionId" /
    // "sourceRoot" ("Must be non-empty and trimmed."); FormatError "Projection version must be
    // positive.", "Projection timestamp is not canonical UTC." or, for a column of another
    // type, "clinical_resource_projection_state_invalid".
    std::optional<ClinicalResourceProjectionState> read(const QString& projectionId);

private:
    Database& _db;
};
