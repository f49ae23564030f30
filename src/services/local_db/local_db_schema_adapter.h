#pragma once

#include "services/local_db/local_db_schema_steps.h"

#include <memory>

class LocalDbInstallerRegistry;

// The schema side of the clinic database open in the program: LocalDbSchema's version handlers
// and ensure steps, and the other subsystems' installers through the installer registry, seen
// through LocalDbSchemaSteps. The registry must outlive the steps (the shared one is static).
class LocalDbSchemaAdapter {
public:
    LocalDbSchemaAdapter() = delete;
    static std::shared_ptr<LocalDbSchemaSteps> create();
    static std::shared_ptr<LocalDbSchemaSteps> create(const LocalDbInstallerRegistry& installers);
};
