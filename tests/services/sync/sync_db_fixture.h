/*
 * Opens a local database for a test in two stages: the schema is applied to the open options
 * before the factory opens the path, then the sync installers run on the opened handle. Reopening
 * takes the same route, so each installer slot runs again over the tables and data already there.
 */
#pragma once

#include "services/local_db/legacy_clinic_fixture.h"
#include "services/local_db/local_db_test_support.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "services/sync/sync_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QTemporaryDir>

// The clinic database as the program opens it: the create or upgrade step, then the open's
// one transaction of the sync installers with the bound tenant namespace, then the ensure
// steps and the Drive watermark.
namespace syncdb {

inline void runOpenSyncSteps(Database& db, const std::optional<QString>& tenant,
                             const LocalDbInstallerRegistry& installers = LocalDbInstallerRegistry::shared())
{
    using S = LocalDbInstallerSlot;
    db.transaction([&](Database& tx) {
        // Only this slot gets the tenant; an absent tenant is passed on as an empty optional.
        installers.run(S::syncSchemaV27, tx, LocalDbInstallerRegistry::Context{tenant});
        installers.run(S::syncTransportSchemaV28, tx);
        installers.run(S::cryptoOutboxSchemaV28, tx);
    });
    installers.run(S::syncDriveWatermark, db);
    local_db_test::runOpenEnsureSteps(db, installers);
    db.transaction([&](Database& tx) {
        installers.run(S::dropDriveOutboxPayloadImmutabilityTriggers, tx);
        installers.run(S::driveOutboxIdGuards, tx);
        // Second run of this slot in one open, so its installer must accept a database that
        // already has its schema.
        installers.run(S::cryptoOutboxSchemaV28, tx);
    });
}

inline std::shared_ptr<Database> openClinic(DatabaseFactory& factory, const QString& path,
                                            const std::optional<QString>& tenant = std::nullopt,
                                            DatabaseOpenOptions options = local_db_test::plainOptions())
{
    const LocalDbInstallerRegistry& installers = LocalDbInstallerRegistry::shared();
    // Must come before open, because the options are moved into the factory there.
    LocalDbSchema::applyTo(options, installers);
    auto db = factory.open(path, std::move(options));
    runOpenSyncSteps(*db, tenant, installers);
    return db;
}

inline std::shared_ptr<Database> reopen(DatabaseFactory& factory, std::shared_ptr<Database>& db,
                                        const std::optional<QString>& tenant = std::nullopt)
{
    // The path is read before the handle goes. The caller's pointer is null afterwards, so the
    // returned one must be kept.
    const QString path = db->path();
    db->close();
    db.reset();
    return openClinic(factory, path, tenant);
}

inline qint64 count(Database& db, const QString& table)
{
    return db.queryValue(QStringLiteral("SELECT COUNT(*) FROM ") + table).toInteger();
}

}  // namespace syncdb
