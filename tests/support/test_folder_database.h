#pragma once

// The dependencies of a clinic database kept wholly in one folder: its data root under
// "support" and "documents", its secrets in "secrets.ini" (tests only: in the clear) and its
// preferences in "prefs.ini". Another process given the same folder opens the same clinic.

#include "platform/preferences.h"
#include "runtime/clock.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "storage/database_factory.h"
#include "support/test_file_secure_storage.h"

#include <QString>
#include <memory>

class TestFolderDatabase {
public:
    static LocalDbService::Dependencies dependencies(const QString& folder,
                                                     std::shared_ptr<DatabaseFactory> factory =
                                                         std::make_shared<DatabaseFactory>(),
                                                     std::shared_ptr<const Clock> clock = nullptr)
    {
        ClinicalDataRoot::Options roots;
        roots.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        roots.documents = [folder] { return folder + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secrets.ini"));
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/prefs.ini"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [factory = std::move(factory)] { return factory; };
        deps.schema = LocalDbSchemaAdapter::create();
        deps.clock = std::move(clock);
        return deps;
    }
};
