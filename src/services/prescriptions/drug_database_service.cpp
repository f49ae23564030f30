/*
 * Keeps one shared connection to the drug catalogue and uses it for searches, typed-in additions
 * and imports. The connection is opened on demand by db(), whose callbacks run the schema steps,
 * and it is shared under the mutex together with a flag saying which kind of index the file has. A
 * search takes the current handle, asks the index or falls back to LIKE, and passes the rows
 * through a merge that drops repeated names. Imports turn text into medicines first and write them
 * afterwards, so text that cannot be parsed changes no rows.
 */
#include "services/prescriptions/drug_database_service.h"
#include "storage/database_closed.h"

#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_data_root.h"
#include "services/prescriptions/drug_catalogue_import.h"
#include "services/prescriptions/medicine_item.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "utils/value_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

DrugDatabaseService::DrugDatabaseService(Dependencies dependencies) : _deps(std::move(dependencies)) {}

// Builds a new file directly at the current schema version, so a column or table added here also
// needs a step in upgradeSchema for files that already exist.
void DrugDatabaseService::createSchema(Database& db)
{
    db.execute(QStringLiteral("CREATE TABLE drugs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                              "composition TEXT, type TEXT, manufacturer TEXT)"));
    // The name index serves the exact lookup in addCustomDrug. A LIKE pattern that starts with %
    // cannot seek in either of these indexes, which is why the search index is installed as well.
    db.execute(QStringLiteral("CREATE INDEX idx_drug_name ON drugs(name)"));
    db.execute(QStringLiteral("CREATE INDEX idx_drug_comp ON drugs(composition)"));
    DrugCatalogueImport::installIndex(db);
    DrugCatalogueImport::installIngredients(db);
}

void DrugDatabaseService::upgradeSchema(Database& db, int oldVersion)
{
    // A version 1 file gets both installs here, while a file already at version 2 has nothing to
    // do. A later version needs its own block after this one, so that an old file passes through
    // each step in order.
    if (oldVersion < 2) {
        DrugCatalogueImport::installIndex(db, true);
        DrugCatalogueImport::installIngredients(db);
    }
}

void DrugDatabaseService::prepareCatalogue(Database& db)
{
    // A file that was just created or upgraded has had these installs already, so both must accept
    // a database that holds their work.
    DrugCatalogueImport::installIndex(db);
    DrugCatalogueImport::installIngredients(db);
}

std::shared_ptr<Database> DrugDatabaseService::db()
{
    // The lock is held through the whole open, so two first callers cannot open the file twice:
    // the second waits and then finds the handle set. The mutex is not recursive, so no caller may
    // hold it when calling db().
    QMutexLocker lock(&_mutex);
    if (_db && _db->isOpen())
        return _db;
    const std::shared_ptr<DatabaseFactory> factory = _deps.factory();
    const QString path = QDir(_deps.dataRoot()).filePath(fileName());
    DatabaseOpenOptions options;
    options.version = schemaVersion;
    options.singleInstance = true;
    // A re-import replaces rows with INSERT OR REPLACE; its implicit delete fires the delete
    // trigger that keeps drugs_fts in step only with recursive triggers on.
    // A trigram phrase reads the posting lists of each of its trigrams, and those of the pieces
    // every composition shares ("mol", "ule") run to most of the catalogue: a page cache that
    // holds them keeps a search from reading them again from the file as the doctor types.
    options.onConfigure = [](Database& d) {
        d.execute(QStringLiteral("PRAGMA recursive_triggers = ON"));
        // SQLite reads a negative cache_size as KiB and a positive one as pages, so the minus sign
        // matters: 32 * 1024 gives -32768, a cache of 32 MiB.
        d.execute(QStringLiteral("PRAGMA cache_size = -%1").arg(searchCacheKiB));
    };
    options.onCreate = [](Database& d, int) { createSchema(d); };
    options.onUpgrade = [](Database& d, int oldVersion, int) { upgradeSchema(d, oldVersion); };
    options.onOpen = [](Database& d) { prepareCatalogue(d); };
    _db = factory->open(path, std::move(options));
    // Set under the same lock as the handle, because catalogueMatches chooses its search path from
    // this flag.
    _indexed = DrugCatalogueImport::isIndexed(*_db);
    return _db;
}

int DrugDatabaseService::catalogueCount() { return DrugCatalogueImport::count(*db()); }

QList<JsonObject> DrugDatabaseService::searchDrugs(const QString& query)
{
    const QString q = TextUtils::trim(query);
    if (q.isEmpty())
        return {};
    // Searches run as the doctor types: the handle already open is used as it is (asking the
    // worker whether it is still open would cost a second round trip there), and only a handle
    // closed meanwhile is opened again.
    std::shared_ptr<Database> database;
    {
        // Only the pointer copy is guarded. The lock must be gone before db() below, which takes
        // it again, and the copied pointer keeps the database object alive during the query.
        QMutexLocker lock(&_mutex);
        database = _db;
    }
    if (!database)
        database = db();
    // A handle closed since the copy shows up as DatabaseClosed, and control then falls through to
    // the one retry on a reopened handle. A second failure, or another kind of exception, reaches
    // the caller.
    try {
        return mergeDrugMatches({}, catalogueMatches(*database, q));
    } catch (const DatabaseClosed&) {
    }
    return mergeDrugMatches({}, catalogueMatches(*db(), q));
}

QList<JsonObject> DrugDatabaseService::catalogueMatches(Database& database, const QString& q)
{
    bool indexed = false;
    {
        QMutexLocker lock(&_mutex);
        indexed = _indexed;
    }
    if (indexed) {
        QList<JsonObject> rows = DrugCatalogueImport::searchIndexed(database, q);
        // A trigram index needs three characters to match. An empty answer for "ab" therefore
        // proves nothing and goes on to LIKE, while an empty answer for "abc" is final.
        if (!rows.isEmpty() || q.size() >= 3)
            return rows;
    }
    QList<JsonObject> rows;
    // The query may stand anywhere in the name or composition: "cet" becomes "%cet%" and finds
    // "Paracetamol".
    const QString pattern = u'%' + q + u'%';
    for (const SqlRow& row : database.query(QStringLiteral("SELECT * FROM drugs WHERE name LIKE ? OR composition "
                                                           "LIKE ? ORDER BY name ASC LIMIT ?"),
                                            {pattern, pattern, qint64(resultLimit)})) {
        JsonObject object;
        for (int i = 0; i < row.size(); ++i) {
            const SqlValue& v = row.at(i);
            // Nulls stay JSON null and integers stay numbers, so the id keeps its type; other
            // values, reals included, become text.
            if (v.isNull())
                object.insert(row.columns().at(i), JsonValue());
            else if (v.type() == SqlValue::Type::Integer)
                object.insert(row.columns().at(i), JsonValue(static_cast<long long>(v.integer())));
            else
                object.insert(row.columns().at(i), JsonValue(v.toText()));
        }
        rows << object;
    }
    // No medicines are built into the program: the catalogue is all there is.
    return rows;
}

// Joins both lists into one without repeated names, keeping the order of the rows within each
// list.
QList<JsonObject> DrugDatabaseService::mergeDrugMatches(const QList<JsonObject>& builtIn, const QList<JsonObject>& catalogue)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QList<JsonObject> out;
    QSet<QString> seen;
    // The catalogue goes first, so its row wins when a built-in one has the same name.
    for (const QList<JsonObject>* list : {&catalogue, &builtIn})
        for (const JsonObject& row : *list) {
            if (out.size() >= resultLimit)
                return out;
            // Names are compared without regard to case or spacing: "Dolo  650 " and "dolo 650"
            // both give the key "dolo 650", and only the first row is kept, with its name as
            // stored.
            QString key = TextUtils::trim(ValueText::of(row.value(QStringLiteral("name")))).toLower();
            key.replace(spaces, QStringLiteral(" "));
            if (key.isEmpty() || seen.contains(key))
                continue;
            seen.insert(key);
            out << row;
        }
    return out;
}

