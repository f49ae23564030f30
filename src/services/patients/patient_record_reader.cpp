#include "services/patients/patient_record_reader.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/compression_engine.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_mutation_normalizer.h"
#include "services/patients/patient_row_sql.h"
#include "services/phone_identity.h"
#include "storage/database.h"
#include "storage/sql_error.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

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
    return unquoted(ValueText::of(value));
}

JsonObject PatientRecordReader::mapPatientRecord(const SyncStoredRow& row, const Clock& clock)
{
    const QStringList& compressed = PatientMutationNormalizer::compressedTextFields();
    JsonObject out;
    for (const auto& [k, v] : row.members()) {
        if (compressed.contains(k))
            continue;
        if (v.isBlob()) {
            out.insert(k, JsonValue());
            continue;
        }
        out.insert(k, v.json().isString() ? JsonValue(cleanString(v.json())) : v.json());
    }
    for (const auto& field : PatientMutationNormalizer::phoneFields())
        if (const JsonValue* v = out.find(field); v && v->isString())
            out.insert(field, JsonValue(PhoneIdentity::canonical(v->toString())));
    const QString number = out.value(QStringLiteral("patient_number")).toString();
    if (TextUtils::trim(out.value(QStringLiteral("display_number")).toString()).isEmpty() && !number.isEmpty())
        out.insert(QStringLiteral("display_number"), PatientIdentity::displayOf(number));
    for (const auto& field : compressed) {
        const SyncStoredValue& v = row.value(field);
        if (const QByteArray* blob = v.blobPtr())
            out.insert(field, CompressionEngine::decompressText(*blob));
        else if (!v.isNull() && v.json().isString())
            out.insert(field, v.json().toString());
        else
            out.insert(field, QString());
    }
    const QString dob = out.value(QStringLiteral("date_of_birth")).toString();
    if (!dob.isEmpty())
        if (const auto date = ClinicDateUtils::parseDate(QStringView(dob)); date && !ClinicDateUtils::isFutureDate(*date, clock))
            out.insert(QStringLiteral("age"), JsonValue(static_cast<long long>(ClinicDateUtils::fullYearsBetween(
                                                  *date, ClinicDateTime::now(clock).date()))));
    return out;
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

QList<JsonObject> PatientRecordReader::mapRows(Database& db, const QString& sql, const QList<SqlValue>& args)
{
    QList<SyncStoredRow> rows;
    for (const auto& r : db.query(sql, args))
        rows.append(SyncStoredRow::fromSql(r));
    return mapPatientRecords(rows, clock());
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
    const QList<JsonObject> patients = q.isEmpty() ? readPatients() : searchPatients(q);
    QList<JsonObject> out;
    out.reserve(patients.size());
    for (const auto& p : patients) {
        JsonObject d;
        for (const auto& c : directoryColumns())
            d.insert(c, p.value(c));
        out.append(d);
    }
    return out;
}

QList<JsonObject> PatientRecordReader::readPatients()
{
    auto db = _database ? _database() : nullptr;
    if (!db)
        return {};
    return mapRows(*db,
                   QStringLiteral("SELECT ") + selectList(directoryColumns())
                       + QStringLiteral(" FROM patients WHERE deleted_at IS NULL ORDER BY patient_name ASC LIMIT 100"),
                   {});
}

QList<JsonObject> PatientRecordReader::searchPatients(const QString& query)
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
                                  {pieces.join(u' ')});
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
                   args);
}

void PatientRecordReader::streamAllPatients(const std::function<bool(const QList<JsonObject>&)>& onPage,
                                            std::shared_ptr<Database> boundDatabase)
{
    auto db = boundDatabase ? boundDatabase : (_database ? _database() : nullptr);
    if (!db)
        return;
    qint64 last = 0;
    for (;;) {
        const auto rows = db->query(
            QStringLiteral("SELECT * FROM patients WHERE deleted_at IS NULL AND id > ? ORDER BY id ASC LIMIT 500"), {last});
        if (rows.isEmpty())
            return;
        const SqlValue& lastId = rows.last().value(QStringLiteral("id"));
        QList<SyncStoredRow> stored;
        stored.reserve(rows.size());
        for (const auto& r : rows)
            stored.append(SyncStoredRow::fromSql(r));
        if (!onPage(mapPatientRecords(stored, clock())))
            return;
        if (lastId.type() != SqlValue::Type::Integer)
            return;
        last = lastId.integer();
    }
}

qint64 PatientRecordReader::getPatientCount()
{
    auto db = _database ? _database() : nullptr;
    if (!db)
        return 0;
    return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")).toInteger();
}
