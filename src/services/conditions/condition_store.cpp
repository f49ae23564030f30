/*
 * Keeps problem-list entries as JSON text inside local documents and reads them back with a
 * statement of how complete the read was. A save builds an entry, encodes it and hands it to the
 * injected document writer. Both reads pass stored rows through one strict decoder, so whatever a
 * save writes has to satisfy that decoder. The per-patient read merges the spellings of a number
 * and keeps good entries beside bad ones, while the clinic-wide read gives up at the first bad
 * row.
 */
#include "services/conditions/condition_store.h"

#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/conditions/condition_tags.h"
#include "services/conditions/problem_list.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_document_store.h"
#include "services/patient_number.h"
#include "services/patients/patient_identity_queries.h"
#include "storage/database.h"

#include <QHash>
#include <QSet>
#include <algorithm>

const QString ConditionStore::kDocType = QStringLiteral("condition");

namespace {

// A blob is taken as UTF-8, a null becomes an empty string, and a value that is not a string is
// written out as JSON, so a number 42 reads as "42".
QString textOf(const SyncStoredRow& row, const QString& column)
{
    const SyncStoredValue& value = row.value(column);
    if (const QByteArray* blob = value.blobPtr())
        return QString::fromUtf8(*blob);
    const JsonValue& json = value.json();
    if (json.isNull())
        return QString();
    if (const QString* text = json.stringPtr())
        return *text;
    return QString::fromUtf8(JsonWriter::write(json));
}

}  // namespace

ConditionStore::ConditionStore(Dependencies deps) : _deps(std::move(deps))
{
    // Saving dereferences the clock without a check, so a missing one is replaced here. The empty
    // deleter lets the shared pointer refer to the system clock without owning it.
    if (!_deps.clock)
        _deps.clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
}

// The lambdas and the clock pointer refer to the database service without owning it, so the
// service must outlive the returned store and its copies.
ConditionStore ConditionStore::forLocalDb(LocalDbService& db, int cap)
{
    Dependencies deps;
    deps.cap = cap;
    deps.database = [&db] { return db.database(); };
    deps.documentsFor = [&db](const QString& patientId) { return db.localDocuments().getLocalDocumentsForPatient(patientId); };
    deps.aliases = [](const QString& canonical) {
        QStringList out = PatientNumber::identifierAliases(canonical);
        for (const QString& spelling : PatientIdentityQueries::patientIdentityAliases(canonical).aliases)
            if (!spelling.isEmpty() && !out.contains(spelling))
                out.append(spelling);
        return out;
    };
    deps.saveDocument = [&db](const QString& id, const QString& label, const QString& patient, const QString& searchTags,
                              const QString& json, const std::optional<LocalWriteBinding>& binding) {
        LocalDocumentSaveOptions options;
        options.fileContent = json;
        if (binding) {
            LocalDocumentBinding b;
            // The handle's address is passed on as a plain number, which neither owns the database
            // nor keeps it open.
            b.handle = reinterpret_cast<std::uintptr_t>(binding->database.get());
            b.isCurrent = binding->isCurrent;
            b.isCurrentInTransaction = binding->isCurrentInTransaction;
            options.binding = b;
        }
        return db.localDocuments().saveLocalDocument(kDocType, label, LocalDocumentStore::kTextPayload, id, patient,
                                                     searchTags, options);
    };
    deps.getSetting = [&db](const QString& key) { return db.getSetting(key); };
    deps.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
    deps.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    return ConditionStore(std::move(deps));
}

// The tag goes in as spelled and in normal form: label "High BP" with tag "Hypertension" gives
// "condition High BP Hypertension hypertension". Without a tag, the trim removes the separators
// left at the end.
QString ConditionStore::searchTags(const QString& label, const QString& tag)
{
    return (QStringLiteral("condition ") + label + QLatin1Char(' ') + tag + QLatin1Char(' ') + ConditionTags::normalise(tag))
        .trimmed();
}

