/*
 * Answers PIN lookups from a database table that is filled once from a CSV list. A lookup starts
 * the load, does not use its outcome, and queries whatever the table holds at that moment. A
 * version setting records that the load has finished, so it is written last and checked first.
 */
#include "services/pincode_directory.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/local_db/local_db_service.h"
#include "storage/database.h"

#include <QFile>
#include <QHash>
#include <QStringList>

// Q_INIT_RESOURCE cannot be used inside a namespace, hence this file-level function.
static void initPincodeAssets() { Q_INIT_RESOURCE(halvyra_assets); }

const QString PincodeDirectory::kVersionSetting = QStringLiteral("pincode_directory_version");
const QString PincodeDirectory::kAssetPath = QStringLiteral(":/halvyra/assets/data/india_pincode_directory.csv");

// An empty reader is replaced by the shipped list, so _assetReader can be called without a check.
PincodeDirectory::PincodeDirectory(LocalDbService* db, std::function<QByteArray()> assetReader)
    : _db(db), _assetReader(assetReader ? std::move(assetReader) : std::function<QByteArray()>(&readShippedList))
{
}

PincodeDirectory::~PincodeDirectory() = default;

QByteArray PincodeDirectory::readShippedList()
{
    initPincodeAssets();
    QFile file(kAssetPath);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("pincode_asset_missing");
    return file.readAll();
}

bool PincodeDirectory::isPin(QStringView pin)
{
    // The text is measured as given, so callers trim it first.
    if (pin.size() != 6)
        return false;
    // "Reads as an integer": an optional sign and digits; six characters of them.
    bool ok = false;
    (void)pin.toInt(&ok);
    return ok;
}

std::optional<PincodePlace> PincodeDirectory::lookup(QStringView raw)
{
    const QStringView pin = raw.trimmed();
    if (!isPin(pin))
        return std::nullopt;
    try {
        const std::shared_ptr<Database> db = _db ? _db->database() : nullptr;
        if (!db)
            return std::nullopt;
        ensureLoaded();
        // Until a first load has created the table this statement can throw; the catch below turns
        // that into nullopt.
        const QList<SqlRow> rows = db->query(
            QStringLiteral("SELECT locality, district FROM pincode_directory WHERE pin = ? LIMIT 1"), {pin.toString()});
        if (rows.isEmpty())
            return std::nullopt;
        return PincodePlace{rows.first().at(0).toText(), rows.first().at(1).toText()};
    } catch (...) {
        return std::nullopt;
    }
}

std::shared_future<void> PincodeDirectory::ensureLoaded()
{
    return _load.start([this] {
        try {
            _ensureLoaded();
        } catch (...) {
            // The table is as it was and the setting unset: the next lookup tries again.
            HV_DEBUG("[Pincode] ", QStringLiteral("Directory load failed: ") + HalvyraError::typeNameOf(std::current_exception()));
        }
    });
}

void PincodeDirectory::_ensureLoaded()
{
    const std::shared_ptr<Database> db = _db ? _db->database() : nullptr;
    if (!db)
        return;
    if (_db->getSetting(kVersionSetting) == u"1")
        return;
    // Read and parsed before the table is touched. An empty result returns without setting the
    // version, so old rows stay and a later call tries again.
    const QList<Row> rows = parseDirectoryCsv(QString::fromUtf8(_assetReader()));
    if (rows.isEmpty())
        return;
    db->execute(QStringLiteral("CREATE TABLE IF NOT EXISTS pincode_directory (pin TEXT PRIMARY KEY, "
                               "locality TEXT NOT NULL, district TEXT NOT NULL, state TEXT NOT NULL)"));
    // Delete and inserts commit together, so readers do not find a half-filled table.
    db->transaction([&](Database& tx) {
        tx.execute(QStringLiteral("DELETE FROM pincode_directory"));
        const QString insert = QStringLiteral(
            "INSERT OR REPLACE INTO pincode_directory (pin, locality, district, state) VALUES (?, ?, ?, ?)");
        for (const Row& row : rows)
            tx.execute(insert, {row.pin, row.locality, row.district, row.state});
    });
    // Set only after the commit. If this write fails the load is repeated later, which is harmless
    // because it starts by deleting the old rows.
    _db->saveSetting(kVersionSetting, QStringLiteral("1"));
    HV_DEBUG("[Pincode] ", QStringLiteral("Directory loaded: %1 PINs").arg(rows.size()));
}

QList<PincodeDirectory::Row> PincodeDirectory::parseDirectoryCsv(QStringView text)
{
    QList<Row> rows;
    QHash<QString, qsizetype> index;
    for (QStringView rawLine : text.split(u'\n')) {
        const QStringView line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QList<QStringView> fields = line.split(u',');
        if (fields.size() < 4 || fields[0] == u"pin")
            continue;
        const QStringView pin = fields[0].trimmed();
        if (!isPin(pin))
            continue;
        // Everything from the fourth field on belongs to the state, so commas inside it survive:
        // fields "A" and " B" are joined again as "A, B".
        QStringList state;
        for (qsizetype i = 3; i < fields.size(); ++i)
            state.append(fields[i].toString());
        Row row{pin.toString(), fields[1].trimmed().toString(), fields[2].trimmed().toString(),
                state.join(u',').trimmed()};
        const auto it = index.constFind(row.pin);
        if (it != index.cend()) {
            rows[*it] = std::move(row);
        } else {
            // The size before the append is the index the new row will get, and row.pin must be
            // read before the row is moved.
            index.insert(row.pin, rows.size());
            rows.append(std::move(row));
        }
    }
    return rows;
}
