/*
 * Runs the sealing pass over existing media once, guarded by a stored marker. The first run()
 * wires the settings and paths of the database service into Dependencies, and the second does the
 * work through those functions alone. Standard exceptions end as Outcome::failed and do not reach
 * the caller.
 */
#include "services/media/clinical_media_sealing_migration.h"

#include "runtime/debug_log.h"
#include "services/local_db/local_db_service.h"
#include "services/media/media_path_conversions.h"
#include "services/media/clinical_media_store.h"
#include "services/storage_path_manager.h"

const QString ClinicalMediaSealingMigration::kMarkerSetting = QStringLiteral("clinical_media_sealed_v1");

namespace {
const QString kDone = QStringLiteral("done");
}

ClinicalMediaSealingMigration::Result ClinicalMediaSealingMigration::run(LocalDbService& service)
{
    Dependencies deps;
    deps.getSetting = [&service](const QString& key) { return service.getSetting(key); };
    deps.saveSetting = [&service](const QString& key, const QString& value) { service.saveSetting(key, value); };
    deps.dataRoot = [&service] { return service.mediaPaths().dataRoot(); };
    deps.currentStorageKey = [&service] { return service.storagePaths().currentStorageKey(); };
    return run(deps);
}

ClinicalMediaSealingMigration::Result ClinicalMediaSealingMigration::run(const Dependencies& deps)
{
    try {
        // An unset marker is an empty optional, which compares unequal to "done", so the pass
        // runs.
        if (deps.getSetting(kMarkerSetting) == kDone)
            return {Outcome::alreadyDone, 0};
        QStringList folders;
        const QString key = deps.currentStorageKey();
        if (!key.isEmpty())
            folders.append(key);
        folders.append(QStringLiteral("patients"));
        const int sealed = ClinicalMediaStore::sealExistingMedia(deps.dataRoot(), folders);
        // Stored after the pass has returned. If saving throws, the result is failed and the next
        // run starts over, passing over the files that are already sealed.
        deps.saveSetting(kMarkerSetting, kDone);
        if (sealed > 0)
            HV_DEBUG("[Media] ", QStringLiteral("Sealed ") + QString::number(sealed)
                                     + QStringLiteral(" existing clinical files at rest."));
        return {Outcome::completed, sealed};
    } catch (const std::exception&) {
        HV_DEBUG("[Media] ", QStringLiteral("Sealing pass did not complete; will retry on next launch."));
        return {Outcome::failed, 0};
    }
}