std::optional<PatientCondition> ConditionStore::decodeConditionRow(const SyncStoredRow& row,
                                                                   const std::optional<QString>& expectedPatientId)
{
    // A padded id is refused, not trimmed, because it must equal the id inside the content
    // exactly.
    const QString* id = row.value(QStringLiteral("id")).json().stringPtr();
    if (!id || id->trimmed().isEmpty() || id->trimmed() != *id)
        return std::nullopt;
    // Patients are compared in canonical form, so two spellings of one number match. The
    // clinic-wide read expects no particular patient and only needs a non-empty number here.
    const QString patient = PatientNumber::canonical(textOf(row, QStringLiteral("patient_id")));
    if (patient.isEmpty() || (expectedPatientId && patient != *expectedPatientId))
        return std::nullopt;
    const QString content = textOf(row, QStringLiteral("file_content"));
    if (content.trimmed().isEmpty())
        return std::nullopt;
    const QByteArray utf8 = content.toUtf8();
    const JsonReader::Result read = JsonReader::read(utf8);
    if (!read.ok() || !read.value.isObject())
        return std::nullopt;
    const JsonObject& object = read.value.toObject();
    const JsonValue& jsonId = object.value(QStringLiteral("id"));
    if (!jsonId.isString() || jsonId.toString() != *id)
        return std::nullopt;
    const QString jsonPatient = PatientNumber::canonical(object.value(QStringLiteral("patient_id")));
    if (jsonPatient.isEmpty() || jsonPatient != patient)
        return std::nullopt;
    return PatientCondition::tryFromJson(read.value);
}

// Key for recognising a document met under more than one spelling. A row without an id is
// identified by four of its columns joined together.
QString ConditionStore::documentIdentity(const SyncStoredRow& row)
{
    const QString id = textOf(row, QStringLiteral("id")).trimmed();
    if (!id.isEmpty())
        return QStringLiteral("id:") + id;
    return QStringList{textOf(row, QStringLiteral("patient_id")), textOf(row, QStringLiteral("file_path")),
                       textOf(row, QStringLiteral("created_at")), textOf(row, QStringLiteral("file_content"))}
        .join(QLatin1Char('|'));
}