void DrugDatabaseService::addCustomDrug(const QString& name)
{
    const QString trimmed = TextUtils::trim(name);
    if (trimmed.isEmpty())
        return;
    const std::shared_ptr<Database> database = db();
    // The lookup and the insert share one transaction, so no other write can add the name between
    // them. The comparison is case-sensitive, so "dolo" is added beside an existing "Dolo".
    database->transaction([&](Database& tx) {
        if (!tx.query(QStringLiteral("SELECT id FROM drugs WHERE name = ? LIMIT 1"), {trimmed}).isEmpty())
            return;
        // The composition is the marker that MedicineItem::trustedComposition rejects, so a typed
        // name never passes for a known composition.
        tx.execute(QStringLiteral("INSERT INTO drugs (name, composition, type, manufacturer) VALUES (?, ?, ?, ?)"),
                   {trimmed, MedicineItem::customComposition(), QString(), QStringLiteral("Custom")});
    });
}

DrugCatalogueImportReport DrugDatabaseService::importCatalogue(const QString& text)
{
    // Opened outside the try, so a failure to open is thrown. Only a parse failure becomes the
    // unreadable message with a count of 0; an error while writing the rows is thrown too.
    const std::shared_ptr<Database> database = db();
    QList<JsonObject> medicines;
    try {
        medicines = DrugCatalogueImport::parse(text);
    } catch (const std::exception&) {
        return {0, unreadableMessage()};
    }
    return DrugCatalogueImport::import(*database, medicines);
}

std::optional<QString> DrugDatabaseService::readCatalogueFile(const QString& path)
{
    QFile file(path);
    // A missing file has size 0 here and passes the size test; it is the failed open that refuses
    // it.
    if (QFileInfo(path).size() > maxFileBytes || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reading one byte past the limit catches a file that grew after the size check: exactly
    // maxFileBytes is accepted, one more is refused.
    const QByteArray bytes = file.read(maxFileBytes + 1);
    if (bytes.size() > maxFileBytes || file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Invalid UTF-8 becomes replacement characters and is not refused here.
    return QString::fromUtf8(bytes);
}

DrugCatalogueImportReport DrugDatabaseService::importCatalogueFile(const QString& path)
{
    // Opening comes before reading, so a catalogue that cannot be opened throws even when the
    // chosen file is unreadable as well.
    const std::shared_ptr<Database> database = db();
    const std::optional<QString> text = readCatalogueFile(path);
    if (!text)
        return {0, unreadableMessage()};
    return importCatalogue(*text);
}
