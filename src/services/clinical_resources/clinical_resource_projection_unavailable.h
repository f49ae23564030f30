#pragma once

#include "runtime/state_error.h"

// A clinical resource projection could not be rebuilt with what this database holds: no
// rebuilder or dispatcher for it, a missing source or state table, a tenant or schema it does not
// serve, a page or cursor out of bounds. The message is the code, one of
// "clinical_resource_projection_rebuilder_unavailable", "_source_unavailable", "_state_unavailable",
// "_state_schema_invalid", "_tenant_unavailable", "_schema_unsupported", "_schema_unavailable",
// "_page_bounds_invalid" or "_cursor_stalled". A restore that meets one is blocked by it.
class ClinicalResourceProjectionUnavailable : public StateError {
public:
    explicit ClinicalResourceProjectionUnavailable(const char* code) : StateError(QString::fromLatin1(code)) {}
};
