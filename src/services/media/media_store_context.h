#pragma once

#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class Database;

// What the media decisions and the restore authority need of the clinic database service,
// without depending on it: a snapshot of the open handle, the current sync bootstrap lifecycle
// (its identity and accepted tenant namespaces) and the read binding generation, taken when an
// operation starts and tested again after every step and inside its transactions.
struct MediaStoreContext {
    struct Snapshot {
        std::shared_ptr<Database> database;
        std::shared_ptr<const void> lifecycle;  // identity only
        QStringList acceptedTenantNamespaces;   // sorted, never empty for a real lifecycle
        std::uint64_t generation = 0;
    };

    // None without an open database or a current lifecycle.
    std::function<std::optional<Snapshot>()> capture;
    // Same handle, same lifecycle, same generation, no tenant binding transition.
    std::function<bool(const Snapshot&)> isCurrent;
    // The clinic's media storage key and its earlier forms; throws when unavailable.
    std::function<QStringList()> acceptedMediaStorageKeys;
    // The clinic code the clinic's devices share, or none.
    std::function<std::optional<QString>()> clinicCode;
    // The payload fields of the clinical-resource schemas that name media files.
    std::function<QList<ClinicalResourceSchemaMediaFields>()> mediaSchemas;
    // The recoverable provider signature test (accepted storage keys with the clinic code,
    // accepted tenant namespaces, the path), run on the given executor; none in a build without
    // the dental provider profiles, where signature paths are never published.
    std::function<bool(Database& executor, const QStringList& storageKeys, const QStringList& tenantNamespaces,
                       const QString& path)>
        recoverableProviderSignature;
    // Now as the queue's time stamp text (UTC ISO-8601, whole milliseconds).
    std::function<QString()> nowIso;
    // The media recovery sweep's restart (after a row was queued).
    std::function<void()> restartSweep;
    // Called inside a publishing transaction right before it commits (a test's fault hook).
    std::function<void(const QString& step)> faultPoint;

    bool current(const Snapshot& snapshot) const { return isCurrent && isCurrent(snapshot); }
    void fault(const QString& step) const
    {
        if (faultPoint)
            faultPoint(step);
    }
};
