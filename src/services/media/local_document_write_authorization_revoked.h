#pragma once

#include "runtime/state_error.h"

// A document save refused because the caller's write guard no longer allows it (the store room's
// write rights were withdrawn): nothing was written. Carries
// "local_document_write_authorization_revoked"; a caller that answers with its own refusal catches
// this type.
class LocalDocumentWriteAuthorizationRevoked : public StateError {
public:
    LocalDocumentWriteAuthorizationRevoked() : StateError(QStringLiteral("local_document_write_authorization_revoked")) {}
};
