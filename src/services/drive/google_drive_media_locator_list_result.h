#pragma once

#include <QStringList>

// Every media backup object's logical name in the app-data folder, without duplicates, in the
// order first seen; `complete` only when every page was read. The failed result is empty and
// not complete.
struct GoogleDriveMediaLocatorListResult {
    QStringList names;
    bool complete = false;
};
