#include "services/patients/patient_record_reader.h"

#include "runtime/background_lane.h"
#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/compression_engine.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_member_page.h"
#include "services/patients/patient_mutation_normalizer.h"
#include "services/patients/patient_row_sql.h"
#include "services/phone_identity.h"
#include "storage/database.h"
#include "storage/database_worker.h"
#include "storage/sql_error.h"
#include "storage/sql_raw_page.h"
#include "storage/sql_row.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <array>

namespace {

QString unquoted(const QString& text)
{
    const QString t = TextUtils::trim(text);
    if (t.size() >= 2 && ((t.startsWith(u'\'') && t.endsWith(u'\'')) || (t.startsWith(u'"') && t.endsWith(u'"'))))
        return TextUtils::trim(t.mid(1, t.size() - 2));
    return t;
}

QString selectList(const QStringList& columns, const QString& prefix = QString())
{
    QStringList parts;
    for (const auto& c : columns)
        parts.append(prefix + c);
    return parts.join(QStringLiteral(", "));
}

}  // namespace

PatientRecordReader::PatientRecordReader(std::function<std::shared_ptr<Database>()> database,
                                         std::shared_ptr<const Clock> clock)
    : _database(std::move(database)), _clock(std::move(clock))
{
}

const Clock& PatientRecordReader::clock() const { return _clock ? *_clock : Clock::system(); }

const QStringList& PatientRecordReader::directoryColumns()
{
    static const QStringList c{QStringLiteral("patient_number"), QStringLiteral("patient_name"),
                               QStringLiteral("mobile_number"),  QStringLiteral("gender"),
                               QStringLiteral("city"),           QStringLiteral("profile_photo_path"),
                               QStringLiteral("display_number")};
    return c;
}

QString PatientRecordReader::cleanString(const JsonValue& value)
{
    if (value.isNull())
        return QString();
    if (const QString* text = value.stringPtr())
        return cleanText(*text);
    return unquoted(ValueText::of(value));
}

namespace {

bool isQuote(QChar c) { return c == u'\'' || c == u'"'; }

// How a patient map is made of a row's keys, worked out once for every row of a read: the
// map's members are the row's keys in order (the compressed texts left out), each with its
// value cleaned; then the display number, the compressed texts in their fixed order, and the
// age from the date of birth.
struct PatientRecordPlan {
    std::vector<int> slotOfKey;       // per key of the row: its member, or -1 (a compressed text)
    std::vector<QString> slotKeys;    // the members' keys in order
    std::vector<int> phoneSlots;
    std::vector<int> compressedKeys;  // per compressed field: the row's key index (last of its name) or -1

