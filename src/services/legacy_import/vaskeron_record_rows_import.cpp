/*
 * Writes a bundle's appointments, bills and star ratings into the clinic, relying on the run's
 * admitted and held patient sets being filled before it starts. Each pass loads what the clinic
 * already has, walks its CSV row by row, and either inserts the row, counts it as already present,
 * or records a sentence saying why it was refused. Appointments and bills are recognised by record
 * id and compared column by column, while ratings are recognised by patient number alone. The
 * binding is required again at the start of every row and after each write, and a row's success is
 * counted only after that second check.
 */
#include "services/legacy_import/vaskeron_record_rows_import.h"

#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "services/bills/bill_store.h"
#include "services/legacy_import/vaskeron_bundle_csv.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/patient_number.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_records.h"
#include "services/visits/appointment_records.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"

#include <QRegularExpression>

namespace {
// Columns that billPayload copies as plain text. The amount, patientAge, isSeen and services
// columns are missing here because each needs its own conversion; adding one of them to this list
// would put its raw text in the payload as well.
const QStringList& plainBillKeys()
{
    static const QStringList keys{
        QStringLiteral("id"),          QStringLiteral("patientId"),     QStringLiteral("patientName"),
        QStringLiteral("patientPhone"), QStringLiteral("patientGender"), QStringLiteral("description"),
        QStringLiteral("date"),        QStringLiteral("status"),        QStringLiteral("createdBy"),
        QStringLiteral("paymentMode"), QStringLiteral("type"),          QStringLiteral("invoiceNo"),
        QStringLiteral("transactionId"), QStringLiteral("consultingDoctor"), QStringLiteral("referredBy")};
    return keys;
}

// An empty result means the text could not be read, which is different from a readable JSON null:
// that comes back as a value.
std::optional<JsonValue> parseJsonText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    auto result = JsonReader::read(utf8);
    if (!result.ok())
        return std::nullopt;
    return result.value;
}

