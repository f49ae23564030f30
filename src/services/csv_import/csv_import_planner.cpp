/*
 * Turns the staged rows of one CSV session into a plan: new patients, updates of stored ones, and
 * rows held back. buildPlan works in one transaction: it indexes the live patients' keys in a
 * scratch table, gives each usable row a group, then merges each group into one set of fields and
 * classifies it against the stored patients it matches. Decisions go back to the staged rows and
 * counts to the session's statistics. Each step reads what the one before it wrote, so their order
 * matters. classify can also work alone, on an index of rows held in memory.
 */
#include "services/csv_import/csv_import_planner.h"

#include "storage/scoped_cache_size.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/csv_import/csv_import_repository.h"
#include "services/csv_import/patient_csv_normalizer.h"
#include "services/csv_import/patient_csv_schema.h"
#include "services/patient_number.h"
#include "storage/database.h"
#include "storage/sql_multi_row.h"
#include "utils/clinic_form_utils.h"
#include "services/csv_import/csv_import_json_number.h"

#include <QSet>

namespace {

// The values that tell people apart. mergeFileRows compares them between the rows of a group, and
// classify compares them with the stored patient; a difference in another field is no conflict,
// the incoming value just wins.
const QStringList kIdentityKeys{QStringLiteral("patient_number"), QStringLiteral("patient_name"),
                                QStringLiteral("mobile_number"), QStringLiteral("date_of_birth"),
                                QStringLiteral("national_id")};
// Rows per page, and also the number of key places in the query of keyOwners. A row brings at most
// one key of each kind, so a page of this length cannot overfill that list; a longer page could.
constexpr int kPage = 250;
constexpr int kPlanningCacheKiB = 65'536;
// insert, update and merged_duplicate are results of an earlier plan: a session that is ready to
// commit can be planned again, and such rows are then grouped afresh. Rows marked ambiguous or
// reject are not listed, so they stay held back on a second run.
const QSet<QString> kGroupable{QStringLiteral("accepted"), QStringLiteral("repaired"), QStringLiteral("insert"),
                               QStringLiteral("update"), QStringLiteral("merged_duplicate")};

const QSet<QString>& canonicalKeys()
{
    static const QSet<QString> keys = [] {
        QSet<QString> k;
        for (const auto& d : PatientCsvSchema::definitions())
            k.insert(d.key);
        return k;
    }();
    return keys;
}

// Numbers become text so that a key comes out the same whether the value was kept as text or as a
// number. With 17 significant digits the real 9876543210.0 gives "9876543210", without an
// exponent. Null gives an empty text, like a missing value.
QString textOf(const JsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isInteger())
        return QString::number(v.toInteger());
    if (v.isReal())
        return QString::number(v.toReal(), 'g', 17);
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QString();
}

// A phone that does not normalise gives an empty text and so never forms a matching key.
// identityValue still compares such a phone as plain text.
QString phoneOf(const JsonValue& v)
{
    const QString t = textOf(v);
    if (TextUtils::trim(t).isEmpty())
        return QString();
    const NormalizedValue n = PatientCsvNormalizer::normalizePhone(t, QStringLiteral("IN"));
    return n.isValid && n.value.isString() ? n.value.toString() : QString();
}

QString nameOf(const JsonValue& v) { return PatientCsvNormalizer::normalizeText(textOf(v)).toLower(); }

JsonObject decodeObject(const QString& text)
{
    const auto parsed = JsonReader::read(text.toUtf8());
    if (!parsed.ok() || !parsed.value.isObject())
        throw FormatError(QStringLiteral("Expected a JSON object"));
    return parsed.value.toObject();
}

QString encode(const JsonObject& o) { return QString::fromUtf8(JsonWriter::write(JsonValue(o))); }

JsonObject rowToJson(const SqlRow& row)
{
    JsonObject o;
    const QStringList& cols = row.columns();
    for (int i = 0; i < row.size(); ++i) {
        const SqlValue& v = row.at(i);
        switch (v.type()) {
        case SqlValue::Type::Integer: o.insert(cols.at(i), JsonValue(static_cast<long long>(v.integer()))); break;
        case SqlValue::Type::Real: o.insert(cols.at(i), JsonValue(v.real())); break;
        case SqlValue::Type::Text: o.insert(cols.at(i), JsonValue(v.text())); break;
        case SqlValue::Type::Null: o.insert(cols.at(i), JsonValue()); break;
        case SqlValue::Type::Blob: break;  // compressed long texts never take part in a merge
        }
    }
    return o;
}

// Live means that deleted_at is null or blank. Any other value, a number included, marks the
// patient as deleted, and it is then left out of the index and the lookup table.
bool isLive(const JsonObject& row)
{
    const JsonValue& d = row.value(QStringLiteral("deleted_at"));
    return d.isNull() || (d.isString() && TextUtils::trim(d.toString()).isEmpty());
}


