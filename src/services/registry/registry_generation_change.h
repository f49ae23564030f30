#pragma once

#include "services/registry/registry_session.h"

#include <cstdint>

// The registry's view of this device moved on: its authorization revision, key
// epoch, Google binding generation, status or administrator flag changed between
// two sessions of the same identity. `generation` counts these changes since the
// lifecycle was built; `session` is the new session.
struct RegistryGenerationChange {
    std::int64_t generation = 0;
    RegistrySession session;
};
