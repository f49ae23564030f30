/*
 * Keeps lab orders and results as text documents of the patient and the test panel as a setting.
 * An order is written by order(), then written again under the same id when it is cancelled or
 * when a result closes it. Reads decode the stored JSON and skip documents that do not decode. The
 * database, document store and settings are reached through callables looked up on each call; a
 * missing one gives an empty or failed answer, except that savePanel throws.
 */
#include "services/labs/lab_store.h"

#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/media/local_document_store.h"
#include "services/patient_number.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "utils/value_text.h"

#include <algorithm>

const QString LabStore::kPanelKey = QStringLiteral("template_lab_panel");

namespace {

const QString kOrderType = QStringLiteral("lab_order");
const QString kResultType = QStringLiteral("lab_result");

// Orders with equal times keep the order they were read in. saveResult relies on the oldest coming
// first to choose which one to close.
void sortOldestFirst(QList<LabOrder>& orders)
{
    std::stable_sort(orders.begin(), orders.end(), [](const LabOrder& a, const LabOrder& b) { return a.orderedOn < b.orderedOn; });
}

// Used for matching only: " TSH" and "tsh" compare equal, while the stored names keep their case.
QString folded(const QString& name) { return TextUtils::trim(name).toLower(); }

// The order's own id serves as the document id, so cancelling or closing must pass on the id
// unchanged.
LocalTextDocument orderDocument(const LabOrder& order)
{
    return {kOrderType, LabStore::orderFileName(order), order.id, order.patientId,
            QStringLiteral("lab ordered ") + order.analyte, order.encode()};
}

LocalTextDocument resultDocument(const LabResult& result)
{
    return {kResultType, LabStore::resultFileName(result), result.id, result.patientId,
            QStringLiteral("lab ") + result.analyte, result.encode()};
}

}  // namespace

LabStore::LabStore(Dependencies dependencies) : _deps(std::move(dependencies))
{
    // The system clock is not owned here, so the deleter does nothing; a default one would try to
    // delete it. From here on the clock is never null, which is why now() does not check it.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
}

const QStringList& LabStore::shippedPanel()
{
    // Built once and kept for the life of the program, so returning a reference is valid.
    static const QStringList names{
        QStringLiteral("Haemoglobin"),       QStringLiteral("Total leucocyte count"), QStringLiteral("Platelet count"),
        QStringLiteral("Fasting blood sugar"), QStringLiteral("Post-prandial blood sugar"), QStringLiteral("HbA1c"),
        QStringLiteral("Serum creatinine"),  QStringLiteral("Blood urea"),          QStringLiteral("Total cholesterol"),
        QStringLiteral("LDL cholesterol"),   QStringLiteral("HDL cholesterol"),     QStringLiteral("Triglycerides"),
        QStringLiteral("TSH"),               QStringLiteral("SGPT (ALT)"),          QStringLiteral("Vitamin D"),
    };
    return names;
}

Instant LabStore::now() const { return _deps.clock->now(); }

QString LabStore::orderFileName(const LabOrder& order) { return QStringLiteral("Ordered: ") + order.analyte; }

QString LabStore::resultFileName(const LabResult& result) { return result.analyte + u' ' + result.value; }

QList<LabOrder> LabStore::pending() const
{
    const std::shared_ptr<Database> db = _deps.database ? _deps.database() : nullptr;
    if (!db || !db->isOpen())
        return {};
    // Every live order row is read: whether an order is outstanding is in its JSON, so a cap
    // on rows would drop outstanding orders behind closed ones. The cap applies to what is kept.
    // The type is written out so that the partial index of order rows serves the read.
    const auto rows = db->query(QStringLiteral("SELECT file_content FROM local_documents WHERE doc_type = 'lab_order' AND ")
                                + LocalDocumentStore::kLivePredicate);
    QList<LabOrder> out;
    for (const SqlRow& row : rows) {
        const std::optional<LabOrder> order = LabOrder::tryDecode(row.values().at(0).toText());
        if (order && order->isOutstanding())
            out.append(*order);
    }
    // The sort has to come before the cut: the cap then keeps the orders that have waited longest
    // and drops the newest.
    sortOldestFirst(out);
    if (out.size() > kPendingLimit)
        out.resize(kPendingLimit);
    return out;
}

QStringList LabStore::panel() const
{
    const std::optional<QString> stored = _deps.getSetting ? _deps.getSetting(kPanelKey) : std::nullopt;
    // A missing or blank setting, text that is not JSON, JSON that is not an array and an array
    // without usable names all lead to the shipped panel, so the panel is never empty.
    if (!stored || TextUtils::trim(*stored).isEmpty())
        return shippedPanel();
    const JsonReader::Result read = JsonReader::read(stored->toUtf8());
    const JsonArray* array = read.ok() ? read.value.arrayPtr() : nullptr;
    if (!array)
        return shippedPanel();
    QStringList names;
    for (const JsonValue& element : *array) {
        if (element.isNull())
            continue;
        // Elements that are not strings are taken in their text form. The stored array ["TSH",
        // null, " Vitamin D "] gives "TSH" and "Vitamin D"; order and duplicates are kept.
        const QString name = TextUtils::trim(ValueText::of(element));
        if (!name.isEmpty())
            names.append(name);
    }
    return names.isEmpty() ? shippedPanel() : names;
}