// True when the two rows name the same person: the same number key, or the same phone and the
// same name.
bool samePerson(const JsonObject& a, const JsonObject& b)
{
    // Empty keys must not count as equal, or two rows without a number would pass as the same
    // person. The phone and name below have to be present for the same reason.
    const QString na = CsvImportPlanner::numberKey(a);
    if (!na.isEmpty() && na == CsvImportPlanner::numberKey(b))
        return true;
    const QString pa = phoneOf(a.value(QStringLiteral("mobile_number")));
    const QString ma = nameOf(a.value(QStringLiteral("patient_name")));
    return !pa.isEmpty() && !ma.isEmpty() && pa == phoneOf(b.value(QStringLiteral("mobile_number")))
           && ma == nameOf(b.value(QStringLiteral("patient_name")));
}

// The scratch tables are filled a page at a time through multi-row inserts.
const SqlMultiRow& lookupInsert()
{
    static const SqlMultiRow statement(
        QStringLiteral("INSERT INTO csv_planning_patient_lookup (patient_id, patient_number, phone_name) "), 3);
    return statement;
}

const SqlMultiRow& memberInsert()
{
    static const SqlMultiRow statement(QStringLiteral("INSERT INTO csv_planning_members (source_record, group_id) "), 2);
    return statement;
}

const SqlMultiRow& keyInsert()
{
    static const SqlMultiRow statement(QStringLiteral("INSERT INTO csv_planning_keys (kind, key, group_id) "), 3);
    return statement;
}

// The groups that earlier pages gave to some keys of one kind: one query per page and kind, its
// IN list padded with nulls (which match nothing) to a page's length, so it is one statement.
QHash<QString, qint64> keyOwners(Database& tx, const QString& kind, const QSet<QString>& keys)
{
    static const QString sql = [] {
        QString text = QStringLiteral("SELECT key, group_id FROM csv_planning_keys WHERE kind = ? AND key IN (");
        for (int i = 0; i < kPage; ++i)
            text += i ? QStringLiteral(", ?") : QStringLiteral("?");
        return text + QLatin1Char(')');
    }();
    QHash<QString, qint64> owners;
    if (keys.isEmpty())
        return owners;
    QList<SqlValue> args{kind};
    args.reserve(kPage + 1);
    for (const auto& key : keys)
        args.append(key);
    // Three keys, for example, give the kind, three texts and 247 nulls: 251 arguments, matching
    // the 251 places in the statement.
    while (args.size() < kPage + 1)
        args.append(SqlValue());
    for (const auto& row : tx.query(sql, args))
        owners.insert(row.at(0).toText(), row.at(1).toInteger());
    return owners;
}

}  // namespace

// These names are stored as the rows' dispositions and read back by groupStagedRows on a later
// plan, so a changed spelling must also be changed in kGroupable and in the tests there.
QString CsvMergeDecision::name(CsvMergeDisposition d)
{
    switch (d) {
    case CsvMergeDisposition::insert: return QStringLiteral("insert");
    case CsvMergeDisposition::update: return QStringLiteral("update");
    case CsvMergeDisposition::ambiguous: return QStringLiteral("ambiguous");
    case CsvMergeDisposition::reject: return QStringLiteral("reject");
    }
    return QString();
}

QString CsvMergeDecision::name(PatientMatchReason r)
{
    return r == PatientMatchReason::patientNumber ? QStringLiteral("patientNumber") : QStringLiteral("phoneAndName");
}

CsvImportPlanner::CsvImportPlanner(const QList<JsonObject>& storedRows) : _index(buildIndex(storedRows)) {}

// A planner built this way has an empty index and serves buildPlan; classify on it would find no
// stored patient. One built from rows is the reverse: it can classify, but buildPlan throws
// StateError.
CsvImportPlanner::CsvImportPlanner(std::shared_ptr<Database> db, std::shared_ptr<CsvImportRepository> repository)
    : _db(std::move(db)), _repository(std::move(repository))
{
}

// The lookup table is filled and searched with this same key. Both sides have to go through it, or
// two spellings of one number would miss each other.
QString CsvImportPlanner::numberKey(const JsonObject& fields)
{
    const JsonValue& v = fields.value(QStringLiteral("patient_number"));
    return PatientNumber::canonical(textOf(v));
}

QString CsvImportPlanner::phoneNameKey(const JsonObject& fields)
{
    const QString phone = phoneOf(fields.value(QStringLiteral("mobile_number")));
    const QString name = nameOf(fields.value(QStringLiteral("patient_name")));
    if (phone.isEmpty() || name.isEmpty())
        return QString();
    // Both parts are needed, so a phone shared by people with different names does not match them.
    // The null character marks where the phone ends and the name begins, so different pairs cannot
    // run together into the same key.
    return phone + QChar(u'\0') + name;
}

