#pragma once

#include "runtime/state_error.h"

// The patient record or clinic a document upload was started for is no longer the current one:
// the run stops and reports what it saved. Carries "document_upload_context_changed" (logs name it
// as a StateError).
class DocumentUploadContextChanged : public StateError {
public:
    DocumentUploadContextChanged() : StateError(QStringLiteral("document_upload_context_changed")) {}
};
