#pragma once

#include "services/clinic_users/clinic_user.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/registry/registry_session.h"

#include <cstdint>

// What an adoption step was started under, captured by the adoption command: the command's
// generation, the signed-in staff user (and which sign-in it was), the roster revision, the
// sensitive-cache generation, the read binding, the transport lease and the registry session.
// Any difference later makes the step stop.
struct MediaRecoveryContext {
    std::uint64_t commandGeneration = 0;
    ClinicUser actor;
    std::uint64_t signInSerial = 0;
    std::int64_t rosterRevision = 0;
    std::uint64_t sensitiveCacheGeneration = 0;
    LocalDbReadBinding binding;
    std::uint64_t leaseToken = 0;
    RegistrySession session;
};