// The form in which an identity value is compared, never the form that is stored. An empty result
// means "nothing to compare", and both callers skip it, so a missing value never causes a
// conflict.
QString CsvImportPlanner::identityValue(const QString& key, const JsonValue& value)
{
    if (key == u"patient_number")
        return PatientNumber::canonical(textOf(value));
    if (key == u"patient_name")
        return nameOf(value);
    if (key == u"mobile_number") {
        const QString phone = phoneOf(value);
        // A phone that cannot be normalised is compared as lower-case text, so it still differs
        // from another number instead of being ignored.
        return phone.isEmpty() ? PatientCsvNormalizer::normalizeText(textOf(value)).toLower() : phone;
    }
    if (key == u"national_id") {
        try {
            return ClinicFormUtils::normalizeStoredNationalId(textOf(value)).value_or(QString());
        } catch (const FormatError&) {
            // A national id that is refused as malformed counts as absent, so it can neither stop
            // a match nor end the planning.
            return QString();
        }
    }
    // The date of birth ends up here and is compared as text: two dates agree only when they are
    // written the same way.
    return TextUtils::trim(textOf(value)).toLower();
}

// Keeps only fields of the patient schema that hold a value. Database columns such as id drop out
// unless the schema defines them, and so do nulls and blank texts, which is what lets merge treat
// every remaining field as a real value.
JsonObject CsvImportPlanner::canonicalOnly(const JsonObject& fields)
{
    JsonObject out;
    for (const auto& [k, v] : fields) {
        if (!canonicalKeys().contains(k) || v.isNull())
            continue;
        if (v.isString() && TextUtils::trim(v.toString()).isEmpty())
            continue;
        out.insert(k, v);
    }
    return out;
}

// The incoming value wins, but a blank one was already dropped and so never erases what is there.
// Existing {name "Asha", phone "123"} with incoming {name "Asha R", phone ""} gives {name "Asha
// R", phone "123"}.
JsonObject CsvImportPlanner::merge(const JsonObject& incoming, const JsonObject& existing)
{
    JsonObject out = canonicalOnly(existing);
    for (const auto& [k, v] : canonicalOnly(incoming))
        out.insert(k, v);
    return out;
}

CsvImportPlanner::Index CsvImportPlanner::buildIndex(const QList<JsonObject>& rows)
{
    Index index;
    for (const auto& row : rows) {
        // classify reads the id as an integer for its match, so a row without one cannot be used.
        // A usable row may be entered under both keys, and a row with neither key is not entered
        // at all.
        if (!row.value(QStringLiteral("id")).isInteger() || !isLive(row))
            continue;
        const QString n = numberKey(row);
        if (!n.isEmpty())
            index.byNumber[n].append(row);
        const QString k = phoneNameKey(row);
        if (!k.isEmpty())
            index.byPhoneName[k].append(row);
    }
    return index;
}

// Decides one set of fields against the index. No name gives reject, no stored match gives insert,
// several matches give ambiguous, and a single match gives update unless the phone-and-name rule
// below turns it down.
CsvMergeDecision CsvImportPlanner::classify(const JsonObject& fieldsIn) const
{
    const JsonObject fields = canonicalOnly(fieldsIn);
    if (nameOf(fields.value(QStringLiteral("patient_name"))).isEmpty())
        return CsvMergeDecision{CsvMergeDisposition::reject, fields, std::nullopt};
    QList<JsonObject> rows;
    PatientMatchReason reason = PatientMatchReason::patientNumber;
    const QString n = numberKey(fields);
    // The number is tried first and settles the search when the index knows it. Phone and name are
    // used only for a number that is missing or unknown, so a row whose number belongs to one
    // patient and whose phone belongs to another follows the number.
    if (!n.isEmpty() && _index.byNumber.contains(n)) {
        rows = _index.byNumber.value(n);
    } else {
        const QString k = phoneNameKey(fields);
        if (!k.isEmpty() && _index.byPhoneName.contains(k)) {
            rows = _index.byPhoneName.value(k);
            reason = PatientMatchReason::phoneAndName;
        }
    }
    if (rows.isEmpty())
        return CsvMergeDecision{CsvMergeDisposition::insert, fields, std::nullopt};
    // No match is attached here, as none of the candidates can be preferred; holdBack then uses
    // its general reason.
    if (rows.size() > 1)
        return CsvMergeDecision{CsvMergeDisposition::ambiguous, fields, std::nullopt};
    const JsonObject& stored = rows.first();
    PatientMatch match{stored.value(QStringLiteral("id")).toInteger(), reason, stored};
    QStringList differing;
    for (const auto& key : kIdentityKeys) {
        const QString a = identityValue(key, stored.value(key));
        const QString b = identityValue(key, fields.value(key));
        // Only two present values can differ. A file without a date of birth does not contradict a
        // patient who has one.
        if (!a.isEmpty() && !b.isEmpty() && a != b)
            differing.append(key);
    }
    // Phone and name are the weaker evidence, so a different number, date of birth or national id
    // makes the match doubtful. A file row with number 8 that reaches patient 7 by phone and name
    // is ambiguous. A match by number is updated even if the name or date of birth differs.
    if (reason == PatientMatchReason::phoneAndName
        && (differing.contains(QStringLiteral("patient_number")) || differing.contains(QStringLiteral("date_of_birth"))
            || differing.contains(QStringLiteral("national_id"))))
        return CsvMergeDecision{CsvMergeDisposition::ambiguous, fields, match};
    return CsvMergeDecision{CsvMergeDisposition::update, merge(fields, stored), match};
}

