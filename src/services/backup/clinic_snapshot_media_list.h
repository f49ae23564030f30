#pragma once

#include <QStringList>

class Database;

// The media files a database snapshot refers to, for the full backup: patients' profile
// photos and local document files (the "text_payload" marker and the document kinds whose
// content lives in the database are skipped), each path once, in ascending order of its
// UTF-8 bytes. Reads in pages of 250 rows by rowid. A path that is not a safe stored path
// fails with FormatError "media_manifest_path_untrusted".
class ClinicSnapshotMediaList {
public:
    static QStringList collect(Database& snapshot);
};