// Uses the same column order as the clinic-wide query, so both reads apply their cap along
// patient, creation time and id.
int ConditionStore::compareDocumentOrder(const SyncStoredRow& a, const SyncStoredRow& b)
{
    for (const char* column : {"patient_id", "created_at", "id"}) {
        const int c = textOf(a, QString::fromLatin1(column)).compare(textOf(b, QString::fromLatin1(column)));
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    return 0;
}

ConditionReadResult ConditionStore::forPatientResult(const QString& patientNumber) const
{
    const QString canonical = PatientNumber::canonical(patientNumber);
    if (canonical.isEmpty() || !_deps.database || !_deps.database())
        return ConditionReadResult::failure();
    QStringList spellings;
    // When the alias lookup throws, the number's own aliases are used and the read goes on.
    try {
        spellings = _deps.aliases ? _deps.aliases(canonical) : PatientNumber::identifierAliases(canonical);
    } catch (const std::exception&) {
        spellings = PatientNumber::identifierAliases(canonical);
    }
    if (!spellings.contains(canonical))
        spellings.prepend(canonical);
    bool incomplete = false;
    QList<SyncStoredRow> rows;
    // Two spellings may lead to the same document; without this set it would be listed twice and
    // use up the cap twice.
    QSet<QString> seen;
    for (const QString& spelling : spellings) {
        QList<SyncStoredRow> found;
        try {
            found = _deps.documentsFor(spelling);
        } catch (const std::exception&) {
            // The other spellings are still read, but entries may be missing, so the result ends
            // as unreadable.
            incomplete = true;
            continue;
        }
        for (SyncStoredRow& row : found) {
            const QString identity = documentIdentity(row);
            if (seen.contains(identity))
                continue;
            seen.insert(identity);
            rows.append(std::move(row));
        }
    }
    // Rows arrive grouped by spelling. Sorting before the cap is applied keeps the choice of
    // entries from depending on the order of the spellings.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SyncStoredRow& a, const SyncStoredRow& b) { return compareDocumentOrder(a, b) < 0; });
    ConditionReadResult result;
    int total = 0;
    bool undecodable = false;
    bool capped = false;
    for (const SyncStoredRow& row : rows) {
        if (textOf(row, QStringLiteral("doc_type")) != kDocType)
            continue;
        // Tested before counting, so capped means that a further condition document exists: with a
        // cap of 2, two documents give exact and total 2, while a third sets capped and ends the
        // loop.
        if (total >= _deps.cap) {
            capped = true;
            break;
        }
        ++total;
        if (std::optional<PatientCondition> entry = decodeConditionRow(row, canonical))
            result.items.append(*entry);
        else
            undecodable = true;
    }
    result.items = ProblemList::ordered(result.items);
    result.readCount = int(result.items.size());
    // Unreadable takes precedence over capped. The total can then exceed readCount: three
    // documents with one undecodable give 3 and 2.
    if (incomplete || undecodable) {
        result.completeness = ConditionReadCompleteness::unreadable;
        result.total = total;
    } else if (capped) {
        result.completeness = ConditionReadCompleteness::capped;  // the whole number is not known
    } else {
        result.completeness = ConditionReadCompleteness::exact;
        result.total = total;
    }
    return result;
}

ConditionReadResult ConditionStore::allResult() const
{
    const std::shared_ptr<Database> db = _deps.database ? _deps.database() : nullptr;
    if (!db)
        return ConditionReadResult::failure();
    QList<SqlRow> sql;
    try {
        // Asks for one row beyond the cap: with a cap of 20000 the limit is 20001, and a 20001st
        // row proves that the list is longer without being decoded.
        sql = db->query(QStringLiteral("SELECT id, patient_id, file_content, created_at FROM local_documents "
                                       "WHERE doc_type = ? AND deleted_at IS NULL "
                                       "ORDER BY patient_id, created_at, id LIMIT ?"),
                        {kDocType, _deps.cap + 1});
    } catch (const std::exception&) {
        return ConditionReadResult::failure();
    }
    const bool capped = sql.size() > _deps.cap;
    const qsizetype used = capped ? _deps.cap : sql.size();
    ConditionReadResult result;
    result.items.reserve(used);
    for (qsizetype i = 0; i < used; ++i) {
        std::optional<PatientCondition> entry = decodeConditionRow(SyncStoredRow::fromSql(sql.at(i)), std::nullopt);
        // The entries decoded so far are dropped and only their number is reported: a failure at
        // the fourth row gives readCount 3 and no items.
        if (!entry) {
            ConditionReadResult failed;
            failed.readCount = int(result.items.size());
            return failed;
        }
        result.items.append(std::move(*entry));
    }
    result.readCount = int(result.items.size());
    if (capped) {
        result.completeness = ConditionReadCompleteness::capped;
    } else {
        result.completeness = ConditionReadCompleteness::exact;
        result.total = result.readCount;
    }
    return result;
}

QStringList ConditionStore::tags() const
{
    std::optional<QString> stored;
    if (_deps.getSetting)
        stored = _deps.getSetting(ConditionTags::kSettingKey);
    return ConditionTags::fromSetting(stored);
}

std::optional<PatientCondition> ConditionStore::save(const std::optional<QString>& id, const QString& label,
                                                     const QString& onset, const QString& patientNumber,
                                                     ConditionStatus status, const QString& tag,
                                                     const QString& recordedBy,
                                                     const std::optional<LocalWriteBinding>& binding) const
{
    const QString patient = PatientNumber::canonical(patientNumber);
    if (patient.isEmpty())
        return std::nullopt;
    // The decoder refuses a blank label, and one such document would make the clinic-wide read
    // unreadable, so it is stopped before writing.
    const QString trimmedLabel = label.trimmed();
    if (trimmedLabel.isEmpty())
        return std::nullopt;
    QString entryId;
    if (id) {
        entryId = id->trimmed();
        if (entryId.isEmpty())
            return std::nullopt;
    } else {
        entryId = SecureRandom::uuidV4().toLower();
    }
    PatientCondition condition;
    condition.id = entryId;
    condition.patientId = patient;
    condition.label = trimmedLabel;
    condition.tag = tag.trimmed();
    condition.onset = onset.trimmed();
    condition.status = status;
    // Stamped on each save, a resolve included, so the time is that of the latest save and moves
    // the entry in the display order.
    condition.recordedAt = ClinicDateTime::fromInstant(_deps.clock->now(), true);
    condition.recordedBy = recordedBy;
    const QString json = QString::fromUtf8(condition.toJsonText());
    if (!_deps.saveDocument(entryId, trimmedLabel, patient, searchTags(trimmedLabel, condition.tag), json, binding))
        return std::nullopt;
    return condition;
}

// Saves the entry again under its own id with a new status and time. A blank recordedBy keeps the
// former one.
bool ConditionStore::resolve(const PatientCondition& condition, const QString& recordedBy,
                             const std::optional<LocalWriteBinding>& binding) const
{
    const QString by = recordedBy.trimmed().isEmpty() ? condition.recordedBy : recordedBy;
    return save(condition.id, condition.label, condition.onset, condition.patientId, ConditionStatus::resolved,
                condition.tag, by, binding)
        .has_value();
}

// An empty list is stored as an empty array, which reads back as the shipped tags.
void ConditionStore::saveTags(const QStringList& tags) const
{
    JsonArray array;
    for (const QString& tag : ConditionTags::distinct(tags))
        array.append(JsonValue(tag));
    _deps.saveSetting(ConditionTags::kSettingKey, QString::fromUtf8(JsonWriter::write(JsonValue(array))));
}