namespace {

// What the plan counts, summed as the rows are decided.
struct PlanCounts {
    // newPatients, matched, ambiguous, rejected and mergedRows count separate rows: a group is
    // counted once under its decision and its further rows under mergedRows. generated is a part
    // of newPatients, not an extra row.
    std::int64_t newPatients = 0, matched = 0, ambiguous = 0, rejected = 0, generated = 0, mergedRows = 0;
};

// Besides staging, preview and readyToCommit are accepted so that a plan can be rebuilt before the
// commit. A finished, cancelled or failed session throws StateError, and so does one that does not
// exist.
void requirePlannable(const std::optional<CsvImportSessionRecord>& session)
{
    if (!session)
        throw StateError(QStringLiteral("CSV import session is unavailable"));
    if (session->state != CsvImportPhase::staging && session->state != CsvImportPhase::preview
        && session->state != CsvImportPhase::readyToCommit)
        throw StateError(QStringLiteral("CSV import session cannot be planned in this state"));
}

// The stored live patients' identity keys, into csv_planning_patient_lookup; false when there is
// no live patient.
bool fillPatientLookup(Database& tx)
{
    // There is no IF NOT EXISTS on the scratch tables, so creating one that is still there fails.
    // buildPlan therefore drops all three at its end.
    tx.execute(QStringLiteral("CREATE TABLE csv_planning_patient_lookup (patient_id INTEGER PRIMARY KEY, "
                              "patient_number TEXT NOT NULL, phone_name TEXT NOT NULL)"));
    tx.execute(QStringLiteral("CREATE INDEX csv_planning_number_idx ON csv_planning_patient_lookup(patient_number)"));
    tx.execute(QStringLiteral("CREATE INDEX csv_planning_phone_name_idx ON csv_planning_patient_lookup(phone_name)"));
    bool anyPatient = false;
    for (qint64 last = 0;;) {
        const auto page = tx.query(QStringLiteral("SELECT id, patient_number, patient_name, mobile_number, deleted_at "
                                                  "FROM patients WHERE id > ? ORDER BY id ASC LIMIT 250"),
                                   {last});
        QList<SqlValue> values;
        values.reserve(page.size() * 3);
        for (const auto& r : page) {
            // The cursor moves before the row is tested, so deleted patients are passed over and a
            // page made up only of them does not stop the loop.
            last = r.at(0).toInteger(last);
            const JsonObject row = rowToJson(r);
            if (!row.value(QStringLiteral("id")).isInteger() || !isLive(row))
                continue;
            // Each patient adds three values, the number that lookupInsert takes per row. A
            // missing key is stored as an empty text because the columns are NOT NULL;
            // storedMatches never searches for an empty key, so these entries match nothing.
            values << qint64(row.value(QStringLiteral("id")).toInteger()) << CsvImportPlanner::numberKey(row)
                   << CsvImportPlanner::phoneNameKey(row);
        }
        if (!values.isEmpty()) {
            lookupInsert().run(tx, values);
            anyPatient = true;
        }
        // A short page is the last one. With exactly 500 patients a third, empty page is read
        // before the loop ends.
        if (page.size() < 250)
            break;
    }
    return anyPatient;
}

// Groups the file into csv_planning_members: the first row that brings a key owns it. One page of
// staged rows at a time. A row's group is the group that owns its number key, else the one that
// owns its phone-and-name key, else its own record; a key that no group owns yet then goes to the
// row's group. Owners come from the table for keys that earlier pages brought, and from the page
// itself for keys that its earlier rows brought, so memory holds one page and its keys. Rows
// already held back are counted, not grouped.
void groupStagedRows(Database& tx, CsvImportRepository& repository, const QString& sessionId, PlanCounts& counts)
{
    tx.execute(QStringLiteral("CREATE TABLE csv_planning_members (source_record INTEGER PRIMARY KEY, "
                              "group_id INTEGER NOT NULL)"));
    tx.execute(QStringLiteral("CREATE INDEX csv_planning_members_idx ON csv_planning_members(group_id, source_record)"));
    tx.execute(QStringLiteral("CREATE TABLE csv_planning_keys (kind TEXT NOT NULL, key TEXT NOT NULL, "
                              "group_id INTEGER NOT NULL, PRIMARY KEY(kind, key))"));
    const QString numberKind = QStringLiteral("number");
    const QString phoneKind = QStringLiteral("phone");
    struct Member {
        qint64 record;
        QString number;
        QString phoneName;
    };
    std::optional<std::int64_t> after;
    for (;;) {
        const auto page = repository.loadRows(sessionId, kPage, after, &tx);
        QList<Member> members;
        members.reserve(page.size());
        QSet<QString> numbers, phoneNames;
        for (const auto& row : page) {
            // Set for held-back rows too, ahead of the continue below, so the next page starts
            // after the last row read and not after the last row grouped.
            after = row.sourceRecord;
            if (!kGroupable.contains(row.disposition)) {
                if (row.disposition == u"ambiguous")
                    ++counts.ambiguous;
                else if (row.disposition == u"reject" || row.disposition == u"rejected")
                    ++counts.rejected;
                continue;
            }
            // Staged text that is not a JSON object throws FormatError here, which ends the whole
            // plan rather than skipping the row.
            const JsonObject fields = decodeObject(row.canonicalJson);
            Member m{row.sourceRecord, CsvImportPlanner::numberKey(fields), CsvImportPlanner::phoneNameKey(fields)};
            if (!m.number.isEmpty())
                numbers.insert(m.number);
            if (!m.phoneName.isEmpty())
                phoneNames.insert(m.phoneName);
            members.append(std::move(m));
        }
        // The owners are read once, before the page's rows are assigned. The loop below then adds
        // new owners to these maps as well as to keyValues, since the table does not receive them
        // until the page is done.
        QHash<QString, qint64> numberOwner = keyOwners(tx, numberKind, numbers);
        QHash<QString, qint64> phoneOwner = keyOwners(tx, phoneKind, phoneNames);
        QList<SqlValue> memberValues, keyValues;
        memberValues.reserve(members.size() * 2);
        for (const auto& m : members) {
            // Say record 1 has number 7 and phone key P, record 2 only P, record 3 only number 9,
            // and record 4 number 9 and P. Records 1 and 2 form group 1, record 3 forms group 3,
            // and record 4 joins group 3 because its number decides; P stays with group 1.
            qint64 group = m.record;
            if (const auto it = numberOwner.constFind(m.number); !m.number.isEmpty() && it != numberOwner.constEnd())
                group = *it;
            else if (const auto at = phoneOwner.constFind(m.phoneName);
                     !m.phoneName.isEmpty() && at != phoneOwner.constEnd())
                group = *at;
            memberValues << m.record << group;
            // A key is handed to a group only once, as (kind, key) is the table's primary key and
            // a second insert would fail. The new key may join an older group: a row with number 8
            // that reached group 1 by phone gives 8 to group 1.
            if (!m.number.isEmpty() && !numberOwner.contains(m.number)) {
                numberOwner.insert(m.number, group);
                keyValues << numberKind << m.number << group;
            }
            if (!m.phoneName.isEmpty() && !phoneOwner.contains(m.phoneName)) {
                phoneOwner.insert(m.phoneName, group);
                keyValues << phoneKind << m.phoneName << group;
            }
        }
        memberInsert().run(tx, memberValues);
        keyInsert().run(tx, keyValues);
        // The test uses the page as read, not members, which is shorter whenever rows were held
        // back.
        if (page.size() < kPage)
            break;
    }
}

// Decides each group of the file and writes the decisions back to its staged rows, 250 at a time.
class GroupDecisions {
public:
    GroupDecisions(Database& tx, CsvImportRepository& repository, const QString& sessionId, bool anyPatient,
                   PlanCounts& counts)
        : _tx(tx), _repository(repository), _sessionId(sessionId), _anyPatient(anyPatient), _counts(counts)
    {
    }

