#pragma once

#include "services/legacy_import/vaskeron_bundle_csv.h"
#include "services/legacy_import/vaskeron_bundle_source.h"

#include <QSet>
#include <QString>
#include <QStringList>

// The input of the closing reconciliation, collected while the document rows were imported.
struct VaskeronBundleReconciliationInput {
    // Bundle path keys of every non-empty, safe file path a local_documents.csv row names.
    QSet<QString> claimedPaths;
    VaskeronDeclaredRows declaredRows;
    // Document rows that said their file was never exported.
    qint64 notExported = 0;
    // The bundle root (its media files are those under "documents").
    VaskeronBundleSource bundle;
};

// What the closing reconciliation found.
struct VaskeronBundleReconciliationResult {
    // Media paths (relative to "documents") that no document row names, sorted.
    QStringList unclaimedFiles;
    // Further sentences for the report's bundle notes.
    QStringList warnings;
};