// A plain decimal number ("1200", "-3.5", "1e3"): what the earlier system wrote for an amount.
std::optional<double> readReal(const QString& text)
{
    static const QRegularExpression number(QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    if (!number.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    // A well-formed number can still be too large: "1e999" passes the pattern but does not fit a
    // double.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Digits with an optional sign, so "34" gives 34 while "34.5" and "34 years" give nothing. A
// number beyond the 64-bit range makes toLongLong fail and gives nothing too.
std::optional<qint64> readWhole(const QString& text)
{
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    if (!whole.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The stored column against the value the bundle row would have written.
bool sameValue(const SqlValue& stored, const JsonValue& expected, bool decodeJson)
{
    // JSON columns are compared as parsed values, so {"a":1} and { "a": 1 } count as equal
    // although their texts differ. If either side cannot be parsed, the answer is false.
    if (decodeJson) {
        // Only strings are parsed. Any other value passes through unchanged, which lets a NULL
        // column take part as a JSON null.
        const auto decode = [](const JsonValue& v) -> std::optional<JsonValue> {
            if (v.isString())
                return parseJsonText(*v.stringPtr());
            return v;
        };
        const JsonValue storedValue = stored.isNull() ? JsonValue() : JsonValue(stored.toText());
        const auto a = decode(storedValue);
        const auto b = decode(expected);
        return a && b && *a == *b;
    }
    switch (expected.type()) {
    case JsonValue::Type::Null:
        return stored.isNull();
    case JsonValue::Type::String:
        // No conversion between text and numbers: a column holding the integer 12 does not equal
        // the expected text "12".
        return stored.type() == SqlValue::Type::Text && stored.toText() == *expected.stringPtr();
    // SQLite may hand back a whole number as an integer or as a real, so both are accepted and
    // compared as doubles: a stored 1200 equals an expected 1200.0.
    case JsonValue::Type::Integer:
        return (stored.type() == SqlValue::Type::Integer || stored.type() == SqlValue::Type::Real)
            && stored.toReal() == double(expected.toInteger());
    case JsonValue::Type::Real:
        return (stored.type() == SqlValue::Type::Integer || stored.type() == SqlValue::Type::Real)
            && stored.toReal() == expected.toReal();
    default:
        return false;
    }
}
}  // namespace

// The progress fractions the passes report (0.42, 0.52, 0.58) rise only in this order.
void VaskeronRecordRowsImport::run()
{
    appointments();
    bills();
    ratings();
}

// Maps each record id in the table to its canonical patient number and deleted state. Deleted rows
// are kept in the map on purpose, so that an id the clinic has deleted is still found and is
// refused instead of being inserted again. One query up front replaces a lookup for every CSV row.
QHash<QString, VaskeronRecordRowsImport::Owner> VaskeronRecordRowsImport::existingOwners(const QString& table)
{
    // The two tables spell the patient column differently. Both names are joined into the SQL text
    // because identifiers cannot be bound as parameters, so `table` must stay a fixed name from
    // the code and never come from the bundle.
    const QString column = table == QStringLiteral("bills") ? QStringLiteral("patientId") : QStringLiteral("patient_id");
    QHash<QString, Owner> owners;
    const LocalDbReadBinding binding = _run.requireBinding();
    for (const SqlRow& row : binding.database()->query(QStringLiteral("SELECT id, ") + column + QStringLiteral(", deleted_at FROM ")
                                                       + table + QStringLiteral(" WHERE id IS NOT NULL"))) {
        const QString id = row.at(0).toText();
        if (id.isEmpty())
            continue;
        // A row counts as deleted only when deleted_at holds text; NULL and the empty string both
        // mean it is live.
        owners.insert(id, Owner{!row.at(2).isNull() && !row.at(2).toText().isEmpty(), PatientNumber::canonical(row.at(1).toText())});
    }
    return owners;
}

// The columns an existing appointment is judged by; a difference in any other stored column goes
// unnoticed. An unreadable date gives nothing, which the comparison treats as different content.
std::optional<JsonObject> VaskeronRecordRowsImport::expectedAppointment(const VaskeronImportRun::Row& row) const
{
    const auto date = VaskeronImportRun::parseDate(row.value(QStringLiteral("appointment_date")).trimmed());
    if (!date)
        return std::nullopt;
    // The number is made canonical and the date turned into local storage text because the
    // comparison is on exact text: the same moment written in another form would look like a
    // change.
    return JsonObject{{QStringLiteral("patient_id"), PatientNumber::canonical(row.value(QStringLiteral("patient_id")))},
                      {QStringLiteral("patient_name"), row.value(QStringLiteral("patient_name"))},
                      {QStringLiteral("patient_mobile"), row.value(QStringLiteral("patient_mobile"))},
                      {QStringLiteral("notes"), row.value(QStringLiteral("notes"))},
                      {QStringLiteral("appointment_date"), ClinicDateUtils::storageDateTime(date->toLocal())}};
}

// Compares in one direction: every expected key must exist in the stored row and be equal, while
// extra stored columns are ignored. As billPayload leaves out blank cells, a bill whose phone is
// blank in the bundle still matches a clinic bill that has one.
bool VaskeronRecordRowsImport::existingContentMatches(const QString& table, const QString& id, const VaskeronImportRun::Row& row)
{
    const LocalDbReadBinding binding = _run.requireBinding();
    const QList<SqlRow> stored =
        binding.database()->query(QStringLiteral("SELECT * FROM ") + table + QStringLiteral(" WHERE id = ? LIMIT 1"), {id});
    // The ids were read at the start of the pass, so the row can be gone or deleted by now;
    // neither counts as a match.
    if (stored.isEmpty())
        return false;
    const SqlRow& s = stored.first();
    if (s.contains(QStringLiteral("deleted_at")) && !s.value(QStringLiteral("deleted_at")).isNull()
        && !s.value(QStringLiteral("deleted_at")).toText().isEmpty())
        return false;
    std::optional<JsonObject> expected;
    if (table == QStringLiteral("appointments")) {
        expected = expectedAppointment(row);
    } else {
        expected = billPayload(row);
        if (expected) {
            // billPayload returns the cells as the bundle wrote them, so the number and the date
            // are brought to their stored form first. A date that parseDate cannot read stays as
            // it is and is compared as raw text.
            expected->insert(QStringLiteral("patientId"), PatientNumber::canonical(expected->value(QStringLiteral("patientId")).toString()));
            if (const JsonValue* d = expected->find(QStringLiteral("date")); d && d->isString())
                if (const auto day = ClinicDateUtils::parseDate(*d->stringPtr()))
                    expected->insert(QStringLiteral("date"), ClinicDateUtils::storageDateTime(ClinicDateTime::localMidnight(*day)));
        }
    }
    if (!expected)
        return false;
    for (const auto& [key, value] : expected->members()) {
        if (!s.contains(key))
            return false;
        // The services column is the only one compared as JSON; all others go by type and exact
        // value.
        if (!sameValue(s.value(key), value, key == QStringLiteral("services")))
            return false;
    }
    return true;
}

// Turns a CSV row into the bill to save, and also into the expected content when the bill already
// exists, so a change here alters both. The amount is the only cell that can make it return
// nothing; other unreadable cells are dropped and the bill goes on without them.
std::optional<JsonObject> VaskeronRecordRowsImport::billPayload(const VaskeronImportRun::Row& row, bool* unreadableAmount)
{
    if (unreadableAmount)
        *unreadableAmount = false;
    JsonObject bill;
    for (const QString& key : plainBillKeys()) {
        const QString cell = row.value(key);
        // A blank cell leaves its key out altogether instead of storing empty text.
        if (!cell.isEmpty())
            bill.insert(key, cell);
    }
    const QString amount = row.value(QStringLiteral("amount")).trimmed();
    // A blank amount is a bill of 0, "1200" becomes 1200.0, and text that is not a plain number
    // refuses the whole bill.
    if (amount.isEmpty()) {
        bill.insert(QStringLiteral("amount"), 0.0);
    } else if (const auto value = readReal(amount)) {
        bill.insert(QStringLiteral("amount"), *value);
    } else {
        // "1,200" or "Rs 500" is an amount the clinic must see, not a zero bill.
        if (unreadableAmount)
            *unreadableAmount = true;
        return std::nullopt;
    }
    if (const auto age = readWhole(row.value(QStringLiteral("patientAge")).trimmed()))
        bill.insert(QStringLiteral("patientAge"), *age);
    // This key is present in every payload: "1" gives 1, and anything else, blank included, gives
    // 0.
    bill.insert(QStringLiteral("isSeen"), row.value(QStringLiteral("isSeen")).trimmed() == QStringLiteral("1") ? 1 : 0);
    const QString services = row.value(QStringLiteral("services")).trimmed();
    // The original text is stored, not the parsed value; parsing only proves that it is a JSON
    // object. A list or broken JSON is left out.
    if (!services.isEmpty())
        if (const auto parsed = parseJsonText(services); parsed && parsed->isObject())
            bill.insert(QStringLiteral("services"), services);
    return bill;
}

// Deleted ratings are skipped here, unlike in existingOwners, so a patient whose only rating was
// deleted can receive the one from the bundle.
QSet<QString> VaskeronRecordRowsImport::patientsWithARating()
{
    QSet<QString> rated;
    const LocalDbReadBinding binding = _run.requireBinding();
    for (const SqlRow& row : binding.database()->query(
             QStringLiteral("SELECT patient_id FROM star_ratings WHERE deleted_at IS NULL OR deleted_at = ''")))
        if (const QString n = PatientNumber::canonical(row.at(0).toText()); !n.isEmpty())
            rated.insert(n);
    return rated;
}

void VaskeronRecordRowsImport::appointments()
{
    _run.progress(QStringLiteral("Appointments..."), 0.42);
    QHash<QString, Owner> owners = existingOwners(QStringLiteral("appointments"));
    _run.forEachRow(QStringLiteral("appointments.csv"), [&](const VaskeronImportRun::Row& row, qint64) {
        // Stands outside the try block below, so an exception from it leaves the row handler
        // instead of being recorded against one appointment.
        _run.requireBinding();
        const QString id = row.value(QStringLiteral("id")).trimmed();
        const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_id")));
        if (id.isEmpty()) {
            _run.fail(QStringLiteral("an appointment row has no id and was not imported"));
            return;
        }
        if (const auto it = owners.constFind(id); it != owners.constEnd()) {
            // An id that is already here must belong to the same admitted patient and be live
            // before its content is compared at all; otherwise another patient's record could be
            // counted as this one.
            if (!_run.admitted.contains(patient) || it->patientId != patient || it->deleted)
                _run.fail(QStringLiteral("appointment ") + id
                          + QStringLiteral(" was NOT imported: its existing record belongs to a different patient, is "
                                           "deleted, or its source patient was not admitted."));
            else if (existingContentMatches(QStringLiteral("appointments"), id, row))
                ++_run.report.alreadyPresent;
            else
                _run.fail(QStringLiteral("appointment ") + id
                          + QStringLiteral(" has different content in this clinic; the source record was held back. Keep "
                                           "the bundle for review."));
            return;
        }
        const QString dateCell = row.value(QStringLiteral("appointment_date"));
        const auto date = VaskeronImportRun::parseDate(dateCell.trimmed());
        if (!date) {
            _run.fail(QStringLiteral("appointment ") + id + QStringLiteral(": unreadable date \"") + dateCell + u'"');
            return;
        }
        // Asked before the admitted test so that the sentence names the more exact reason, a
        // number taken by someone else.
        if (_run.held.contains(patient)) {
            _run.fail(QStringLiteral("appointment ") + id
                      + QStringLiteral(" was NOT imported: a different patient is already here under the number ") + patient
                      + u'.');
            return;
        }
        if (!_run.admitted.contains(patient)) {
            _run.fail(QStringLiteral("appointment ") + id
                      + QStringLiteral(" was NOT imported: its patient was not admitted from this bundle. The source record "
                                       "is still in the bundle."));
            ++_run.report.rowsHeldBack;
            return;
        }
        try {
            AppointmentRecords::NewAppointment a;
            a.date = *date;
            a.id = id;
            a.notes = row.value(QStringLiteral("notes"));
            a.patientId = patient;
            a.patientMobile = row.value(QStringLiteral("patient_mobile"));
            a.patientName = row.value(QStringLiteral("patient_name"));
            _run.db().records().appointments().insertAppointment(a, _run.writeBinding());
            // If the binding went stale during the insert, the exception skips the two lines
            // below, and the appointment is neither remembered nor counted.
            _run.requireBinding();
            // Remembering the new id makes a second CSV row with the same id go through the
            // comparison above: an identical one counts as already present, a differing one is
            // held back.
            owners.insert(id, Owner{false, patient});
            ++_run.report.appointments;
        } catch (...) {
            _run.failWith(QStringLiteral("appointment ") + id + QStringLiteral(": "), std::current_exception());
        }
    });
}

void VaskeronRecordRowsImport::bills()
{
    _run.progress(QStringLiteral("Bills..."), 0.52);
    QHash<QString, Owner> owners = existingOwners(QStringLiteral("bills"));
    _run.forEachRow(QStringLiteral("bills.csv"), [&](const VaskeronImportRun::Row& row, qint64) {
        _run.requireBinding();
        const QString id = row.value(QStringLiteral("id")).trimmed();
        if (id.isEmpty()) {
            _run.fail(QStringLiteral("a bill row has no id and was not imported"));
            return;
        }
        const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patientId")));
        if (const auto it = owners.constFind(id); it != owners.constEnd()) {
            if (!_run.admitted.contains(patient) || it->patientId != patient || it->deleted)
                _run.fail(QStringLiteral("bill ") + id
                          + QStringLiteral(" was NOT imported: its existing record belongs to a different patient, is "
                                           "deleted, or its source patient was not admitted."));
            else if (existingContentMatches(QStringLiteral("bills"), id, row))
                ++_run.report.alreadyPresent;
            else
                _run.fail(QStringLiteral("bill ") + id
                          + QStringLiteral(" has different content in this clinic; the source record was held back. Keep "
                                           "the bundle for review."));
            return;
        }
        bool unreadableAmount = false;
        std::optional<JsonObject> payload = billPayload(row, &unreadableAmount);
        // Nothing is returned only for an unreadable amount, so the sentence can name that cell
        // without checking the flag.
        if (!payload) {
            _run.fail(QStringLiteral("bill ") + id + QStringLiteral(": unreadable amount \"")
                      + row.value(QStringLiteral("amount")) + QStringLiteral("\"; the bill was not imported"));
            return;
        }
        // The bill is saved under the canonical number, the same form the owner map and the
        // content comparison use on a later run.
        if (payload->contains(QStringLiteral("patientId")))
            payload->insert(QStringLiteral("patientId"), patient);
        if (_run.held.contains(patient)) {
            _run.fail(QStringLiteral("bill ") + id
                      + QStringLiteral(" was NOT imported: a different patient is already here under the number ") + patient
                      + u'.');
            return;
        }
        if (!_run.admitted.contains(patient)) {
            _run.fail(QStringLiteral("bill ") + id
                      + QStringLiteral(" was NOT imported: its patient was not admitted from this bundle. The source record "
                                       "is still in the bundle."));
            ++_run.report.rowsHeldBack;
            return;
        }
        try {
            VaskeronImportService& service = _run.service();
            // saveBill takes a check to call where insertAppointment takes a binding.
            // isImportBindingCurrent reads nothing from the database, so the check adds no query
            // to the save.
            _run.db().records().bills().saveBill(*payload, [&service] { return service.isImportBindingCurrent(); });
            _run.requireBinding();
            owners.insert(id, Owner{false, patient});
            ++_run.report.bills;
        } catch (...) {
            _run.failWith(QStringLiteral("bill ") + id + QStringLiteral(": "), std::current_exception());
        }
    });
}

// A patient gets at most one rating from a run, and the first acceptable row wins: with a 4 and
// then a 5 for the same number, the 4 is inserted and the 5 counts as already present.
void VaskeronRecordRowsImport::ratings()
{
    _run.progress(QStringLiteral("Ratings..."), 0.58);
    QSet<QString> rated = patientsWithARating();
    _run.forEachRow(QStringLiteral("star_ratings.csv"), [&](const VaskeronImportRun::Row& row, qint64) {
        _run.requireBinding();
        const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_id")));
        if (patient.isEmpty()) {
            _run.fail(QStringLiteral("a star-rating row has no patient number and was not imported"));
            return;
        }
        // Whose patient it is comes first: a clinic namesake's rating says nothing about a
        // patient this bundle could not bring in.
        if (_run.held.contains(patient)) {
            _run.fail(QStringLiteral("the star rating for ") + patient
                      + QStringLiteral(" was NOT imported: a different patient is already here under that number."));
            return;
        }
        if (!_run.admitted.contains(patient)) {
            _run.fail(QStringLiteral("rating for ") + patient
                      + QStringLiteral(" was NOT imported: its patient was not admitted from this bundle. The source record "
                                       "is still in the bundle."));
            ++_run.report.rowsHeldBack;
            return;
        }
        // Neither the score nor the date is compared with the existing rating, and a row for a
        // rated patient is settled before its score is even read.
        if (rated.contains(patient)) {
            ++_run.report.alreadyPresent;
            return;
        }
        const QString scoreCell = row.value(QStringLiteral("rating"));
        const auto score = readWhole(scoreCell.trimmed());
        // Only whole scores from 1 to 5 pass: "0", "6" and "4.5" are all refused. The range check
        // also makes the later narrowing to int lossless.
        if (!score || *score < 1 || *score > 5) {
            _run.fail(QStringLiteral("rating for ") + patient + QStringLiteral(": unreadable score \"") + scoreCell + u'"');
            return;
        }
        try {
            PatientRatingsStore::InsertOptions options;
            options.binding = _run.writeBinding();
            // rated_at_iso is preferred, and rated_at is tried only when the first gives nothing.
            // If both fail, ratedAt stays empty and the rating is still inserted.
            options.ratedAt = VaskeronBundleCsv::isoOrNull(row.value(QStringLiteral("rated_at_iso")));
            if (!options.ratedAt)
                options.ratedAt = VaskeronBundleCsv::isoOrNull(row.value(QStringLiteral("rated_at")));
            _run.db().patients().ratings().insertRating(patient, row.value(QStringLiteral("patient_name")),
                                                        row.value(QStringLiteral("patient_phone")), int(*score), options);
            _run.requireBinding();
            rated.insert(patient);
            ++_run.report.ratings;
        } catch (...) {
            _run.failWith(QStringLiteral("rating for ") + patient + QStringLiteral(": "), std::current_exception());
        }
    });
}
