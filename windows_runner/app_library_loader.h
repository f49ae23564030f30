#pragma once

#include "app/app_entry.h"

#include <QLibrary>
#include <QString>

// Loads the application library ("app") from the program's folder and resolves
// its entry.
class AppLibraryLoader {
public:
    explicit AppLibraryLoader(const QString& programDir);
    bool load();
    HalvyraAppEntryFn entry() const { return _entry; }
    QString errorString() const { return _library.errorString(); }

private:
    QLibrary _library;
    HalvyraAppEntryFn _entry = nullptr;
};
