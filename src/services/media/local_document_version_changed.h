#pragma once

#include "runtime/state_error.h"

// A document save refused because its caller's version precondition no longer held: another
// save of the same record committed first. Carries "local_document_version_changed"; callers
// that treat the other save as theirs catch this type. Logs name it as a StateError.
class LocalDocumentVersionChanged : public StateError {
public:
    LocalDocumentVersionChanged() : StateError(QStringLiteral("local_document_version_changed")) {}
};