    // Takes one complete group, never an empty one, with its rows in file order. Splitting a group
    // over two calls would give it two decisions.
    void plan(const QList<CsvStagedRowRecord>& rows)
    {
        QList<JsonObject> rowFields;
        rowFields.reserve(rows.size());
        for (const auto& r : rows)
            rowFields.append(decodeObject(r.canonicalJson));
        bool fileLevel = false;
        const CsvMergeDecision decision = decide(rowFields, fileLevel);
        if (decision.disposition == CsvMergeDisposition::ambiguous || decision.disposition == CsvMergeDisposition::reject)
            holdBack(rows, decision, fileLevel);
        else
            apply(rows, decision);
    }

    // append calls this whenever 250 decisions are waiting. The rest stay in memory until the
    // caller flushes once more after its last group; without that call they would be lost.
    void flush()
    {
        _repository.updateStagedDecisions(_buffer, _tx, _sessionId);
        _buffer.clear();
    }

private:
    // The group's rows merged into one; `conflict` when they disagree on an identity value or do
    // not name the same person (a group of one row always agrees with itself).
    static JsonObject mergeFileRows(const QList<JsonObject>& rowFields, bool& conflict)
    {
        QHash<QString, QString> firstValues;
        JsonObject merged = CsvImportPlanner::canonicalOnly(rowFields.first());
        // The loop starts at row 0 to record that row's identity values, though merging starts at
        // row 1. A later row wins over an earlier one, and a conflict does not stop the loop, so
        // the result still covers the whole group.
        for (int i = 0; rowFields.size() > 1 && i < rowFields.size(); ++i) {
            for (const auto& key : kIdentityKeys) {
                const QString v = CsvImportPlanner::identityValue(key, rowFields[i].value(key));
                if (v.isEmpty())
                    continue;
                const auto it = firstValues.constFind(key);
                if (it == firstValues.constEnd())
                    firstValues.insert(key, v);
                else if (*it != v)
                    conflict = true;
            }
            if (i > 0) {
                // The comparison is with the merge so far, not with the first row. If row 1 has
                // only number 7, row 2 has number 7 and a phone, and row 3 only that phone and the
                // same name, row 3 shares nothing but the name with row 1, yet it matches the
                // merge.
                if (!samePerson(rowFields[i], merged))
                    conflict = true;
                merged = CsvImportPlanner::merge(rowFields[i], merged);
            }
        }
        return merged;
    }

