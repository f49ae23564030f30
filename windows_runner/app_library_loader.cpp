/*
 * Loads the library by its base name, leaving the platform's suffix to QLibrary; the entry stays
 * null until load() succeeds.
 */
#include "app_library_loader.h"

#include <QDir>

AppLibraryLoader::AppLibraryLoader(const QString& programDir)
    : _library(QDir(programDir).filePath(QStringLiteral("app")))
{
}

bool AppLibraryLoader::load()
{
    if (!_library.load())
        return false;
    _entry = reinterpret_cast<HalvyraAppEntryFn>(_library.resolve(HALVYRA_APP_ENTRY_SYMBOL));
    return _entry != nullptr;
}
