#pragma once

#include "services/local_db_schema_steps.h"

#include <memory>

// The schema side of the clinic database open in the program: the schema's version handlers,
// ensure steps and installer registration point, seen through LocalDbSchemaSteps.
class LocalDbSchemaAdapter {
public:
    LocalDbSchemaAdapter() = delete;
    static std::shared_ptr<LocalDbSchemaSteps> create();
};
