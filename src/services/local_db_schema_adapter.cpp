#include "services/local_db_schema_adapter.h"

#include "runtime/state_error.h"

namespace {

// Stands in until the clinic schema is part of the build: it refuses to create or upgrade a
// database (opening one without its tables would only fail later, and less clearly).
class SchemaNotYetInstalled final : public LocalDbSchemaSteps {
public:
    int version() const override { return 39; }
    void onCreate(Database&, int) override { throw StateError(QStringLiteral("local_db_schema_unavailable")); }
    void onUpgrade(Database&, int, int) override { throw StateError(QStringLiteral("local_db_schema_unavailable")); }
    void onDowngrade(Database&, int, int) override { throw StateError(QStringLiteral("local_db_schema_unavailable")); }
    void run(Step, Database&, const QString&) override {}
};

}  // namespace

std::shared_ptr<LocalDbSchemaSteps> LocalDbSchemaAdapter::create() { return std::make_shared<SchemaNotYetInstalled>(); }