    // The stored patients carrying the group's number key, else its phone-and-name key (at most two).
    QList<JsonObject> storedMatches(const JsonObject& merged) const
    {
        // Two rows are enough: classify only needs to tell one match from several, so LIMIT 2
        // gives the same decision as the full list.
        QList<JsonObject> found;
        // With no stored patient there is nothing to look up (nor keys to form for it).
        const QString n = _anyPatient ? CsvImportPlanner::numberKey(merged) : QString();
        const QString k = _anyPatient ? CsvImportPlanner::phoneNameKey(merged) : QString();
        if (n.isEmpty() && k.isEmpty())
            return found;
        static const QString byNumber = QStringLiteral(
            "SELECT p.* FROM csv_planning_patient_lookup l JOIN patients p ON p.id = l.patient_id "
            "WHERE l.patient_number = ? ORDER BY l.patient_id LIMIT 2");
        static const QString byPhoneName = QStringLiteral(
            "SELECT p.* FROM csv_planning_patient_lookup l JOIN patients p ON p.id = l.patient_id "
            "WHERE l.phone_name = ? ORDER BY l.patient_id LIMIT 2");
        if (!n.isEmpty())
            for (const auto& r : _tx.query(byNumber, {n}))
                found.append(rowToJson(r));
        // The phone is searched only when the number found nobody, the same order as in classify.
        // Mixing both results would make a clear match by number look ambiguous.
        if (found.isEmpty() && !k.isEmpty())
            for (const auto& r : _tx.query(byPhoneName, {k}))
                found.append(rowToJson(r));
        return found;
    }

    // The group's decision: refused for a missing name or a file-level conflict (`fileLevel`),
    // else classified against the stored patients it matches.
    CsvMergeDecision decide(const QList<JsonObject>& rowFields, bool& fileLevel) const
    {
        bool conflict = false;
        const JsonObject merged = mergeFileRows(rowFields, conflict);
        // Tested on the merged fields, so a row without a name is accepted when another row of its
        // group supplies one. The test also comes before the conflict: a group with no name at all
        // is rejected even if its rows disagree.
        if (nameOf(merged.value(QStringLiteral("patient_name"))).isEmpty()) {
            fileLevel = true;
            return {CsvMergeDisposition::reject, merged, std::nullopt};
        }
        if (conflict) {
            fileLevel = true;
            return {CsvMergeDisposition::ambiguous, merged, std::nullopt};
        }
        // The planner made here for the found rows holds at most two patients, so the same rules
        // in classify apply without an index of all patients in memory.
        const QList<JsonObject> found = storedMatches(merged);
        // No stored patient carries either key: the group is new (its name is not empty).
        CsvMergeDecision decision = found.isEmpty() ? CsvMergeDecision{CsvMergeDisposition::insert, merged, std::nullopt}
                                                    : CsvImportPlanner(found).classify(merged);
        if (decision.disposition == CsvMergeDisposition::update && decision.match) {
            // The update carries the file's values only (and the stored number): the commit
            // merges them over the row as it is then, so an edit made or synced after planning
            // is not reverted by planning-time values.
            JsonObject fileFields = CsvImportPlanner::canonicalOnly(merged);
            // The stored spelling of the number replaces the file's, and fills it in when the
            // match was by phone and name. If the patient has no number yet, the one from the file
            // stays and is part of the update.
            const JsonValue& storedNumber = decision.match->existing.value(QStringLiteral("patient_number"));
            if (storedNumber.isString() && !TextUtils::trim(storedNumber.toString()).isEmpty())
                fileFields.insert(QStringLiteral("patient_number"), storedNumber);
            decision.fields = fileFields;
        }
        return decision;
    }

