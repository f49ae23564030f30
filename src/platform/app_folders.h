#pragma once

#include <QString>

// The application's folders on this machine, looked up through QStandardPaths:
//   applicationSupport  per-user data that stays from run to run (~/.local/share/Halvyra)
//   documents           the user's Documents folder (where older builds kept the clinic)
//   temporary           the system's temporary folder
//   configuration       per-user configuration, home of the preferences (~/.config/Halvyra)
// The folders are named, not created. A lookup that gives no path is a StateError
// "app_folder_unavailable".
//
// Tests point every folder under one root of their own (setRootOverride); the override
// is process-wide and thread-safe.
class AppFolders {
public:
    static QString applicationSupport();
    static QString documents();
    static QString temporary();
    static QString configuration();

    // Every folder becomes a subfolder of root ("application-support", "documents",
    // "temporary", "configuration"); an empty root restores the platform's folders.
    static void setRootOverride(const QString& root);
    static QString rootOverride();
};
