#pragma once

#include "runtime/state_error.h"

// A visit note that is signed is never edited again (an addendum is added instead): the state
// error a save of one throws, its text the sentence staff are shown.
class SignedNoteLocked : public StateError {
public:
    SignedNoteLocked() : StateError(QStringLiteral("A signed clinical note cannot be edited. Add an addendum instead.")) {}
};
