#pragma once

#include <QString>
#include <functional>
#include <optional>

class LocalDbService;

// The one-time start-up step that seals the plain media files an older build left under the
// clinical data root, run by the start-up migrations after the storage-structure migration.
// It is skipped once the setting "clinical_media_sealed_v1" holds "done"; otherwise it seals
// the folders {current media storage key (when not empty), "patients"} and then stores "done".
// A pass that fails leaves the setting unset so that the next start runs it again; a file that
// fails on its own stays plain and the pass goes on. Call it from a service thread with the
// database open and the media store bound.
class ClinicalMediaSealingMigration {
public:
    static const QString kMarkerSetting;  // "clinical_media_sealed_v1"

    struct Dependencies {
        std::function<std::optional<QString>(const QString& key)> getSetting;
        std::function<void(const QString& key, const QString& value)> saveSetting;
        std::function<QString()> dataRoot;
        std::function<QString()> currentStorageKey;
    };

    enum class Outcome { alreadyDone, completed, failed };
    struct Result {
        Outcome outcome = Outcome::failed;
        int sealedFiles = 0;
    };

    static Result run(LocalDbService& service);
    static Result run(const Dependencies& deps);
};
