#pragma once

#include <memory>

class CsvImportCoordinator;
class PatientRecords;
class PrivilegedActionGuard;
struct LocalRecordContext;

// Builds the CSV import's coordinator over the open clinic database and the patient store: the
// staging repository, the planner, the committer with the store's CSV writer, minting and
// origin-tag operations and one sync mutation batch per commit, the refresh callback
// ("patient_updated" with {"source": "csv_import"}) and the privileged-action guard.
class CsvImportCoordinatorFactory {
public:
    CsvImportCoordinatorFactory() = delete;
    // StateError "LocalDbService must be initialized before importing a CSV file." when the
    // database is not open.
    static std::unique_ptr<CsvImportCoordinator> create(const LocalRecordContext& context, PatientRecords& patients,
                                                        PrivilegedActionGuard& guard);
};
