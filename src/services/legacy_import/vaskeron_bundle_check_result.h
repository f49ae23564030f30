#pragma once

#include "services/legacy_import/vaskeron_bundle_csv.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

// What the check of a bundle root hands back to the import run.
struct VaskeronBundleCheckResult {
    // File name -> declared row count (empty without README.txt).
    VaskeronDeclaredRows declaredRows;
    // Whether the bundle has a README.txt.
    bool hasReadme = false;
    // Bundle path key -> the byte count MEDIA_MANIFEST.csv declares for it.
    QHash<QString, qint64> manifestBytes;
    // The source database's identity (64 lower-case hex digits), none without SOURCE_IDENTITY.json.
    std::optional<QString> sourceIdentity;
    // Sentences about the bundle that do not stop the run (the report's bundle notes).
    QStringList warnings;
};