    template <class KeyAt>
    PatientRecordPlan(qsizetype keys, KeyAt keyAt)
    {
        const QStringList& compressed = PatientMutationNormalizer::compressedTextFields();
        compressedKeys.assign(size_t(compressed.size()), -1);
        slotOfKey.assign(size_t(keys), -1);
        for (qsizetype i = 0; i < keys; ++i) {
            const QString& key = keyAt(i);
            if (const qsizetype c = compressed.indexOf(key); c >= 0) {
                compressedKeys[size_t(c)] = int(i);
                continue;
            }
            int slot = -1;
            for (size_t s = 0; s < slotKeys.size() && slot < 0; ++s)
                if (slotKeys[s] == key)
                    slot = int(s);
            if (slot < 0) {
                slot = int(slotKeys.size());
                slotKeys.push_back(key);
                if (PatientMutationNormalizer::phoneFields().contains(key))
                    phoneSlots.push_back(slot);
            }
            slotOfKey[size_t(i)] = slot;
        }
        const auto slotOf = [this](QLatin1StringView key) {
            for (size_t s = 0; s < slotKeys.size(); ++s)
                if (slotKeys[s] == key)
                    return int(s);
            return -1;
        };
        numberSlot = slotOf(QLatin1StringView("patient_number"));
        displaySlot = slotOf(QLatin1StringView("display_number"));
        birthSlot = slotOf(QLatin1StringView("date_of_birth"));
        ageSlot = slotOf(QLatin1StringView("age"));
    }
    // The members the map's derived values read or replace, or -1.
    int numberSlot = -1;
    int displaySlot = -1;
    int birthSlot = -1;
    int ageSlot = -1;
};

// The member value of a stored value: text cleaned, a blob outside the compressed texts as null.
JsonValue memberValue(const SyncStoredValue& v)
{
    if (v.isBlob())
        return JsonValue();
    if (const QString* text = v.json().stringPtr())
        return JsonValue(PatientRecordReader::cleanText(*text));
    return v.json();
}

JsonValue memberValue(const SqlValue& v)
{
    switch (v.type()) {
    case SqlValue::Type::Integer: return JsonValue(static_cast<long long>(v.integer()));
    case SqlValue::Type::Real: return JsonValue(v.real());
    case SqlValue::Type::Text: return JsonValue(PatientRecordReader::cleanText(v.text()));
    case SqlValue::Type::Null:
    case SqlValue::Type::Blob: break;
    }
    return JsonValue();
}

// A cell of a raw page, read as memberValue and compressedValue read a result row's value.
struct RawCell {
    const SqlRawPage* page = nullptr;
    int row = 0;
    int column = 0;
};

JsonValue memberValue(const RawCell& c)
{
    switch (c.page->type(c.row, c.column)) {
    case SqlValue::Type::Integer: return JsonValue(static_cast<long long>(c.page->integer(c.row, c.column)));
    case SqlValue::Type::Real: return JsonValue(c.page->real(c.row, c.column));
    case SqlValue::Type::Text: {
        const QByteArrayView utf8 = c.page->bytes(c.row, c.column);
        return JsonValue(PatientRecordReader::cleanText(QString::fromUtf8(utf8.data(), utf8.size())));
    }
    case SqlValue::Type::Null:
    case SqlValue::Type::Blob: break;
    }
    return JsonValue();
}

// A compressed text: the blob inflated, a text as stored, anything else empty.
QString compressedValue(const RawCell* c)
{
    if (!c)
        return QString();
    switch (c->page->type(c->row, c->column)) {
    case SqlValue::Type::Blob: return CompressionEngine::decompressText(c->page->bytes(c->row, c->column));
    case SqlValue::Type::Text: {
        const QByteArrayView utf8 = c->page->bytes(c->row, c->column);
        return QString::fromUtf8(utf8.data(), utf8.size());
    }
    default: return QString();
    }
}

QString compressedValue(const SyncStoredValue* v)
{
    if (!v)
        return QString();
    if (const QByteArray* blob = v->blobPtr())
        return CompressionEngine::decompressText(*blob);
    if (const QString* text = v->json().stringPtr())
        return *text;
    return QString();
}

QString compressedValue(const SqlValue* v)
{
    if (!v)
        return QString();
    if (v->type() == SqlValue::Type::Blob)
        return CompressionEngine::decompressText(v->blob());
    if (v->type() == SqlValue::Type::Text)
        return v->text();
    return QString();
}

// The members of a row's map, its values appended to `out` in member order: the row's keys
// (the compressed texts left out) with their values cleaned, then the display number when the
// row lacks it, the compressed texts in their fixed order, and the age when the row lacks it.
// Answers the row's shape: (display number added) + 2 * (age added).
template <class ValueAt>
int appendMemberValues(const PatientRecordPlan& plan, qsizetype keys, ValueAt valueAt, const Clock& clock,
                       std::vector<JsonValue>& out)
{
    const size_t base = out.size();
    out.resize(base + plan.slotKeys.size());
    JsonValue* values = out.data() + base;
    for (qsizetype i = 0; i < keys; ++i)
        if (const int slot = plan.slotOfKey[size_t(i)]; slot >= 0)
            values[slot] = memberValue(*valueAt(i));
    for (const int slot : plan.phoneSlots)
        if (const QString* text = values[slot].stringPtr())
            values[slot] = JsonValue(PhoneIdentity::canonical(*text));
    // The derived members are worked out on the values by their slots: a member the row has
    // keeps its place, one it lacks goes after the row's.
    const auto textAt = [values](int slot) { return slot < 0 ? QString() : values[slot].toString(); };
    const QString number = textAt(plan.numberSlot);
    std::optional<QString> display;
    if (TextUtils::trim(textAt(plan.displaySlot)).isEmpty() && !number.isEmpty())
        display = PatientIdentity::displayOf(number);
    if (display && plan.displaySlot >= 0)
        values[plan.displaySlot] = JsonValue(*display);
    std::optional<long long> age;
    const QString dob = textAt(plan.birthSlot);
    if (!dob.isEmpty())
        if (const auto date = ClinicDateUtils::parseDate(QStringView(dob)); date && !ClinicDateUtils::isFutureDate(*date, clock))
            age = static_cast<long long>(ClinicDateUtils::fullYearsBetween(*date, ClinicDateTime::now(clock).date()));
    if (age && plan.ageSlot >= 0)
        values[plan.ageSlot] = JsonValue(*age);
    const bool addDisplay = display && plan.displaySlot < 0;
    const bool addAge = age && plan.ageSlot < 0;
    if (addDisplay)
        out.emplace_back(*display);
    const QStringList& compressed = PatientMutationNormalizer::compressedTextFields();
    for (qsizetype c = 0; c < compressed.size(); ++c) {
        const int key = plan.compressedKeys[size_t(c)];
        out.emplace_back(compressedValue(key < 0 ? nullptr : valueAt(key)));
    }
    if (addAge)
        out.emplace_back(*age);
    return (addDisplay ? 1 : 0) + (addAge ? 2 : 0);
}

// The keys of a shape of the plan's maps, in member order.
PatientMemberPage::Keys shapeKeys(const PatientRecordPlan& plan, int shape)
{
    PatientMemberPage::Keys keys = plan.slotKeys;
    const QStringList& compressed = PatientMutationNormalizer::compressedTextFields();
    keys.reserve(keys.size() + size_t(compressed.size()) + 2);
    if (shape & 1)
        keys.push_back(QStringLiteral("display_number"));
    for (const QString& key : compressed)
        keys.push_back(key);
    if (shape & 2)
        keys.push_back(QStringLiteral("age"));
    return keys;
}

// The key lists of a read's shapes, each made once when a row of that shape first comes.
struct PatientShapeKeys {
    std::array<std::shared_ptr<const PatientMemberPage::Keys>, 4> keys;

