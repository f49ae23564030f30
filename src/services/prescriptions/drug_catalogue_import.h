#pragma once

#include "runtime/json_value.h"
#include "services/prescriptions/drug_catalogue_import_report.h"

#include <QList>
#include <QString>
#include <functional>

class Database;

// The drug catalogue's index and import steps over an open catalogue database: the trigram
// full-text index drugs_fts with its three triggers, the ingredient table and the two
// provenance columns, the count, the full-text search, and the import of a catalogue file
// (a JSON array of medicine objects, or JSON lines) in chunks of 2,000 medicines, each chunk
// one transaction.
class DrugCatalogueImport {
public:
    DrugCatalogueImport() = delete;

    static constexpr int chunkSize = 2000;
    static constexpr int searchLimit = 50;

    static void installIndex(Database& db, bool rebuild = false);
    static void installIngredients(Database& db);
    static bool isIndexed(Database& db);
    // 3+ character pieces of the query as quoted trigram phrases, every one required, best
    // bm25 rank first; empty for a query without such a piece.
    static QList<JsonObject> searchIndexed(Database& db, const QString& query);
    static int count(Database& db);
    // The MATCH expression searchIndexed runs (empty: nothing to search).
    static QString matchExpression(const QString& query);

    // The medicine objects of a catalogue file's text. Throws FormatError
    // "drug_catalogue_unreadable" only when a text that begins with "[" is not a JSON array.
    static QList<JsonObject> parse(const QString& text);
    // Writes the medicines; never throws. `afterChunk` (tests) runs after each committed chunk
    // with the medicines committed so far.
    static DrugCatalogueImportReport import(Database& db, const QList<JsonObject>& medicines,
                                            const std::function<void(int committed)>& afterChunk = {});
};
