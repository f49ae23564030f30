/*
 * Reads and writes the store room through the local database and works out from the records what
 * is on the shelf. Reads parse the stored text on every call; overview joins items, batches and
 * issues into standings, and alerts counts those. A write asks legacyWritesAllowed, reads the
 * current records, builds the new one, asks again and hands legacyWriteGuard to the save. saveItem
 * and receive rewrite a whole array under one mutex, while dispense adds a separate document. The
 * checks share a process-wide flag, from which dispense picks its refusal sentence.
 */
#include "services/stock/stock_store.h"
#include "services/media/local_document_write_authorization_revoked.h"

#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/save_setting_options.h"
#include "services/media/local_document_store.h"
#include "services/stock/stock.h"
#include "services/sync/inventory_migration_policy.h"
#include "storage/database.h"

#include <algorithm>
#include <mutex>

const QString StockStore::kItemsKey = QStringLiteral("template_stock_items");
const QString StockStore::kBatchesKey = QStringLiteral("template_stock_batches");
const QString StockStore::kIssueDocType = QStringLiteral("stock_issue");
const QString StockStore::kReadOnlyRefusal =
    QStringLiteral("Legacy store-room writes are unavailable while the inventory projection is active.");

namespace {

const QString kAuthorityUnavailable = QStringLiteral("inventory_projection_authority_unavailable");
const QString kMarkerInvalid = QStringLiteral("inventory_cutover_marker_invalid");
constexpr qsizetype kDiagnosticLimit = 128;

// Shared by all StockStore objects in the process; both fields are read and written only while the
// mutex is held.
struct CutOverState {
    std::mutex mutex;
    bool readOnly = false;
    std::optional<QString> diagnostic;
};

CutOverState& cutOver()
{
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
    // other statics are initialised.
    static CutOverState state;
    return state;
}

// Replaces any diagnostic already set. Once raised here, the flag comes down only through
// resetCutOverState.
void markReadOnly(const QString& diagnostic)
{
    CutOverState& state = cutOver();
    std::lock_guard lock(state.mutex);
    state.readOnly = true;
    state.diagnostic = diagnostic;
}

// One writer of the two arrays at a time on this device: each write reads the whole array and
// writes it back, and two overlapping ones would otherwise keep only the later array.
std::mutex& arrayWriters()
{
    static std::mutex mutex;
    return mutex;
}

QString contentText(const SqlValue& value)
{
    // Content may come back as a blob or as text; a blob is decoded as UTF-8 and an SQL null
    // becomes an empty string.
    if (value.type() == SqlValue::Type::Blob)
        return QString::fromUtf8(value.blob());
    return value.isNull() ? QString() : value.toText();
}

}  // namespace

StockStore::StockStore(LocalDbService& db, std::shared_ptr<const Clock> clock) : _db(db), _clock(std::move(clock))
{
    // Without a clock of its own the store borrows the database service's. The deleter does
    // nothing because the store does not own that clock, so the service must outlive the store.
    if (!_clock)
        _clock = std::shared_ptr<const Clock>(&_db.clock(), [](const Clock*) {});
}

ClinicDateTime StockStore::nowLocal() const
{
    return ClinicDateTime::now(*_clock).toLocal();
}

// --- the cut-over state

bool StockStore::legacyReadOnly()
{
    CutOverState& state = cutOver();
    std::lock_guard lock(state.mutex);
    return state.readOnly;
}

std::optional<QString> StockStore::migrationDiagnostic()
{
    CutOverState& state = cutOver();
    std::lock_guard lock(state.mutex);
    return state.diagnostic;
}

// Changes only the text: clearing the diagnostic does not lift the read-only flag.
void StockStore::setMigrationDiagnostic(const std::optional<QString>& text)
{
    const QString trimmed = text ? TextUtils::trim(*text) : QString();
    CutOverState& state = cutOver();
    std::lock_guard lock(state.mutex);
    if (trimmed.isEmpty())
        state.diagnostic.reset();
    else
        state.diagnostic = trimmed.left(kDiagnosticLimit);
}

void StockStore::resetCutOverState()
{
    CutOverState& state = cutOver();
    std::lock_guard lock(state.mutex);
    state.readOnly = false;
    state.diagnostic.reset();
}

bool StockStore::legacyWritesAllowed() const
{
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return false;
    try {
        if (!InventoryMigrationPolicy::markerPresent(*db))
            return true;
    } catch (const std::exception&) {
    }
    // Reached when the marker exists and also when testing for it threw: a failed test counts as a
    // cut-over, so doubt blocks the write.
    markReadOnly(kAuthorityUnavailable);
    return false;
}