    void append(CsvStagedDecisionDraft draft)
    {
        _buffer.append(std::move(draft));
        if (_buffer.size() >= 250)
            flush();
    }

    // Every row of a refused group keeps its own fields, with the reason.
    void holdBack(const QList<CsvStagedRowRecord>& rows, const CsvMergeDecision& decision, bool fileLevel)
    {
        const QString disposition = CsvMergeDecision::name(decision.disposition);
        // A match is attached only when one patient was found by phone and name but other identity
        // values differ; the reason then names that kind of match. Several candidates give
        // existing_identity_conflict.
        const QString reason = fileLevel        ? QStringLiteral("within_file_identity_conflict")
                               : decision.match ? CsvMergeDecision::name(decision.match->reason)
                                                : QStringLiteral("existing_identity_conflict");
        for (const auto& row : rows) {
            if (decision.disposition == CsvMergeDisposition::ambiguous)
                ++_counts.ambiguous;
            else
                ++_counts.rejected;
            // The row's own JSON is written back, not the merge, so a group that may mix two
            // people does not blend their values.
            append({row.sourceRecord, disposition, row.canonicalJson,
                    decision.match ? std::optional<std::int64_t>(decision.match->id) : std::nullopt, reason});
        }
    }

    // The group's first row carries the decision; the others are folded into it.
    void apply(const QList<CsvStagedRowRecord>& rows, const CsvMergeDecision& decision)
    {
        // For a new patient on records 4, 9 and 12, record 4 gets the merged fields and adds one
        // to newPatients; records 9 and 12 become merged_duplicate and add two to mergedRows.
        // Without the merged fields on record 4 the values of the other two would not reach the
        // patient.
        const QString disposition = CsvMergeDecision::name(decision.disposition);
        for (int i = 0; i < rows.size(); ++i) {
            if (i > 0) {
                ++_counts.mergedRows;
                append({rows[i].sourceRecord, QStringLiteral("merged_duplicate"), rows[i].canonicalJson, std::nullopt,
                        QStringLiteral("within_file_duplicate")});
                continue;
            }
            if (decision.disposition == CsvMergeDisposition::insert) {
                ++_counts.newPatients;
                // A new patient without a number is counted as one whose number will be generated.
                if (CsvImportPlanner::numberKey(decision.fields).isEmpty())
                    ++_counts.generated;
            } else {
                ++_counts.matched;
            }
            append({rows[i].sourceRecord, disposition, encode(decision.fields),
                    decision.match ? std::optional<std::int64_t>(decision.match->id) : std::nullopt,
                    decision.match ? std::optional<QString>(CsvMergeDecision::name(decision.match->reason))
                                   : std::nullopt});
        }
    }

