# Google Drive's build settings: the origin of the Drive v3 API (Google's own by default; a
# build made by scripts/run points it at the local stand-in) and the desktop OAuth client
# (id and secret) that lets a signed-in device refresh its Drive token without a browser.
# They reach one source file only (google_drive_settings.cpp) through a generated header.
set(HALVYRA_GOOGLE_DRIVE_ORIGIN "https://www.googleapis.com" CACHE STRING "Origin of the Google Drive v3 API (https)")
set(HALVYRA_GOOGLE_DESKTOP_CLIENT_ID "" CACHE STRING "Google OAuth desktop client id (empty: no silent Drive refresh)")
set(HALVYRA_GOOGLE_DESKTOP_CLIENT_SECRET "" CACHE STRING "Google OAuth desktop client secret")
configure_file(${CMAKE_SOURCE_DIR}/cmake/drive_build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/drive/drive_build_settings.h @ONLY)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/services/drive/google_drive_settings.cpp
  PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated/drive)