// Looks for the marker through the transaction it is given, which catches a cut-over that came
// after the caller's last legacyWritesAllowed. A test that throws refuses too, but leaves its own
// diagnostic, so the two causes can be told apart.
bool StockStore::legacyWriteGuard(Database& tx)
{
    bool present = false;
    try {
        present = InventoryMigrationPolicy::markerPresent(tx);
    } catch (const std::exception&) {
        markReadOnly(kMarkerInvalid);
        return false;
    }
    if (present) {
        markReadOnly(kAuthorityUnavailable);
        return false;
    }
    return true;
}

// --- reads

JsonArray StockStore::storedArray(const QString& key) const
{
    const std::optional<QString> text = _db.getSetting(key);
    if (!text || TextUtils::trim(*text).isEmpty())
        return {};
    const JsonReader::Result read = JsonReader::read(text->toUtf8());
    // Text that does not parse and JSON that is not an array give the same empty result as a
    // setting that was never saved.
    if (!read.ok() || !read.value.isArray())
        return {};
    return read.value.toArray();
}

QList<StockItem> StockStore::items() const
{
    QList<StockItem> out;
    for (const JsonValue& element : storedArray(kItemsKey))
        if (std::optional<StockItem> item = StockItem::tryFromJson(element))
            out.append(std::move(*item));
    return out;
}

QList<StockBatch> StockStore::batches() const
{
    QList<StockBatch> out;
    for (const JsonValue& element : storedArray(kBatchesKey))
        if (std::optional<StockBatch> batch = StockBatch::tryFromJson(element))
            out.append(std::move(*batch));
    return out;
}

QList<StockIssue> StockStore::issues() const
{
    QList<StockIssue> out;
    const std::shared_ptr<Database> db = _db.database();
    if (!db)
        return out;
    // The document type is bound as a parameter, while the live predicate is joined in as SQL
    // text.
    const QList<SqlRow> rows = db->query(QStringLiteral("SELECT file_content FROM local_documents WHERE doc_type = ?1 AND ")
                                             + LocalDocumentStore::kLivePredicate,
                                         {kIssueDocType});
    for (const SqlRow& row : rows) {
        const JsonReader::Result read = JsonReader::read(contentText(row.at(0)).toUtf8());
        // A document that does not parse is skipped, as is one tryFromJson rejects below, so
        // neither takes part in the standings.
        if (!read.ok())
            continue;
        if (std::optional<StockIssue> issue = StockIssue::tryFromJson(read.value))
            out.append(std::move(*issue));
    }
    return out;
}

QList<ItemStanding> StockStore::overview() const
{
    // Taken once, so every item is judged against the same moment. The three lists are likewise
    // loaded once and shared by all items instead of being queried for each.
    const ClinicDateTime now = nowLocal();
    const QList<StockItem> all = items();
    const QList<StockBatch> stored = batches();
    const QList<StockIssue> issued = issues();
    QList<ItemStanding> out;
    for (const StockItem& item : all)
        if (item.active)
            out.append(ItemStanding{item, Stock::standings(stored, issued, item.id), now});
    // Comparing code units puts "Zinc" before "aspirin", since Z is 90 and a is 97. The stable
    // sort keeps items of equal name in their stored order.
    std::stable_sort(out.begin(), out.end(), [](const ItemStanding& a, const ItemStanding& b) {
        return QStringView(a.item.name).compare(QStringView(b.item.name), Qt::CaseSensitive) < 0;
    });
    return out;
}

StockAlerts StockStore::alerts() const
{
    StockAlerts alerts;
    for (const ItemStanding& standing : overview()) {
        if (standing.isLow())
            ++alerts.lowItems;
        // Counts batches, not items: an item with two expiring batches and one expired batch in
        // stock adds 3 here, but at most 1 to lowItems. Inactive items add nothing, as overview
        // leaves them out.
        alerts.expiringBatches += int(standing.expiringWithin().size() + standing.expiredWithStock().size());
    }
    return alerts;
}

// --- writes

void StockStore::writeArray(const QString& key, const JsonArray& array) const
{
    SaveSettingOptions options;
    // The guard travels with the save so that the marker is tested again at the write itself; the
    // callers' own tests end before it starts.
    options.writeGuard = &StockStore::legacyWriteGuard;
    _db.saveSetting(key, QString::fromUtf8(JsonWriter::write(JsonValue(array))), options);
}

