#pragma once

#include "services/registry/supabase_auth_session.h"

class SupabaseAuthClient;

// The user of the auth client's current session, when that user is not anonymous
// and has exactly one linked identity, of provider "google", whose id is non-empty
// and has no white space at either end; otherwise RegistryGoogleSessionRequired
// (also when the stored session cannot be read).
SupabaseAuthUser requireGoogleRegistrySession(SupabaseAuthClient& auth);
// The same check of one session's user.
bool isGoogleRegistryUser(const SupabaseAuthUser& user);
