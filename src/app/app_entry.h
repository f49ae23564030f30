#pragma once

// The one C entry of the application library. The program loads the library,
// creates its main window and calls the entry with the command line and that
// window; the entry builds the application inside it and returns 0, or a
// non-zero code when the application cannot start.
#if defined(_WIN32)
#define HALVYRA_APP_EXPORT __declspec(dllexport)
#else
#define HALVYRA_APP_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
typedef int (*HalvyraAppEntryFn)(int argc, char** argv, void* mainWindow);
HALVYRA_APP_EXPORT int halvyra_app_entry(int argc, char** argv, void* mainWindow);
}

#define HALVYRA_APP_ENTRY_SYMBOL "halvyra_app_entry"
