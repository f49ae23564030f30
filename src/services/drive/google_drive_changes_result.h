#pragma once

#include "services/drive/google_drive_app_data_file.h"

#include <QList>
#include <QString>
#include <optional>

// One run of the Drive change feed: the files that match the filter, the token to resume
// from, whether the given token was refused (404/410: start over), and the media objects and
// descriptors seen on the way.
struct GoogleDriveChangesResult {
    QList<GoogleDriveAppDataFile> files;
    std::optional<QString> newStartPageToken;
    bool pageTokenInvalid = false;
    QStringList mediaNames;
    QList<GoogleDriveAppDataFile> mediaDescriptorFiles;
};