std::optional<StockItem> StockStore::saveItem(const QString& name, qint64 reorderLevel, const QString& unit) const
{
    const QString trimmed = TextUtils::trim(name);
    if (!legacyWritesAllowed() || trimmed.isEmpty())
        return std::nullopt;
    std::lock_guard lock(arrayWriters());
    // The stored elements stay as they are, those this version cannot read included: a peer's
    // newer item is never dropped by a write made here.
    JsonArray list = storedArray(kItemsKey);
    StockItem item;
    item.id = SecureRandom::uuidV4();
    item.name = trimmed;
    item.unit = TextUtils::trim(unit);
    // A negative level is stored as 0, so -5 becomes "never warn".
    item.reorderLevel = std::max<qint64>(reorderLevel, 0);
    item.active = true;
    list.append(JsonValue(item.toJson()));
    // The marker may have appeared while this call waited for the mutex or read the array. Nothing
    // has been written yet, so leaving here keeps the setting as it was.
    if (!legacyWritesAllowed())
        return std::nullopt;
    writeArray(kItemsKey, list);
    return item;
}

std::optional<StockBatch> StockStore::receive(const QString& batchNo, const std::optional<ClinicDateTime>& expiry,
                                              const QString& itemId, qint64 quantity) const
{
    if (!legacyWritesAllowed() || TextUtils::trim(itemId).isEmpty() || quantity < 1)
        return std::nullopt;
    std::lock_guard lock(arrayWriters());
    JsonArray list = storedArray(kBatchesKey);
    StockBatch batch;
    batch.id = SecureRandom::uuidV4();
    batch.itemId = itemId;
    batch.batchNo = TextUtils::trim(batchNo);
    // Kept as passed, without rounding to a day. isExpired compares it with a local midnight, so
    // callers hand in the local midnight of the picked day.
    batch.expiry = expiry;
    batch.quantityReceived = quantity;
    batch.receivedAt = ClinicDateTime::now(*_clock).toUtc();
    list.append(JsonValue(batch.toJson()));
    if (!legacyWritesAllowed())
        return std::nullopt;
    writeArray(kBatchesKey, list);
    return batch;
}

StockDispenseResult StockStore::dispense(const QString& batchId, const std::optional<QString>& encounterId,
                                         const QString& itemId, const QString& patientId, qint64 quantity) const
{
    auto refused = [](const QString& sentence) { return StockDispenseResult{std::nullopt, sentence}; };
    const QString notRecorded = QStringLiteral("That could not be recorded, so nothing was dispensed.");
    // The sentence of a refused write: the cut-over's, or (no open database) that nothing was kept.
    auto blocked = [&] { return refused(legacyReadOnly() ? kReadOnlyRefusal : notRecorded); };
    if (!legacyWritesAllowed())
        return blocked();
    const ClinicDateTime now = nowLocal();
    // The standings are worked out again from the stored records instead of being taken from the
    // caller, so issues recorded since a screen was filled are counted.
    const QList<BatchStanding> standings = Stock::standings(batches(), issues(), itemId);
    const auto standing = std::find_if(standings.begin(), standings.end(),
                                       [&](const BatchStanding& s) { return s.batch.id == batchId; });
    // Only the batches of itemId were searched, so an existing batch of another item is refused
    // here as well.
    if (standing == standings.end())
        return refused(QStringLiteral("That batch is not in the store room."));
    if (const std::optional<QString> refusal = Stock::refusalFor(now, quantity, *standing))
        return refused(*refusal);
    if (!legacyWritesAllowed())
        return blocked();

    StockIssue issue;
    issue.id = SecureRandom::uuidV4();
    issue.itemId = itemId;
    issue.batchId = batchId;
    issue.patientId = patientId;
    issue.quantity = quantity;
    // The same moment that refusalFor judged, so the recorded time agrees with the expiry
    // decision.
    issue.issuedAt = now.toUtc();
    issue.encounterId = encounterId.value_or(QString());
    LocalDocumentSaveOptions options;
    options.fileContent = issue.toJsonText();
    options.writeGuard = &StockStore::legacyWriteGuard;
    bool written = false;
    // Only a revoked authorization becomes a refusal sentence; any other exception passes through
    // to the caller.
    try {
        written = _db.localDocuments().saveLocalDocument(kIssueDocType, QStringLiteral("Dispensed"),
                                                         LocalDocumentStore::kTextPayload, issue.id, patientId,
                                                         QStringLiteral("dispensed"), options);
    } catch (const LocalDocumentWriteAuthorizationRevoked&) {
        return refused(kReadOnlyRefusal);
    }
    // The save can also report failure without throwing, and the issue built above is then
    // discarded so that the answer carries a refusal alone.
    if (!written)
        return refused(notRecorded);
    return StockDispenseResult{issue, std::nullopt};
}
