#pragma once

#include "runtime/state_error.h"

// A statement was asked of a database handle that is closed (a restore or a re-open replaced
// it); carries "database_closed". A reader holding an older handle opens the current one again.
class DatabaseClosed : public StateError {
public:
    DatabaseClosed() : StateError(QStringLiteral("database_closed")) {}
};