    const std::shared_ptr<const PatientMemberPage::Keys>& of(const PatientRecordPlan& plan, int shape)
    {
        auto& k = keys[size_t(shape)];
        if (!k)
            k = std::make_shared<const PatientMemberPage::Keys>(shapeKeys(plan, shape));
        return k;
    }
};

// The maps of one read hold the same keys in the same order, but for the display number and the
// age a row may lack: each shape is made once with null values, and a map of that shape starts
// as its copy (the members' room and the key index come with it, shared until written) and has
// its values set in place, rather than growing member by member with its own index.
struct PatientMapShapes {
    PatientShapeKeys keys;
    std::array<std::optional<JsonObject>, 4> shapes;
};

template <class ValueAt>
JsonObject mapWithPlan(const PatientRecordPlan& plan, qsizetype keys, ValueAt valueAt, const Clock& clock,
                       PatientMapShapes* shapes = nullptr)
{
    std::vector<JsonValue> values;
    values.reserve(plan.slotKeys.size() + 12);
    const int shape = appendMemberValues(plan, keys, valueAt, clock, values);
    JsonObject out;
    const auto fill = [&](const PatientMemberPage::Keys& names) {
        for (size_t m = 0; m < names.size(); ++m)
            out.insert(names[m], std::move(values[m]));
    };
    if (!shapes) {
        fill(shapeKeys(plan, shape));
        return out;
    }
    const PatientMemberPage::Keys& names = *shapes->keys.of(plan, shape);
    std::optional<JsonObject>& made = shapes->shapes[size_t(shape)];
    if (!made) {
        // The same inserts as below, in the same order, with null values.
        made.emplace();
        for (const QString& key : names)
            made->insert(key, JsonValue());
    }
    out = *made;
    fill(names);
    return out;
}

// The plan of a result's rows, made again only when the rows' list of column names changes (the
// rows of one result share one).
struct PatientResultPlan {
    const QStringList* planned = nullptr;
    std::optional<PatientRecordPlan> plan;

