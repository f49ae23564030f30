#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

// One file to put into a full backup archive. openContent is called when the file's
// turn comes and returns a pull source: each call gives the next chunk of content (at
// most 1 MiB) or nullopt at the end. expectedSha256 (lower-case hex) is required for
// every file other than the database.
struct ClinicBackupV2Source {
    using ChunkSource = std::function<std::optional<QByteArray>()>;

    QString path;
    bool isDatabase = false;
    std::function<ChunkSource()> openContent;
    std::optional<QString> expectedSha256;
};
