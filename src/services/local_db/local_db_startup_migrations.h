#pragma once

#include <QString>

#include <exception>
#include <mutex>

class LocalDbService;

// The migrations that bring data older builds left behind into the current form, run once per
// open database after start-up opened it: national identifiers reduced, the legacy change
// queue discarded, media of the old folder layout copied into the per-storage-key layout (rows
// re-pointed), plain media sealed at rest, and the media folder named after the clinic code renamed
// after the clinic's id. The file migrations mark themselves done in
// device-local settings and never fail the run; a failure of the first two does. Every later
// call shares the first run's outcome (its failure included) until the database handle is
// released, which forgets the run.
class LocalDbStartupMigrations {
public:
    explicit LocalDbStartupMigrations(LocalDbService& service) : _service(service) {}

    // StateError "Database must be initialized before migrations run." without an open database.
    void run();
    void forget();
    // Whether this open's run has happened (whatever its outcome).
    bool hasRun();

    // Never fail: a failure is logged (type name only) and leaves no mark.
    void migrateStorageStructure();
    void sealExistingClinicalMedia();
    void moveMediaFolderToClinicId();

    static constexpr const char* kStorageStructureKey = "storage_structure_migration_v1";
    static constexpr const char* kMediaSealedKey = "clinical_media_sealed_v1";
    // The clinic id whose folder now holds the media once filed under the clinic code's folder.
    static constexpr const char* kMediaFolderKey = "clinical_media_folder_v1";

private:
    LocalDbService& _service;
    std::mutex _mutex;
    bool _ran = false;
    std::exception_ptr _failure;
};