    // True when the plan was made anew for this row.
    bool follow(const SqlRow& row)
    {
        const QStringList& columns = row.columns();
        if (plan && planned == &columns)
            return false;
        plan.emplace(columns.size(), [&](qsizetype i) -> const QString& { return columns[i]; });
        planned = &columns;
        return true;
    }
};

}  // namespace

QString PatientRecordReader::cleanText(const QString& text)
{
    // Most stored texts need neither trimming nor unquoting: they are kept as they are.
    if (TextUtils::isCanonical(text) && !(text.size() >= 2 && isQuote(text.front()) && text.back() == text.front()))
        return text;
    return unquoted(text);
}

JsonObject PatientRecordReader::mapPatientRecord(const SyncStoredRow& row, const Clock& clock)
{
    const auto& members = row.members();
    const qsizetype keys = qsizetype(members.size());
    const PatientRecordPlan plan(keys, [&](qsizetype i) -> const QString& { return members[size_t(i)].first; });
    return mapWithPlan(plan, keys, [&](qsizetype i) { return &members[size_t(i)].second; }, clock);
}

QList<JsonObject> PatientRecordReader::mapPatientRecords(const QList<SqlRow>& rows, const Clock& clock)
{
    QList<JsonObject> out;
    out.reserve(rows.size());
    PatientResultPlan plan;
    PatientMapShapes shapes;
    for (const SqlRow& row : rows) {
        if (plan.follow(row))
            shapes = {};
        const QList<SqlValue>& values = row.values();
        out.append(mapWithPlan(*plan.plan, qsizetype(values.size()), [&](qsizetype i) { return &values[i]; }, clock,
                               rows.size() > 1 ? &shapes : nullptr));
    }
    return out;
}

PatientMemberPage PatientRecordReader::memberPage(const QList<SqlRow>& rows, const Clock& clock)
{
    PatientMemberPage page;
    if (rows.isEmpty())
        return page;
    page.reserve(rows.size(), rows.size() * (rows.first().values().size() + 4));
    PatientResultPlan plan;
    PatientShapeKeys keys;
    std::array<int, 4> shapeIndex{};
    for (const SqlRow& row : rows) {
        if (plan.follow(row)) {
            keys = {};
            shapeIndex.fill(-1);
        }
        const QList<SqlValue>& values = row.values();
        // The values go in first; the patient's entry, naming its shape, is made after them.
        std::vector<JsonValue>& store = page.valueStore();
        const size_t first = store.size();
        const int shape = appendMemberValues(*plan.plan, qsizetype(values.size()), [&](qsizetype i) { return &values[i]; },
                                             clock, store);
        if (shapeIndex[size_t(shape)] < 0)
            shapeIndex[size_t(shape)] = page.addShape(keys.of(*plan.plan, shape));
        page.addPatient(shapeIndex[size_t(shape)], first);
    }
    return page;
}

