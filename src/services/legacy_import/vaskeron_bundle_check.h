#pragma once

#include "services/legacy_import/vaskeron_bundle_check_result.h"
#include "services/legacy_import/vaskeron_bundle_csv.h"
#include "services/legacy_import/vaskeron_bundle_reconciliation.h"
#include "services/legacy_import/vaskeron_bundle_source.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The checks of a bundle root against the bundle's own declarations before anything is written
// (README.txt row counts, SOURCE_IDENTITY.json, the records tables' headers, which patient owns
// each media file), and the closing reconciliation of the media files with MEDIA_MANIFEST.csv,
// MISSING_FILES.csv and the document rows after the records were brought in.
//
// Both are pure file work with no shared state: run them on a background worker. A refusal of the
// check is an ArgumentError (no records found, a declared table missing) or a FormatError
// (everything else) whose message is the sentence the import screen shows. The reconciliation
// never throws for what it finds: everything becomes a warning or an unclaimed file.
class VaskeronBundleCheck {
public:
    static VaskeronBundleCheckResult checkBundle(const VaskeronBundleSource& bundle);
    static VaskeronBundleReconciliationResult reconcileBundle(const VaskeronBundleReconciliationInput& input);

    // The steps, in the order checkBundle runs them.
    static std::optional<QString> readSourceIdentity(const VaskeronBundleSource& bundle);
    // README.txt's declarations (a later line for a file replaces the earlier count); none
    // without README.txt.
    static VaskeronDeclaredRows loadDeclaredRows(const VaskeronBundleSource& bundle);
    static QStringList reconcileDeclaredRows(const VaskeronBundleSource& bundle, bool hasReadme,
                                             const VaskeronDeclaredRows& declaredRows);
    static void validateRequiredHeaders(const VaskeronBundleSource& bundle);
    static void validateMediaOwnership(const VaskeronBundleSource& bundle, const VaskeronDeclaredRows& declaredRows);
    static QHash<QString, qint64> manifestByteCounts(const VaskeronBundleSource& bundle,
                                                     const VaskeronDeclaredRows& declaredRows);

    // The required headers of one records table, in order.
    static QStringList requiredHeaders(const QString& table);

    static constexpr qint64 kMaxSourceIdentityBytes = 4096;
    // README.txt is read no further than this.
    static constexpr qint64 kMaxReadmeBytes = 16LL * 1024 * 1024;
};