void LabStore::savePanel(const QStringList& names) const
{
    JsonArray array;
    for (const QString& name : names) {
        const QString trimmed = TextUtils::trim(name);
        if (!trimmed.isEmpty())
            array.append(trimmed);
    }
    // Throws so that the caller cannot take an unsaved panel for a saved one. An empty list is
    // still saved, as an empty array, and panel() then answers with the shipped names.
    if (!_deps.saveSetting)
        throw StateError(QStringLiteral("Local database is unavailable."));
    _deps.saveSetting(kPanelKey, QString::fromUtf8(JsonWriter::write(JsonValue(array))));
}

QList<LabOrder> LabStore::ordersFor(const QString& patientId) const
{
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    if (!documents)
        return {};
    QList<LabOrder> out;
    for (const SyncStoredRow& row : documents->getLocalDocumentsForPatient(patientId)) {
        // The store is asked by patient, not by type, so other documents are passed over here
        // before decoding.
        if (ValueText::of(row.value(QStringLiteral("doc_type")).json()) != kOrderType)
            continue;
        if (auto order = LabOrder::tryDecode(ValueText::of(row.value(QStringLiteral("file_content")).json())))
            out.append(*order);
    }
    sortOldestFirst(out);
    return out;
}

QList<LabResult> LabStore::resultsFor(const QString& patientId) const
{
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    if (!documents)
        return {};
    QList<LabResult> out;
    for (const SyncStoredRow& row : documents->getLocalDocumentsForPatient(patientId)) {
        if (ValueText::of(row.value(QStringLiteral("doc_type")).json()) != kResultType)
            continue;
        if (auto result = LabResult::tryDecode(ValueText::of(row.value(QStringLiteral("file_content")).json())))
            out.append(*result);
    }
    // Newest first, the reverse of the orders above; results with equal times keep the order they
    // were read in.
    std::stable_sort(out.begin(), out.end(), [](const LabResult& a, const LabResult& b) { return a.reportedOn > b.reportedOn; });
    return out;
}

std::optional<LabOrder> LabStore::order(const QString& analyte, const QString& patientId) const
{
    LabOrder order;
    order.analyte = TextUtils::trim(analyte);
    if (order.analyte.isEmpty())
        return std::nullopt;
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    if (!documents)
        return std::nullopt;
    order.id = SecureRandom::uuidV4();
    order.patientId = patientId;
    order.orderedOn = now();
    // The order is handed back only once the batch reports success, so a caller never holds one
    // that was not stored.
    if (!documents->saveTextDocumentBatch([&](Database&) { return QList<LocalTextDocument>{orderDocument(order)}; }))
        return std::nullopt;
    return order;
}

bool LabStore::cancel(const LabOrder& order) const
{
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    if (!documents)
        return false;
    // Works on a copy, so the caller's order keeps its old state whether or not the write
    // succeeds. Everything but the cancelled moment is carried over.
    LabOrder cancelled = order;
    cancelled.cancelledOn = now();
    return documents->saveTextDocumentBatch([&](Database&) { return QList<LocalTextDocument>{orderDocument(cancelled)}; });
}

std::optional<LabResult> LabStore::saveResult(const QString& analyte, const QString& patientId, const QString& value,
                                              const QString& unit, std::optional<double> refLow,
                                              std::optional<double> refHigh) const
{
    LabResult result;
    result.analyte = TextUtils::trim(analyte);
    result.value = TextUtils::trim(value);
    // Checked before anything is looked up or written, because tryFromJson would refuse such a
    // result when reading it back.
    if (result.analyte.isEmpty() || result.value.isEmpty())
        return std::nullopt;
    LocalDocumentStore* documents = _deps.documents ? _deps.documents() : nullptr;
    if (!documents)
        return std::nullopt;
    result.id = SecureRandom::uuidV4();
    result.patientId = patientId;
    result.unit = TextUtils::trim(unit);
    result.refLow = refLow;
    result.refHigh = refHigh;
    result.reportedOn = now();
    // The result and the order it closes are returned as one batch, built inside the store's
    // transaction. The result goes in first and is saved even when no order matches.
    const bool stored = documents->saveTextDocumentBatch([&](Database& tx) {
        QList<LocalTextDocument> writes{resultDocument(result)};
        // The patient's orders as this transaction sees them, so that two results entered at
        // once never close the same order and a closed order is never reopened.
        const auto rows = tx.query(QStringLiteral("SELECT file_content FROM local_documents WHERE patient_id = ? AND "
                                                  "doc_type = ? AND ")
                                       + LocalDocumentStore::kLivePredicate,
                                   {PatientNumber::canonical(patientId), kOrderType});
        QList<LabOrder> orders;
        for (const SqlRow& row : rows)
            if (auto order = LabOrder::tryDecode(row.values().at(0).toText()))
                orders.append(*order);
        // Fixes which order is closed when several match. With TSH ordered on 1 March and again on
        // 5 March, the first TSH result closes the one of 1 March and the next result the one of 5
        // March.
        sortOldestFirst(orders);
        const QString name = folded(result.analyte);
        for (const LabOrder& order : orders) {
            // Cancelled and already closed orders are passed over, so a late result does not
            // attach to them.
            if (!order.isOutstanding() || folded(order.analyte) != name)
                continue;
            LabOrder closed = order;
            // Setting the result id is what ends the outstanding state; the order stays stored and
            // now points to its result.
            closed.resultId = result.id;
            writes.append(orderDocument(closed));
            // One result closes at most one order.
            break;
        }
        return writes;
    });
    if (!stored)
        return std::nullopt;
    return result;
}

QString LabStore::patientNameFor(const QString& patientId) const
{
    const std::optional<QString> name = _deps.patientName ? _deps.patientName(patientId) : std::nullopt;
    // An empty name is treated like a missing one, and the patient id is shown instead.
    return name && !name->isEmpty() ? *name : patientId;
}