PatientMemberPage PatientRecordReader::memberPage(const SqlRawPage& rows, const Clock& clock)
{
    PatientMemberPage page;
    const int count = rows.rowCount();
    if (count == 0)
        return page;
    const int width = rows.columnCount();
    page.reserve(count, qsizetype(count) * (width + 4));
    const QStringList& columns = rows.columns();
    const PatientRecordPlan plan(width, [&](qsizetype i) -> const QString& { return columns[i]; });
    PatientShapeKeys keys;
    std::array<int, 4> shapeIndex{};
    shapeIndex.fill(-1);
    RawCell cell{&rows, 0, 0};
    for (int r = 0; r < count; ++r) {
        cell.row = r;
        std::vector<JsonValue>& store = page.valueStore();
        const size_t first = store.size();
        const int shape = appendMemberValues(plan, width, [&](qsizetype i) {
            cell.column = int(i);
            return &cell;
        }, clock, store);
        if (shapeIndex[size_t(shape)] < 0)
            shapeIndex[size_t(shape)] = page.addShape(keys.of(plan, shape));
        page.addPatient(shapeIndex[size_t(shape)], first);
    }
    return page;
}

QList<JsonObject> PatientRecordReader::mapPatientRecords(const QList<SyncStoredRow>& rows, const Clock& clock)
{
    QList<JsonObject> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.append(mapPatientRecord(r, clock));
    return out;
}

QString PatientRecordReader::decompressedPatientText(const SyncStoredRow& row)
{
    static const QStringList fields{QStringLiteral("address"),     QStringLiteral("remarks"),
                                    QStringLiteral("diagnosis"),   QStringLiteral("medical_history"),
                                    QStringLiteral("referred_by"), QStringLiteral("groups"),
                                    QStringLiteral("patient_notes")};
    QStringList parts;
    for (const auto& f : fields) {
        const SyncStoredValue& v = row.value(f);
        QString text;
        if (const QByteArray* blob = v.blobPtr()) {
            text = CompressionEngine::decompressText(*blob);
        } else if (v.json().isArray()) {
            QByteArray bytes;
            for (const auto& b : v.json().toArray())
                bytes.append(char(b.toInteger()));
            text = CompressionEngine::decompressText(bytes);
        } else if (!v.isNull()) {
            text = ValueText::of(v.json());
        }
        text = TextUtils::trim(text);
        if (!text.isEmpty())
            parts.append(text);
    }
    return parts.join(QStringLiteral(" | "));
}

QList<JsonObject> PatientRecordReader::mapRows(Database& db, const QString& sql, const QList<SqlValue>& args,
                                               RowMapper mapper)
{
    return (mapper ? mapper : static_cast<RowMapper>(&PatientRecordReader::mapPatientRecords))(db.query(sql, args), clock());
}

QList<JsonObject> PatientRecordReader::directoryRecords(const QList<SqlRow>& rows, const Clock& clock)
{
    const PatientMemberPage page = memberPage(rows, clock);
    const QStringList& columns = directoryColumns();
    QList<JsonObject> out;
    out.reserve(page.size());
    const PatientMemberPage::Keys* placed = nullptr;
    std::vector<int> at;
    for (qsizetype i = 0; i < page.size(); ++i) {
        const PatientMemberPage::Keys& keys = page.keys(i);
        if (placed != &keys) {
            at.assign(size_t(columns.size()), -1);
            for (qsizetype c = 0; c < columns.size(); ++c)
                for (size_t k = 0; k < keys.size(); ++k)
                    if (keys[k] == columns[c]) {
                        at[size_t(c)] = int(k);
                        break;
                    }
            placed = &keys;
        }
        const JsonValue* values = page.values(i);
        JsonObject d;
        for (qsizetype c = 0; c < columns.size(); ++c)
            d.insert(columns[c], at[size_t(c)] < 0 ? JsonValue() : values[at[size_t(c)]]);
        out.append(std::move(d));
    }
    return out;
}

