/*
 * Loads medicine objects into the drugs table and keeps two things derived from it: a full-text
 * index maintained by triggers, and ingredient rows obtained by running each composition through
 * DrugComposition::parse. A catalogue text first becomes objects in parse; import then prepares
 * the ingredient table, the extra columns and the unique name index itself before it writes. It
 * does not create the full-text index: installIndex does, and searchIndexed needs that to have
 * happened. Nothing is remembered between calls, as all state lives in the database passed in.
 */
#include "services/prescriptions/drug_catalogue_import.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "services/prescriptions/drug_composition.h"
#include "storage/database.h"
#include "utils/value_text.h"

#include <QRegularExpression>

namespace {

const QString kIndexTable = QStringLiteral("drugs_fts");

void catalogueLog(const QString& line) { DebugLog::print(QStringView(), line); }

QString errorText(const std::exception& e)
{
    if (const auto* ours = dynamic_cast<const HalvyraError*>(&e))
        return ours->message();
    return QString::fromUtf8(e.what());
}

// Null, integer and real values keep their type, so a null column stays distinguishable from an
// empty text. Whatever else a column holds goes out as text.
JsonObject rowObject(const SqlRow& row)
{
    JsonObject out;
    for (int i = 0; i < row.size(); ++i) {
        const SqlValue& v = row.at(i);
        switch (v.type()) {
        case SqlValue::Type::Null:
            out.insert(row.columns().at(i), JsonValue());
            break;
        case SqlValue::Type::Integer:
            out.insert(row.columns().at(i), JsonValue(static_cast<long long>(v.integer())));
            break;
        case SqlValue::Type::Real:
            out.insert(row.columns().at(i), JsonValue(v.real()));
            break;
        default:
            out.insert(row.columns().at(i), JsonValue(v.toText()));
        }
    }
    return out;
}

// A medicine object's value: its text form, trimmed; absent or null give the empty text.
QString field(const JsonObject& medicine, const char* key)
{
    const JsonValue& value = medicine.value(QString::fromLatin1(key));
    return value.isNull() ? QString() : TextUtils::trim(ValueText::of(value));
}

// Text that is not JSON, or is JSON but no object (such as 12 or [1]), gives nullopt, which lets
// parse pass over a bad line instead of giving up the file.
std::optional<JsonObject> tryDecodeObject(QStringView line)
{
    const JsonReader::Result read = JsonReader::read(line.toUtf8());
    if (!read.ok() || !read.value.isObject())
        return std::nullopt;
    return read.value.toObject();
}

// The duplicates have to go first, because SQLite refuses to build a unique index over repeated
// values; of the rows sharing a name the one with the lowest id survives. import relies on the
// index: the conflict on name is what makes its INSERT OR REPLACE replace a medicine instead of
// adding a second one.
void ensureUniqueName(Database& db)
{
    db.execute(QStringLiteral("DELETE FROM drugs WHERE id NOT IN (SELECT MIN(id) FROM drugs GROUP BY name)"));
    db.execute(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS idx_drug_name_unique ON drugs(name)"));
}

// The two lists run in parallel, compositions[i] belonging to ids[i]. With unequal lengths nothing
// is written, since the pairing would be unknown.
void writeMolecules(Database& tx, const QList<qint64>& ids, const QStringList& compositions)
{
    if (ids.size() != compositions.size())
        return;
    const QString remove = QStringLiteral("DELETE FROM drug_ingredients WHERE drug_id = ?");
    const QString insert = QStringLiteral(
        "INSERT OR REPLACE INTO drug_ingredients (drug_id, ordinal, ingredient, ingredient_key, strength, unit, "
        "confident) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const qint64 id = ids.at(i);
        // Replacing by (drug_id, ordinal) alone would not be enough: if an id had three
        // ingredients and now has two, the row with ordinal 2 would remain.
        tx.execute(remove, {id});
        const DrugComposition parsed = DrugComposition::parse(compositions.at(i));
        for (qsizetype n = 0; n < parsed.ingredients.size(); ++n) {
            const DrugIngredient& ingredient = parsed.ingredients.at(n);
            // The key column holds the lower-cased name and is the one that is indexed. The
            // confident flag belongs to the whole composition and is repeated on each of its rows.
            tx.execute(insert, {id, qint64(n), ingredient.name, ingredient.name.toLower(), ingredient.strength,
                                ingredient.unit, qint64(parsed.confident ? 1 : 0)});
        }
    }
}

}  // namespace

void DrugCatalogueImport::installIndex(Database& db, bool rebuild)
{
    const bool missing =
        db.query(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name = ?"), {kIndexTable}).isEmpty();
    // An existing table is kept as it is, so this can run repeatedly without losing the index.
    if (missing) {
        try {
            db.execute(QStringLiteral("CREATE VIRTUAL TABLE drugs_fts USING fts5(name, composition, content='drugs', "
                                      "content_rowid='id', tokenize='trigram')"));
        } catch (const std::exception& e) {
            // Leaving before the triggers are created matters: with no drugs_fts to write to, they
            // would make every later insert, update or delete on drugs fail.
            catalogueLog(QStringLiteral("[DrugCatalogue] trigram index unavailable: ") + errorText(e));
            return;
        }
    }
    db.execute(QStringLiteral(
        "CREATE TRIGGER IF NOT EXISTS drugs_fts_ai AFTER INSERT ON drugs BEGIN "
        "INSERT INTO drugs_fts(rowid, name, composition) VALUES (new.id, new.name, new.composition); END"));
    // With content='drugs' the index stores no copy of the text, so it cannot look up which terms
    // a vanished row had. The special 'delete' command therefore has to be given the old values,
    // and an update is such a delete followed by an insert.
    db.execute(QStringLiteral(
        "CREATE TRIGGER IF NOT EXISTS drugs_fts_ad AFTER DELETE ON drugs BEGIN "
        "INSERT INTO drugs_fts(drugs_fts, rowid, name, composition) VALUES ('delete', old.id, old.name, old.composition); "
        "END"));
    db.execute(QStringLiteral(
        "CREATE TRIGGER IF NOT EXISTS drugs_fts_au AFTER UPDATE ON drugs BEGIN "
        "INSERT INTO drugs_fts(drugs_fts, rowid, name, composition) VALUES ('delete', old.id, old.name, old.composition); "
        "INSERT INTO drugs_fts(rowid, name, composition) VALUES (new.id, new.name, new.composition); END"));
    // A newly created index is empty even if drugs already has rows, and the triggers see only
    // later changes. 'rebuild' reads the whole table again.
    if (missing || rebuild)
        db.execute(QStringLiteral("INSERT INTO drugs_fts(drugs_fts) VALUES('rebuild')"));
}

void DrugCatalogueImport::installIngredients(Database& db)
{
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS drug_ingredients (drug_id INTEGER NOT NULL, ordinal INTEGER NOT NULL, "
        "ingredient TEXT NOT NULL, ingredient_key TEXT NOT NULL, strength TEXT NOT NULL DEFAULT '', "
        "unit TEXT NOT NULL DEFAULT '', confident INTEGER NOT NULL DEFAULT 1, PRIMARY KEY (drug_id, ordinal))"));
    db.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_drug_ingredient_key ON drug_ingredients (ingredient_key)"));
    // A medicine replaced or deleted takes its ingredient rows with it in the same statement, so
    // that an import stopped between chunks leaves none of the old ids behind.
    db.execute(QStringLiteral("CREATE TRIGGER IF NOT EXISTS drug_ingredients_ad AFTER DELETE ON drugs BEGIN "
                              "DELETE FROM drug_ingredients WHERE drug_id = old.id; END"));
    // SQLite's ADD COLUMN has no IF NOT EXISTS, so a repeated run raises an error here. The try
    // sits inside the loop so that an existing source column does not keep licence from being
    // added. NOT NULL needs the default for the rows already present.
    for (const char* column : {"source", "licence"}) {
        try {
            db.execute(QStringLiteral("ALTER TABLE ") + QStringLiteral("drugs") + QStringLiteral(" ADD COLUMN ") +
                       QString::fromLatin1(column) + QStringLiteral(" TEXT NOT NULL DEFAULT ''"));
        } catch (const std::exception&) {
            // The column is there already.
        }
    }
}

// Looks at the stored CREATE statement, not just the name: a drugs_fts table built with another
// tokenizer does not count as indexed.
bool DrugCatalogueImport::isIndexed(Database& db)
{
    const QList<SqlRow> rows =
        db.query(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='table' AND name = ?"), {kIndexTable});
    return !rows.isEmpty() && rows.first().at(0).toText().contains(QLatin1String("trigram"));
}

// A trigram index has no terms shorter than three characters, so shorter pieces are dropped
// instead of making the whole query match nothing. For example, amox 500 mg becomes "amox" AND
// "500".
QString DrugCatalogueImport::matchExpression(const QString& query)
{
    const QString q = TextUtils::trim(query);
    if (q.size() < 3)
        return {};
    static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    QStringList kept;
    for (const QString& piece : q.split(spaces, Qt::SkipEmptyParts)) {
        QString cleaned = piece;
        // Quotes are removed before the piece is wrapped in its own, otherwise one inside it would
        // end the phrase early and the rest would be read as FTS5 syntax. The length is checked
        // afterwards, so "ab" typed with its quotes counts as two characters and is dropped.
        cleaned.remove(u'"');
        cleaned = TextUtils::trim(cleaned);
        if (cleaned.size() >= 3)
            kept << u'"' + cleaned + u'"';
    }
    return kept.join(QStringLiteral(" AND "));
}

QList<JsonObject> DrugCatalogueImport::searchIndexed(Database& db, const QString& query)
{
    const QString expression = matchExpression(query);
    if (expression.isEmpty())
        return {};
    // The index ranks its matches and only the best 50 are joined to their rows: a three-letter
    // query can match thousands of medicines, and joining each before the sort would read every
    // one of their rows for nothing.
    QList<JsonObject> out;
    // bm25 gives better matches lower numbers, so ascending order puts the best first. The outer
    // ORDER BY is needed as well, because a join does not promise to keep the order of its
    // subquery.
    for (const SqlRow& row : db.query(QStringLiteral("SELECT d.id, d.name, d.composition, d.type, d.manufacturer FROM "
                                                     "(SELECT rowid, bm25(drugs_fts) AS score FROM drugs_fts WHERE "
                                                     "drugs_fts MATCH ? ORDER BY score LIMIT ?) f "
                                                     "JOIN drugs d ON d.id = f.rowid ORDER BY f.score"),
                                      {expression, qint64(searchLimit)}))
        out << rowObject(row);
    return out;
}

int DrugCatalogueImport::count(Database& db)
{
    const QList<SqlRow> rows = db.query(QStringLiteral("SELECT count(*) AS c FROM drugs"));
    return rows.isEmpty() ? 0 : int(rows.first().value(QStringLiteral("c")).toInteger());
}

QList<JsonObject> DrugCatalogueImport::parse(const QString& text)
{
    const QString trimmed = TextUtils::trim(text);
    QList<JsonObject> out;
    if (trimmed.startsWith(u'[')) {
        const JsonReader::Result read = JsonReader::read(trimmed.toUtf8());
        if (!read.ok() || !read.value.isArray())
            throw FormatError(QStringLiteral("drug_catalogue_unreadable"));
        for (const JsonValue& element : read.value.toArray())
            if (element.isObject())
                out << element.toObject();
        return out;
    }
    // Each line is decoded by itself, so an object spread over several lines is not put together.
    // Either line-end character ends a line; a CR LF pair yields an empty line between the two,
    // which is skipped.
    qsizetype start = 0;
    const qsizetype n = trimmed.size();
    while (start < n) {
        qsizetype end = start;
        while (end < n && trimmed.at(end) != u'\n' && trimmed.at(end) != u'\r')
            ++end;
        const QString line = TextUtils::trim(QStringView(trimmed).mid(start, end - start));
        if (!line.isEmpty())
            if (auto object = tryDecodeObject(line))
                out << std::move(*object);
        start = end + 1;
    }
    return out;
}

DrugCatalogueImportReport DrugCatalogueImport::import(Database& db, const QList<JsonObject>& medicines,
                                                       const std::function<void(int)>& afterChunk)
{
    DrugCatalogueImportReport report;
    if (medicines.isEmpty())
        return report;
    int committed = 0;
    try {
        // This comes before the duplicates are removed so that its delete trigger is in place and
        // takes their ingredient rows along. It also adds the source and licence columns the
        // insert below names.
        installIngredients(db);
        ensureUniqueName(db);
        const QString insert = QStringLiteral(
            "INSERT OR REPLACE INTO drugs (name, composition, type, manufacturer, source, licence) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        for (qsizetype first = 0; first < medicines.size(); first += chunkSize) {
            // The last chunk may be short: 4,500 medicines give 0 to 2000, 2000 to 4000 and 4000
            // to 4500, the upper bound excluded.
            const qsizetype last = std::min<qsizetype>(first + chunkSize, medicines.size());
            const int written = db.transaction([&](Database& tx) {
                QList<qint64> ids;
                QStringList compositions;
                for (qsizetype i = first; i < last; ++i) {
                    const JsonObject& medicine = medicines.at(i);
                    const QString name = field(medicine, "name");
                    // Nameless objects are skipped before either list grows, which keeps ids and
                    // compositions equally long, and they are not counted.
                    if (name.isEmpty())
                        continue;
                    const QString composition = field(medicine, "composition");
                    compositions << composition;
                    // Replacing deletes the old row and inserts a new one, so a known medicine can
                    // get a new id. The ingredient rows must use the id returned here.
                    ids << tx.execute(insert, {name, composition, field(medicine, "type"), field(medicine, "manufacturer"),
                                               field(medicine, "source"), field(medicine, "licence")})
                               .lastInsertRowId;
                }
                writeMolecules(tx, ids, compositions);
                return int(ids.size());
            });
            // Added only once the transaction has returned, so a chunk that throws is not counted.
            committed += written;
            if (afterChunk)
                afterChunk(committed);
        }
        // A name repeated within a chunk can leave ingredient rows under the id of its replaced
        // first row, because the molecules are written after all the medicines. This sweep removes
        // them, and its failure does not turn a finished import into a failed one.
        try {
            db.execute(QStringLiteral("DELETE FROM drug_ingredients WHERE drug_id NOT IN (SELECT id FROM drugs)"));
        } catch (const std::exception&) {
            // Leftover rows name no medicine; the next import removes them.
        }
        report.imported = committed;
        return report;
    } catch (const std::exception& e) {
        catalogueLog(QStringLiteral("[DrugCatalogue] import failed: ") + errorText(e));
        report.imported = committed;
        report.failure = errorText(e);
        return report;
    }
}
