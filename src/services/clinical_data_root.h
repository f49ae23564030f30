#pragma once

#include "services/clinical_data_root_resolver.h"

#include <QMutex>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Clock;

// The one folder under which the clinic's data lives on this device: the clinic database
// "clinic_local.db" with its side files, the drug catalogue files ("drug_..."), and the media
// folders. It is the per-user application-support folder, created at first use and remembered
// for the rest of the process.
//
// Older builds kept the same things in the user's Documents folder. Every database open first
// moves them into the data root (migrateLegacyDocumentsRoot) under a time limit, so that a
// slow Documents folder cannot hold start-up: the walk gives up after 15 seconds of its own
// and the open waits for it at most 20 seconds. Nothing is deleted or copied: every move is a
// rename that never replaces an entry already in the data root.
class ClinicalDataRoot final : public ClinicalDataRootResolver {
public:
    using LogFunction = std::function<void(const QString& line)>;

    struct Options {
        std::function<QString()> applicationSupport;  // default AppFolders::applicationSupport
        std::function<QString()> documents;           // default AppFolders::documents
        std::shared_ptr<const Clock> clock;           // steady time of the walk; default the system clock
        std::int64_t walkBudgetMillis = 15000;
        std::int64_t waitBudgetMillis = 20000;
    };

    ClinicalDataRoot();
    explicit ClinicalDataRoot(Options options);

    // The process's data root.
    static ClinicalDataRoot& shared();

    // The data root folder. The first call looks it up and creates it (with missing parents)
    // and remembers it; later calls answer the remembered path without touching the disk.
    // A failed lookup or creation throws (StateError "app_folder_unavailable" or
    // "clinical_data_root_unavailable").
    QString resolve();
    QString resolveClinicalDataRoot() const override;

    // Moves an older build's clinic out of Documents (see migrateTree), waiting at most the
    // wait budget; when that passes, records the start-up notice "documents-migration-timed-out"
    // and returns while the walk goes on in the background until its own budget stops it.
    void migrateLegacyDocumentsRoot();

    // The walk and the moves from the legacy root to the data root; log gets each line.
    // Throws StateError "legacy_database_restore_recovery_pending" when the legacy root holds
    // an unfinished restore; a listing that fails throws.
    void migrateTree(const QString& legacyRoot, const LogFunction& log, const QString& dataRoot) const;

    // True when the folder holds, at <patient>/<yyyy-MM-dd>/<images|documents|prescriptions>/,
    // at least one file: the media layout of a storage key. Only folders are descended into,
    // links are never followed, and the walk stops at the first file. A listing that fails
    // throws StateError "clinical_media_listing_failed".
    static bool containsStorageKeyScopedMedia(const QString& folder);

private:
    static void walk(const QString& legacyRoot, const LogFunction& log, const QString& dataRoot,
                     std::shared_ptr<const Clock> clock, std::int64_t budgetMillis);

    Options _options;
    mutable QMutex _mutex;
    std::optional<QString> _resolved;
};