    Database& _tx;
    CsvImportRepository& _repository;
    // Held by reference like the members above it, so the session id and the counts must outlive
    // this object.
    const QString& _sessionId;
    const bool _anyPatient;
    PlanCounts& _counts;
    QList<CsvStagedDecisionDraft> _buffer;
};

// The members in (group, record) order, a page at a time, each joined to its staged row; a group
// is planned once its last row has been read.
void planGroupsInOrder(Database& tx, const QString& sessionId, GroupDecisions& decisions)
{
    // Kept outside the page loop because a group can run over a page boundary. Group 1 may hold
    // records 1 and 400, or more than 250 rows.
    QList<CsvStagedRowRecord> group;
    qint64 groupId = 0;
    for (qint64 lastRecord = 0;;) {
        // The cursor is the pair (group, record), since records alone do not rise from one group
        // to the next: group 1 may end at record 400 and group 3 start at record 3. It starts at
        // (0, 0).
        const auto page = tx.query(
            QStringLiteral("SELECT m.group_id, r.session_id, r.source_record, r.disposition, r.canonical_json, "
                           "r.source_hash, r.matched_patient_id, r.match_reason FROM csv_planning_members m "
                           "CROSS JOIN csv_import_rows r ON r.session_id = ?1 AND r.source_record = m.source_record "
                           "WHERE (m.group_id, m.source_record) > (?2, ?3) ORDER BY m.group_id, m.source_record "
                           "LIMIT ?4"),
            {sessionId, groupId, lastRecord, kPage});
        for (const auto& r : page) {
            const qint64 id = r.at(0).toInteger();
            // A new group id shows that the previous group is complete. Its rows all lie before
            // the cursor by then, so the decisions that are written meanwhile do not touch rows
            // still to be read.
            if (id != groupId && !group.isEmpty()) {
                decisions.plan(group);
                group.clear();
            }
            groupId = id;
            group.append(CsvStagedRowRecord::fromDatabase(r));
            lastRecord = group.last().sourceRecord;
        }
        if (page.size() < kPage)
            break;
    }
    // No further id follows the last group, so it is planned here, and flush must come after it.
    if (!group.isEmpty())
        decisions.plan(group);
    decisions.flush();
}

// The plan, also written into the session's statistics.
CsvImportPlan planWithStats(const PlanCounts& counts, std::int64_t repaired, JsonObject& stats)
{
    CsvImportPlan plan;
    plan.newPatients = counts.newPatients;
    plan.matchedPatients = counts.matched;
    // Every matched patient is planned as an update, so both counts are the same number.
    plan.updatedPatients = counts.matched;
    plan.repairedRows = repaired;
    plan.ambiguousRows = counts.ambiguous;
    plan.rejectedRows = counts.rejected;
    // This count is not worked out here but taken from the session's statistics; a missing or
    // unreadable one becomes 0. Entries of stats that are not set below stay as they were.
    plan.ignoredColumns = CsvImportJsonNumber::readWhole(stats.value(QStringLiteral("ignoredColumns")));
    plan.generatedPatientNumbers = counts.generated;
    plan.mergedDuplicateRows = counts.mergedRows;
    stats.insert(QStringLiteral("newPatients"), JsonValue(static_cast<long long>(plan.newPatients)));
    stats.insert(QStringLiteral("matchedPatients"), JsonValue(static_cast<long long>(plan.matchedPatients)));
    stats.insert(QStringLiteral("updatedPatients"), JsonValue(static_cast<long long>(plan.updatedPatients)));
    stats.insert(QStringLiteral("repairedRows"), JsonValue(static_cast<long long>(plan.repairedRows)));
    stats.insert(QStringLiteral("ambiguousRows"), JsonValue(static_cast<long long>(plan.ambiguousRows)));
    stats.insert(QStringLiteral("rejectedRows"), JsonValue(static_cast<long long>(plan.rejectedRows)));
    stats.insert(QStringLiteral("ignoredColumns"), JsonValue(static_cast<long long>(plan.ignoredColumns)));
    stats.insert(QStringLiteral("generatedPatientNumbers"), JsonValue(static_cast<long long>(plan.generatedPatientNumbers)));
    stats.insert(QStringLiteral("updateMatchedPatients"), JsonValue(true));
    stats.insert(QStringLiteral("mergedDuplicateRows"), JsonValue(static_cast<long long>(plan.mergedDuplicateRows)));
    return plan;
}

}  // namespace

// Plans or replans a session and leaves it ready to commit. Decisions, statistics and the new
// state are written in one transaction, so the state is not set without the decisions it stands
// for.
CsvImportPlan CsvImportPlanner::buildPlan(const QString& sessionId)
{
    if (!_db || !_repository)
        throw StateError(QStringLiteral("buildPlan requires a database-backed planner"));
    return _db->transaction([&](Database& tx) {
        // A larger page cache while planning: the pass reads and rewrites every staged row and
        // fills three scratch tables in one transaction, and with the connection's small cache
        // those pages would be written out, decrypted and read back again and again. The
        // connection's own size is put back however the body ends.
        ScopedCacheSize cache(tx, kPlanningCacheKiB);
        // Loaded inside the transaction, so the state that is checked belongs to the same view of
        // the data as the rows planned below.
        const auto session = _repository->loadSession(sessionId, &tx);
        requirePlannable(session);
        const bool anyPatient = fillPatientLookup(tx);
        PlanCounts counts;
        groupStagedRows(tx, *_repository, sessionId, counts);
        GroupDecisions decisions(tx, *_repository, sessionId, anyPatient, counts);
        // This also flushes the last decisions, which has to happen before the repaired rows are
        // counted from the table.
        planGroupsInOrder(tx, sessionId, decisions);
        // Counted over the decisions just written: a row folded into another or held back is
        // counted there, not again as repaired.
        const std::int64_t repaired = _repository->countRepairedRows(sessionId, tx);
        JsonObject stats = decodeObject(session->statsJson);
        const CsvImportPlan plan = planWithStats(counts, repaired, stats);
        _repository->updateSessionState(sessionId, CsvImportPhase::readyToCommit, encode(stats), std::nullopt, &tx);
        // The drops are part of the same transaction, so a committed plan leaves no scratch table
        // behind and the next one can create them again.
        tx.execute(QStringLiteral("DROP TABLE csv_planning_keys"));
        tx.execute(QStringLiteral("DROP TABLE csv_planning_members"));
        tx.execute(QStringLiteral("DROP TABLE csv_planning_patient_lookup"));
        return plan;
    });
}
