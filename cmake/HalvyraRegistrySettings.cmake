# The hosted registry's build settings. All empty by default: the registry is then
# off and the clinic runs local-first. They reach one source file only
# (supabase_config.cpp) through a generated header, so changing them rebuilds
# nothing else.
set(HALVYRA_SUPABASE_URL "" CACHE STRING "Origin of the hosted registry (https)")
set(HALVYRA_SUPABASE_ANON_KEY "" CACHE STRING "Anonymous public key of the hosted registry")
set(HALVYRA_SUPABASE_PINNED_ANON_KEY "${HALVYRA_SUPABASE_ANON_KEY}" CACHE STRING
  "The anonymous key this build accepts (defaults to HALVYRA_SUPABASE_ANON_KEY)")
set(HALVYRA_GOOGLE_CLIENT_ID "" CACHE STRING "Google OAuth client id of the desktop program")
# For a build against the local stand-in (tools/registry_standin, scripts/run): a PEM
# file of authorities trusted besides the system's, and the origin of Google's OAuth
# endpoints. Empty: the system's authorities only, Google's own endpoints.
set(HALVYRA_REGISTRY_EXTRA_CA_FILE "" CACHE FILEPATH
  "PEM authorities the registry and Google clients trust in addition to the system's")
set(HALVYRA_GOOGLE_OAUTH_ORIGIN "" CACHE STRING "Origin of Google's OAuth endpoints (https; empty: Google's own)")
configure_file(${CMAKE_SOURCE_DIR}/cmake/supabase_build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/registry/supabase_build_settings.h @ONLY)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/services/registry/supabase_config.cpp
  PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated/registry)
