#pragma once

#include "runtime/json_value.h"
#include "services/prescriptions/drug_catalogue_import_report.h"

#include <optional>
#include <QList>
#include <QMutex>
#include <QString>
#include <functional>
#include <memory>

class Database;
class DatabaseFactory;

// The device's drug catalogue, "indian_drugs.db" in the clinical data root: a plain SQLite
// file (no key) on the shared database worker, opened at the first call that needs it and kept
// open. Every open repeats the index, trigger, ingredient-table and column installs. Calls are
// synchronous and run off the UI thread.
class DrugDatabaseService {
public:
    static constexpr int schemaVersion = 2;
    static constexpr int resultLimit = 50;
    // The catalogue connection's page cache, in KiB (a 100,000-medicine file is about 22 MiB).
    static constexpr int searchCacheKiB = 32 * 1024;
    // A catalogue file larger than this is refused as unreadable before it is read.
    static constexpr qint64 maxFileBytes = 256LL * 1024 * 1024;

    struct Dependencies {
        // The data root folder (throws when it cannot be resolved).
        std::function<QString()> dataRoot;
        // The shared factory (throws StateError "database_factory_not_installed" without one).
        std::function<std::shared_ptr<DatabaseFactory>()> factory;
    };

    explicit DrugDatabaseService(Dependencies dependencies);

    static QString fileName() { return QStringLiteral("indian_drugs.db"); }
    static QString unreadableMessage() { return QStringLiteral("That file could not be read as a drug catalogue."); }

    // The open catalogue; the first call opens (creates) it. A failure is thrown and the next
    // call tries again.
    std::shared_ptr<Database> db();

    int catalogueCount();
    // At most 50 rows, best first; an empty (blank) query answers nothing without opening.
    QList<JsonObject> searchDrugs(const QString& query);
    static QList<JsonObject> mergeDrugMatches(const QList<JsonObject>& builtIn, const QList<JsonObject>& catalogue);
    // Adds a typed name as a "Custom" entry unless a catalogue row has that exact name.
    void addCustomDrug(const QString& name);
    DrugCatalogueImportReport importCatalogue(const QString& text);
    // Reads the file first: a missing, unreadable or over-large file gives the unreadable message.
    DrugCatalogueImportReport importCatalogueFile(const QString& path);
    // A catalogue file's text; none when it is missing, cannot be read or is over the size limit.
    static std::optional<QString> readCatalogueFile(const QString& path);

    // The schema steps of the open (public for tests that build older files).
    static void createSchema(Database& db);
    static void upgradeSchema(Database& db, int oldVersion);
    static void prepareCatalogue(Database& db);

private:
    // The catalogue rows for a trimmed, non-empty query: the trigram index, else LIKE.
    QList<JsonObject> catalogueMatches(Database& database, const QString& q);

    Dependencies _deps;
    QMutex _mutex;
    std::shared_ptr<Database> _db;
    bool _indexed = false;  // the open file's index is the trigram one (read at each open)
};
