#pragma once

#include "services/local_db/local_db_installer_registry.h"

#include <QString>

class Database;
struct DatabaseOpenOptions;

// The shape of the clinic database at schema version 39: its core tables (patients, bills,
// appointments, local documents, authorised devices, ratings, message logs, device settings
// and the queues), the handlers that create a new file or bring an older one up to version 39,
// and the ensure steps that every open runs whatever the stored version. Tables of other
// subsystems are made by their own installers, called through the installer registry in a
// fixed order.
//
// Every function takes the clinic database, or the transaction (the Database handed to a
// transaction body or to an open handler) it must run in.
class LocalDbSchema {
public:
    LocalDbSchema() = delete;

    static constexpr int version = 39;

    // Sets version 39 and the create, upgrade and downgrade handlers on the open's options. The
    // factory runs the chosen handler and stamps the version in one transaction, so a failed
    // step leaves the stored version as it was and fails the open.
    static void applyTo(DatabaseOpenOptions& options,
                        const LocalDbInstallerRegistry& installers = LocalDbInstallerRegistry::shared());

    // The clinic connection's page cache, in KiB. A search walks the posting lists of its
    // trigrams, and at a clinic's size those run to tens of megabytes: with SQLite's 2 MiB
    // default every keystroke read them from the file again and decrypted every page. The
    // cache grows only with the pages a connection touches.
    static constexpr int pageCacheKiB = 64 * 1024;
    // Connection settings every open of the clinic file takes (set as the options' onConfigure).
    static void configureConnection(Database& db);

    // A new file: the core tables, then the other subsystems' schemas.
    static void onCreate(Database& tx, int newVersion,
                         const LocalDbInstallerRegistry& installers = LocalDbInstallerRegistry::shared());
    // An older file: every step of the upgrade ladder above its stored version, in order.
    static void onUpgrade(Database& tx, int oldVersion, int newVersion,
                          const LocalDbInstallerRegistry& installers = LocalDbInstallerRegistry::shared());
    // A file written by a newer build is refused: stamping it down would let this build write
    // rows in a shape the newer schema does not expect. StateError "local_db_schema_newer_than_supported".
    [[noreturn]] static void onDowngrade(Database& tx, int oldVersion, int newVersion);

    // The CREATE TABLE IF NOT EXISTS statement of dental_module_authority_anti_rollback, which
    // the sync apply-side schema also runs.
    static const QString& dentalModuleAuthorityAntiRollbackTable();

    // The core tables and indexes, each created only when absent.
    static void createTables(Database& db, const LocalDbInstallerRegistry& installers = LocalDbInstallerRegistry::shared());

    // The ensure steps of every open, in the order the open runs them.
    static void ensureGlobalSyncColumns(Database& db);
    // Fails when the patients' columns cannot be read or the display-number backfill fails.
    static void ensurePatientWorkflowColumns(Database& db);
    // The marks that let the start-up national-ID reduction skip a file it has already passed
    // over: a table "patient_national_id_reduction_pending" and two triggers on patients that
    // put a row in it whenever a patient row the reduction would select is written. Made with
    // one pending row (the next reduction runs). Nothing without the reduction's columns.
    static void ensureNationalIdReductionMarks(Database& db);
    // The reduction's selection over the columns of row ("" or "NEW."), for a patients table
    // with national_id, national_id_needs_replacement and deleted_at.
    static QString unreducedNationalIdCondition(const QString& row);
    static const QString kNationalIdReductionPendingTable;
    static const QString kNationalIdUnreducedInsertTrigger;
    static const QString kNationalIdUnreducedUpdateTrigger;
    // Gives every patient with a chart number and no display number one; returns how many
    // rows needed it.
    static int backfillDisplayNumbersInExecutor(Database& db);
    // Rebuilds the clinical search projection when it is not current; never fails.
    static void ensureClinicalSearchIndex(Database& db);
    // The profile-photo column check; never fails.
    static void ensureProfilePhotoColumn(Database& db);
    static void ensureAuthorizedDeviceColumns(Database& db);
    // The patients_search FTS table; never fails (a build without FTS5 goes on without it).
    static void ensurePatientSearchTable(Database& db);
    static void ensureContactIndexes(Database& db);
};
