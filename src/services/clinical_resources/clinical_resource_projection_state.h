#pragma once

#include "runtime/instant.h"

#include <QString>
#include <functional>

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

private:
    Database& _db;
};