namespace {

// An optional sign and decimal digits, or "0x" and hexadecimal digits.
bool isIntegerLiteral(const QString& key)
{
    qsizetype at = 0;
    if (key.startsWith(u'+') || key.startsWith(u'-'))
        at = 1;
    const auto allOf = [&](qsizetype from, auto digit) {
        if (from >= key.size())
            return false;
        for (qsizetype i = from; i < key.size(); ++i)
            if (!digit(key.at(i).unicode()))
                return false;
        return true;
    };
    if (key.mid(at, 2).compare(QStringLiteral("0x"), Qt::CaseInsensitive) == 0
        && allOf(at + 2, [](char16_t c) { return ByteCodecs::hexDigitValue(c) >= 0; }))
        return true;
    return allOf(at, [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace

std::optional<SyncStoredRow> PatientRecordReader::readPatientRow(const QString& patientNumber, bool identityOnly)
{
    auto db = _database ? _database() : nullptr;
    if (!db)
        return std::nullopt;
    const QString columns = identityOnly ? QStringLiteral("patient_number") : QStringLiteral("*");
    const auto exact = [&](const QString& number) -> std::optional<SyncStoredRow> {
        const auto rows = db->query(QStringLiteral("SELECT ") + columns
                                        + QStringLiteral(" FROM patients WHERE patient_number = ?1 AND deleted_at IS NULL "
                                                         "ORDER BY id ASC LIMIT 1"),
                                    {number});
        return rows.isEmpty() ? std::nullopt : std::optional(SyncStoredRow::fromSql(rows.first()));
    };
    const QString key = unquoted(patientNumber);
    std::optional<SyncStoredRow> found;
    if (isIntegerLiteral(key)) {
        // The tagged chart number before a legacy row stored under the bare digits.
        const auto rows = db->query(QStringLiteral("SELECT ") + columns
                                        + QStringLiteral(" FROM patients WHERE (patient_number = ?1 OR patient_number = ?2) "
                                                         "AND deleted_at IS NULL ORDER BY CASE WHEN patient_number = ?2 "
                                                         "THEN 0 ELSE 1 END, id ASC LIMIT 1"),
                                    {key, QStringLiteral("P") + key});
        if (!rows.isEmpty())
            found = SyncStoredRow::fromSql(rows.first());
    } else {
        found = exact(key);
    }
    if (!found && key != patientNumber)
        found = exact(patientNumber);
    else if (!found)
        found = exact(u'\'' + key + u'\'');
    return found;
}

std::optional<SyncStoredRow> PatientRecordReader::readPatientRowByAlias(const QString& patientNumber, bool identityOnly)
{
    auto db = _database ? _database() : nullptr;
    if (!db)
        return std::nullopt;
    const QString key = unquoted(patientNumber);
    if (key.isEmpty())
        return std::nullopt;
    const auto a = PatientIdentityQueries::patientIdentityAliases(key);
    QStringList keys = a.aliases;
    for (const auto& alias : a.aliases) {
        keys.append(u'\'' + alias + u'\'');
        keys.append(u'"' + alias + u'"');
    }
    QList<SqlValue> args = PatientRowSql::textArgs(keys);
    args.append(a.canonical);
    const auto rows = db->query(QStringLiteral("SELECT ") + (identityOnly ? QStringLiteral("patient_number") : QStringLiteral("*"))
                                    + QStringLiteral(" FROM patients WHERE UPPER(TRIM(patient_number)) IN (")
                                    + PatientRowSql::placeholders(keys.size())
                                    + QStringLiteral(") AND deleted_at IS NULL ORDER BY CASE WHEN UPPER(TRIM(patient_number)) "
                                                     "= ? THEN 0 ELSE 1 END, id ASC LIMIT 1"),
                                args);
    if (rows.isEmpty())
        return std::nullopt;
    return SyncStoredRow::fromSql(rows.first());
}

std::optional<JsonObject> PatientRecordReader::getPatient(const QString& patientNumber)
{
    const auto row = readPatientRow(patientNumber);
    if (!row)
        return std::nullopt;
    return mapPatientRecord(*row, clock());
}

std::optional<JsonObject> PatientRecordReader::getPatientByAlias(const QString& patientNumberOrAlias)
{
    const auto row = readPatientRowByAlias(patientNumberOrAlias);
    if (!row)
        return std::nullopt;
    return mapPatientRecord(*row, clock());
}

QList<JsonObject> PatientRecordReader::getPatientDirectory(const QString& query)
{
    auto db = _database ? _database() : nullptr;
    if (!db)
        throw StateError(QStringLiteral("patient_directory_database_unavailable"));
    const QString q = TextUtils::trim(query);
    // The directory's columns of the patients' maps, decoded straight from the rows.
    return q.isEmpty() ? readPatients(&PatientRecordReader::directoryRecords)
                       : searchPatients(q, &PatientRecordReader::directoryRecords);
}

QList<JsonObject> PatientRecordReader::readPatients() { return readPatients(nullptr); }

QList<JsonObject> PatientRecordReader::readPatients(RowMapper mapper)
{
    auto db = _database ? _database() : nullptr;
    if (!db)
        return {};
    return mapRows(*db,
                   QStringLiteral("SELECT ") + selectList(directoryColumns())
                       + QStringLiteral(" FROM patients WHERE deleted_at IS NULL ORDER BY patient_name ASC LIMIT 100"),
                   {}, mapper);
}

QList<JsonObject> PatientRecordReader::searchPatients(const QString& query) { return searchPatients(query, nullptr); }

QList<JsonObject> PatientRecordReader::searchPatients(const QString& query, RowMapper mapper)
{
    auto db = _database ? _database() : nullptr;
    const QString q = TextUtils::trim(query);
    if (!db || q.isEmpty())
        return {};
    QStringList pieces;
    for (const auto& p : q.split(u' ', Qt::SkipEmptyParts))
        pieces.append(p + u'*');
    try {
        const auto hits = mapRows(*db,
                                  QStringLiteral("SELECT ") + selectList(directoryColumns(), QStringLiteral("p."))
                                      + QStringLiteral(" FROM patients p JOIN patients_search s ON p.id = s.rowid "
                                                       "WHERE patients_search MATCH ? AND p.deleted_at IS NULL "
                                                       "ORDER BY rank LIMIT 50"),
                                  {pieces.join(u' ')}, mapper);
        if (!hits.isEmpty())
            return hits;
    } catch (const HalvyraError& e) {
        DebugLog::print(u"FTS Search failed or table not ready (",
                        QString::fromLatin1(e.typeName()) + QStringLiteral(")."));
    }
    const QStringList words = q.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    QStringList clauses;
    QList<SqlValue> args;
    for (const auto& w : words) {
        clauses.append(QStringLiteral("(patient_name LIKE ? OR mobile_number LIKE ? OR patient_number LIKE ? OR "
                                      "contact_number LIKE ? OR locality LIKE ? OR city LIKE ?)"));
        for (int i = 0; i < 6; ++i)
            args.append(u'%' + w + u'%');
    }
    return mapRows(*db,
                   QStringLiteral("SELECT ") + selectList(directoryColumns()) + QStringLiteral(" FROM patients WHERE ")
                       + clauses.join(QStringLiteral(" AND "))
                       + QStringLiteral(" AND deleted_at IS NULL ORDER BY patient_name ASC LIMIT 50"),
                   args, mapper);
}

void PatientRecordReader::streamAllPatients(const std::function<bool(const QList<JsonObject>&)>& onPage,
                                            std::shared_ptr<Database> boundDatabase)
{
    streamRows([&](const QList<SqlRow>& rows) {
        QList<JsonObject> page = mapPatientRecords(rows, clock());
        return onPage(page);
    }, std::move(boundDatabase));
}

void PatientRecordReader::streamAllPatientMembers(const std::function<bool(const PatientMemberPage&)>& onPage,
                                                  std::shared_ptr<Database> boundDatabase)
{
    streamRawPages([&](const SqlRawPage& rows) {
        const PatientMemberPage page = memberPage(rows, clock());
        return onPage(page);
    }, std::move(boundDatabase));
}

void PatientRecordReader::streamRows(const std::function<bool(const QList<SqlRow>&)>& handle,
                                     std::shared_ptr<Database> boundDatabase)
{
    auto db = boundDatabase ? boundDatabase : (_database ? _database() : nullptr);
    if (!db)
        return;
    const QString sql = QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL AND id > ? ORDER BY id ASC LIMIT 500");
    // The next page is read while the caller handles this one, and the rows of the page already
    // handed over are freed there too. What the caller made of a page (its maps or members) is
    // freed here, inside handle: those share their key texts with what is being made of the next
    // page, and freeing them on another thread made the two threads fight over those texts'
    // counts. On the database's own thread (inside a transaction) the lane would wait for that
    // very thread: the pages are then read in turn.
    const bool ahead = !db->worker().isWorkerThread();
    QList<SqlRow> next;  // written by the lane: it outlives the lane, which waits for its job
    BackgroundLane lane(QStringLiteral("patient-stream"));
    QList<SqlRow> rows = db->query(sql, {qint64(0)});
    QList<SqlRow> usedRows;
    for (;;) {
        if (rows.isEmpty())
            return;
        const SqlValue& lastId = rows.last().value(QStringLiteral("id"));
        const bool more = lastId.type() == SqlValue::Type::Integer;
        const qint64 last = more ? lastId.integer() : 0;
        if (more && ahead)
            lane.start([&next, &sql, db, last, used = std::move(usedRows)]() mutable {
                used = {};
                next = db->query(sql, {last});
            });
        usedRows = {};
        const bool wanted = handle(rows);
        usedRows = std::move(rows);
        lane.wait();
        if (!wanted || !more)
            return;
        rows = ahead ? std::move(next) : db->query(sql, {last});
        next = {};
    }
}

void PatientRecordReader::streamRawPages(const std::function<bool(const SqlRawPage&)>& handle,
                                         std::shared_ptr<Database> boundDatabase)
{
    auto db = boundDatabase ? boundDatabase : (_database ? _database() : nullptr);
    if (!db)
        return;
    // As streamRows, with each page's cells in one buffer: the database's thread copies them as
    // they stand and the caller makes the values it needs, so neither thread makes and frees a
    // value per cell for the other. The next page is handed to the database's thread while the
    // caller handles this one, without a thread of its own in between; on that very thread
    // (inside a transaction) the pages are read in turn.
    constexpr qsizetype kPage = 500;
    const QString sql = QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL AND id > ? ORDER BY id ASC LIMIT 500");
    std::future<SqlRawPage> next;
    // The database's thread may still be reading the next page when the caller stops or fails.
    struct Settle {
        std::future<SqlRawPage>& next;
        ~Settle()
        {
            if (next.valid())
                next.wait();
        }
    } settle{next};
    SqlRawPage rows = db->queryRaw(sql, {qint64(0)}, kPage);
    const int idColumn = rows.columnIndex(QStringLiteral("id"));
    for (;;) {
        if (rows.isEmpty())
            return;
        const int lastRow = rows.rowCount() - 1;
        const bool more = idColumn >= 0 && rows.type(lastRow, idColumn) == SqlValue::Type::Integer;
        const qint64 last = more ? rows.integer(lastRow, idColumn) : 0;
        if (more)
            next = db->queryRawAhead(sql, {last}, kPage);
        const bool wanted = handle(rows);
        if (!wanted || !more)
            return;
        rows = next.get();
    }
}

qint64 PatientRecordReader::getPatientCount()
{
    auto db = _database ? _database() : nullptr;
    if (!db)
        return 0;
    return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")).toInteger();
}
