/*
 * Reads and writes the clinic's appointments: day lists, a patient's visits, next visits, new
 * bookings, status and queue changes, and rows that arrive from another device. Dates are stored
 * as local text, so a day is fetched by a text range and then matched by calendar day. Local
 * changes run in a batch and pass through VisitRowSql::appendUpsert, while an arriving row is
 * written directly with the times it carries. Change events are emitted only after the batch has
 * returned. Queue tokens are unique within a day, which issueQueueToken and settleTokens keep up
 * from the two sides.
 */
#include "services/visits/appointment_records.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/appointments/opd_queue.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/visits/encounter_note.h"
#include "services/visits/visit_row_sql.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"

#include <QHash>
#include <algorithm>

namespace {

constexpr std::int64_t kDayMicros = 24LL * 3600 * 1'000'000;
// A day's patients in one chunk for most clinics: each chunk costs two reads and three checks
// of the binding. At most three spellings a visit stay well inside SQLite's bound parameters.
constexpr int kNextVisitChunk = 256;

const QString kAdded = QStringLiteral("appointment_added");
const QString kUpdated = QStringLiteral("appointment_updated");

// SQL compares appointment_date as text, so the stored dates and most of the query bounds are made
// through this one form. A value written in another form would sort in the wrong place and drop
// out of the day lists.
QString localIso(const ClinicDateTime& value) { return ClinicDateUtils::storageDateTime(value.toLocal()); }

// The stored form "yyyy-MM-ddTHH:mm:ss" with an optional fraction and no zone, read without the
// general ISO-8601 pattern (a day's list reads one per row); none for any other text, which
// takes the general reading. Its fields make the same local time that reading makes.
std::optional<std::optional<ClinicDateTime>> storedLocalTime(QStringView t)
{
    // Answers -1 at the first character that is not an ASCII digit, which the caller tests with "<
    // 0". It does not check the length, so the size test below must come first.
    const auto digits = [&](qsizetype from, qsizetype count) -> int {
        int n = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const char16_t c = t[i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            n = n * 10 + (c - u'0');
        }
        return n;
    };
    if (t.size() < 19 || t[4] != u'-' || t[7] != u'-' || t[10] != u'T' || t[13] != u':' || t[16] != u':')
        return std::nullopt;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    // The fraction is read as microseconds. For ".5" the loop gives 5 and the padding multiplies
    // by ten five times, giving 500000, which is 500 ms and 0 µs. Digits after the sixth must
    // still be digits but are dropped, so a long fraction cannot overflow the int.
    int micros = 0;
    if (t.size() > 19) {
        if (t[19] != u'.' || t.size() == 20)
            return std::nullopt;
        for (qsizetype i = 20; i < t.size(); ++i) {
            const char16_t c = t[i].unicode();
            if (c < u'0' || c > u'9')
                return std::nullopt;
            if (i < 26)
                micros = micros * 10 + (c - u'0');
        }
        for (qsizetype i = t.size(); i < 26; ++i)
            micros *= 10;
    }
    // The two levels of the result differ. An empty outer value means the text has another form
    // and the general reader should try it; an empty inner value means the form is right but the
    // fields name no real time, and localDayOf then stops without trying further.
    const ClinicDateTime local = ClinicDateTime::local(year, month, day, hour, minute, second, micros / 1000, micros % 1000);
    if (!local.isValid())
        return std::optional<ClinicDateTime>();
    return std::optional<ClinicDateTime>(local);
}

// The day of a stored local time well inside its day (03:00 to 20:59), read from its fields
// alone: no zone's clock change moves such a time to another day, so it is the day the full
// reading gives, without a zone conversion per row. Anything else: none.
std::optional<QDate> storedLocalDayFast(QStringView t)
{
    if (t.size() < 19 || t[4] != u'-' || t[7] != u'-' || t[10] != u'T' || t[13] != u':' || t[16] != u':')
        return std::nullopt;
    if (t.size() > 19 && (t[19] != u'.' || t.size() == 20))
        return std::nullopt;
    // Checks the characters outside the separator places once, so number() below can convert
    // without testing. Index 19 is skipped because the lines above have already proved it to be
    // the dot.
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16 || i == 19)
            continue;
        if (t[i] < u'0' || t[i] > u'9')
            return std::nullopt;
    }
    const auto number = [&](qsizetype from, qsizetype count) {
        int n = 0;
        for (qsizetype i = from; i < from + count; ++i)
            n = n * 10 + (t[i].unicode() - u'0');
        return n;
    };
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Midnight is outside this range on purpose: a clock change near midnight could move it to
    // another day. "2024-05-01T00:00:00" therefore answers none here and is read by
    // storedLocalTime.
    if (hour < 3 || hour > 20 || minute > 59 || second > 59)
        return std::nullopt;
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

// Tries the cheapest reading first. "2024-05-01T10:15:00" is settled from its fields,
// "2024-05-01T00:00:00" by storedLocalTime, and a text with a zone, such as one ending in "Z", by
// the general reader, which is converted to local time before its day is taken. Null or unreadable
// input has no day and so equals no day it is compared with.
std::optional<QDate> localDayOf(const JsonValue& value)
{
    if (value.isNull())
        return std::nullopt;
    const QString text = TextUtils::trim(ValueText::of(value));
    if (const auto day = storedLocalDayFast(text))
        return day;
    if (const auto stored = storedLocalTime(text)) {
        if (!*stored)
            return std::nullopt;
        return (*stored)->toLocal().date();
    }
    const auto parsed = ClinicDateUtils::parseIso8601(text);
    if (!parsed)
        return std::nullopt;
    return parsed->toLocal().date();
}

// Takes off one pair of matching quotes and the blanks inside them: "'P12'" gives "P12". Mixed
// quotes stay, and the size test keeps a single quote character from being taken as both ends of a
// pair.
QString cleanIdentifier(const QString& raw)
{
    const QString t = TextUtils::trim(raw);
    if (t.size() >= 2
        && ((t.startsWith(u'\'') && t.endsWith(u'\'')) || (t.startsWith(u'"') && t.endsWith(u'"'))))
        return TextUtils::trim(t.mid(1, t.size() - 2));
    return t;
}

// A row's values in the synced field order, as one text.
QString rowText(const JsonObject& row)
{
    QStringList parts;
    for (const QString& field : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::appointment))
        parts.append(ValueText::of(row.value(field)));
    // The separator keeps field borders part of the comparison: without it "ab" then "c" would
    // read the same as "a" then "bc", and two different rows could pass for equal when
    // applyInbound settles a tie.
    return parts.join(QChar(0x1F));
}

JsonObject idPayload(const QString& id) { return JsonObject{{"id", id}}; }

// The note columns of an older incoming row merged into the stored row: a signed incoming note
// through the concurrent-signature merge, an unsigned one only for its addenda (its draft boxes
// are older than the stored ones). True when a column changed.
bool mergeNoteInto(Database& tx, const QString& id, const JsonObject& stored, const JsonObject& incoming)
{
    static const QStringList kNoteColumns{
        QStringLiteral("note_subjective"), QStringLiteral("note_objective"),   QStringLiteral("note_assessment"),
        QStringLiteral("note_plan"),       QStringLiteral("note_author_device"), QStringLiteral("note_signed_at"),
        QStringLiteral("note_signed_by"),  QStringLiteral("note_content_hash"), QStringLiteral("note_addenda")};
    // Starts from the stored row, so a column that the merge does not touch compares equal below
    // and is not written.
    JsonObject merged = stored;
    if (EncounterNote::isSigned(incoming)) {
        merged = EncounterNote::mergeIncoming(stored, incoming);
    } else {
        merged.insert(QStringLiteral("note_addenda"),
                      EncounterNote::mergeAddenda(stored.value(QStringLiteral("note_addenda")),
                                                  incoming.value(QStringLiteral("note_addenda"))));
    }
    QStringList sets;
    QList<SqlValue> values;
    // Only columns whose text changed are written, which makes the answer false when the same
    // older row arrives a second time and no repeated update is announced.
    for (const QString& column : kNoteColumns) {
        const QString next = ValueText::of(merged.value(column));
        if (next == ValueText::of(stored.value(column)))
            continue;
        sets.append(column + QStringLiteral(" = ?"));
        values.append(next);
    }
    if (sets.isEmpty())
        return false;
    // The id goes last because its placeholder stands after those of the SET list.
    values.append(id);
    // updated_at is left alone: the stored row was judged the newer one, and a fresh time here
    // would make it win over rows it has not been compared with.
    tx.execute(QStringLiteral("UPDATE appointments SET ") + sets.join(QStringLiteral(", ")) + QStringLiteral(" WHERE id = ?"),
               values);
    return true;
}

// The nine fields an identical repeat of a booking must match.
const QStringList& bookingFields()
{
    // Recurrence, the queue columns and the time stamps are not in the list, so a repeat that
    // differs only there still counts as the same booking. Since deleted_at and status are in it,
    // a visit that was deleted or has moved on from "scheduled" does not match a new booking.
    static const QStringList f{QStringLiteral("id"),           QStringLiteral("patient_id"),
                               QStringLiteral("patient_name"), QStringLiteral("patient_mobile"),
                               QStringLiteral("appointment_date"), QStringLiteral("appointment_time"),
                               QStringLiteral("status"),       QStringLiteral("notes"),
                               QStringLiteral("deleted_at")};
    return f;
}

// The day's rows (deleted ones too when `all`); with `livePatients` each carries its patient's
// current name and mobile as enrich() gives them, read in the same statement.
QList<JsonObject> dayRowsOf(Database& db, const ClinicDateTime& day, bool all, bool livePatients)
{
    // The range reaches 24 hours to each side of the given moment, so that a day value with a time
    // of its own still covers its day. For 10 May 14:30 it starts on 9 May 14:30 and so also lets
    // in a row of 9 May 20:00, which the comparison with target drops again.
    const QString lower = localIso(day.plusMicros(-kDayMicros));
    const QString upper = localIso(day.plusMicros(kDayMicros));
    const QDate target = day.toLocal().date();
    const QString where = all ? QString() : QStringLiteral(" AND a.deleted_at IS NULL");
    // The live name and mobile as two extra columns after the row's own: patient_number is
    // unique, so the join adds no row; an empty patient_id is linked to nobody.
    const QString select = livePatients
                               ? QStringLiteral("SELECT a.*, p.patient_name AS live_patient_name, p.mobile_number AS "
                                                "live_mobile_number FROM appointments a LEFT JOIN patients p ON "
                                                "a.patient_id <> '' AND p.patient_number = a.patient_id")
                               : QStringLiteral("SELECT a.* FROM appointments a");
    const QList<SqlRow> result = db.query(select + QStringLiteral(" WHERE a.appointment_date >= ? AND a.appointment_date <= ?")
                                              + where + QStringLiteral(" ORDER BY a.appointment_date ASC"),
                                          {lower, upper});
    if (result.isEmpty())
        return {};
    const QStringList& columns = result.first().columns();
    // The two joined columns stand last, so own is both the number of columns that belong in the
    // JSON row and the index of the live name, with the live mobile right after it. Adding a
    // joined column means changing the 2 here and the reads at the end.
    const int own = livePatients ? int(columns.size()) - 2 : int(columns.size());
    const int dateColumn = int(columns.indexOf(QStringLiteral("appointment_date")));
    // A day's rows share a few stored dates (the booking keeps them at midnight): each text is
    // read once, as the local reading asks the time zone rules every time.
    QHash<QString, std::optional<QDate>> days;
    // kept stays in step with the JSON rows made from it: entry i of one belongs to entry i of the
    // other, which the last loop relies on to find the live values.
    QList<SqlRow> kept;
    kept.reserve(result.size());
    for (const SqlRow& r : result) {
        const JsonValue date = dateColumn < 0 ? JsonValue() : VisitRowSql::jsonOf(r.at(dateColumn));
        if (date.isNull())
            continue;
        const QString text = ValueText::of(date);
        auto known = days.constFind(text);
        // A text that cannot be read is remembered too, as an empty day. That never equals target,
        // so its rows are left out without being parsed again.
        if (known == days.cend())
            known = days.insert(text, localDayOf(date));
        if (*known == target)
            kept.append(r);
    }
    QList<JsonObject> rows = VisitRowSql::toJson(kept, own);
    if (!livePatients)
        return rows;
    // An empty live value, which is also what a visit without a matching patient gives, leaves the
    // name or mobile stored with the booking in place.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QString name = kept[i].at(own).toText();
        const QString mobile = kept[i].at(own + 1).toText();
        if (!name.isEmpty())
            rows[i].insert(QStringLiteral("patient_name"), name);
        if (!mobile.isEmpty())
            rows[i].insert(QStringLiteral("patient_mobile"), mobile);
    }
    return rows;
}

}  // namespace

// These are the only values updateAppointmentStatus accepts. A new booking starts at "scheduled",
// which insertBody writes as a literal, so renaming that one means changing both places.
const QStringList& AppointmentRecords::statuses()
{
    static const QStringList s{QStringLiteral("scheduled"), QStringLiteral("arrived"), QStringLiteral("done"),
                               QStringLiteral("cancelled"), QStringLiteral("no_show")};
    return s;
}

// patients may be null; getAppointmentsForPatient then searches by the id exactly as it was given.
AppointmentRecords::AppointmentRecords(LocalRecordContext context, PatientRecordReader* patients)
    : _ctx(std::move(context)), _patients(patients)
{
}

// Everything here that depends on today asks this method, so a clock set in the context moves the
// day lists and the future list together.
ClinicDateTime AppointmentRecords::now() const
{
    return ClinicDateTime::now(_ctx.clock ? *_ctx.clock : Clock::system());
}

// ---------------------------------------------------------------------------------------------
// Reads

QList<JsonObject> AppointmentRecords::enrich(Database& db, QList<JsonObject> rows)
{
    // One lookup for all the rows' patients (in chunks), not one per row: a day of 400 visits
    // was 400 round trips to the database thread.
    QStringList ids;
    // seen keeps each patient to one placeholder while ids holds them in order of first
    // appearance. Visits without a patient id are left out and stay as stored.
    QSet<QString> seen;
    for (const JsonObject& row : rows) {
        const QString patientId = ValueText::of(row.value(QStringLiteral("patient_id")));
        if (!patientId.isEmpty() && !seen.contains(patientId)) {
            seen.insert(patientId);
            ids.append(patientId);
        }
    }
    QHash<QString, std::pair<QString, QString>> live;
    constexpr qsizetype kChunk = 500;
    // Keeps the number of bound parameters per statement limited: 1200 patients are read as 500,
    // 500 and 200.
    for (qsizetype start = 0; start < ids.size(); start += kChunk) {
        const QStringList chunk = ids.mid(start, kChunk);
        QList<SqlValue> args;
        QStringList marks;
        for (const QString& id : chunk) {
            args.append(id);
            marks.append(QStringLiteral("?"));
        }
        // The try stands inside the loop, so a failed read costs only its own chunk the live
        // names, and the other chunks are still looked up.
        try {
            for (const SqlRow& r : db.query(QStringLiteral("SELECT patient_number, patient_name, mobile_number FROM patients "
                                                           "WHERE patient_number IN (")
                                                + marks.join(u',') + QStringLiteral(") ORDER BY id"),
                                            args)) {
                const QString number = r.at(0).toText();
                if (!live.contains(number))
                    live.insert(number, {r.at(1).toText(), r.at(2).toText()});
            }
        } catch (const std::exception&) {
            // Those rows stay as stored.
        }
    }
    for (JsonObject& row : rows) {
        const auto found = live.constFind(ValueText::of(row.value(QStringLiteral("patient_id"))));
        if (found == live.constEnd())
            continue;
        if (!found->first.isEmpty())
            row.insert(QStringLiteral("patient_name"), found->first);
        if (!found->second.isEmpty())
            row.insert(QStringLiteral("patient_mobile"), found->second);
    }
    return rows;
}

// Gives the rows as stored, without live names. Counting and token work use this form;
// issueQueueToken and settleTokens pass their transaction as db, so they see the writes already
// made in the same batch.
QList<JsonObject> AppointmentRecords::dayRows(Database& db, const ClinicDateTime& day, bool all)
{
    return dayRowsOf(db, day, all, false);
}

// Without an open database the answer is an empty list and not an exception; the count, the single
// visit and the other list reads that take no binding behave the same way.
QList<JsonObject> AppointmentRecords::getAppointmentsForDate(const ClinicDateTime& day)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return {};
    return dayRowsOf(*db, day, false, true);
}

QList<JsonObject> AppointmentRecords::getTodaysAppointments() { return getAppointmentsForDate(now()); }

// Counts through dayRows and not with an SQL COUNT, because the text range also holds rows of the
// neighbouring days. This way the number agrees with the length of the day's list.
qint64 AppointmentRecords::getAppointmentCountForDate(const ClinicDateTime& day)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    return db ? dayRows(*db, day, false).size() : 0;
}

qint64 AppointmentRecords::getTodaysAppointmentCount() { return getAppointmentCountForDate(now()); }

std::optional<JsonObject> AppointmentRecords::getAppointment(const QString& id)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return std::nullopt;
    const auto row = VisitRowSql::readRow(*db, TextUtils::trim(id), true);
    if (!row)
        return std::nullopt;
    return VisitRowSql::toJson(*row);
}

QList<JsonObject> AppointmentRecords::getAppointmentsForPatient(const QString& patientId)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return {};
    // The reader may know the patient under another spelling than the one asked for. The query
    // takes both, so visits saved under either are found; when no patient or no stored number
    // turns up, both placeholders simply hold the same text.
    QString number = patientId;
    if (_patients) {
        if (const auto patient = _patients->readPatientRow(patientId, true)) {
            const QString stored = TextUtils::trim(ValueText::of(patient->value(QStringLiteral("patient_number")).json()));
            if (!stored.isEmpty())
                number = stored;
        }
    }
    QList<JsonObject> out;
    for (const auto& r : db->query(QStringLiteral("SELECT * FROM appointments WHERE (patient_id = ? OR patient_id = ?) "
                                                  "AND deleted_at IS NULL ORDER BY appointment_date DESC"),
                                   {number, patientId}))
        out.append(VisitRowSql::toJson(r));
    return out;
}

QList<JsonObject> AppointmentRecords::getAppointmentsForDateRange(const ClinicDateTime& from, const ClinicDateTime& to)
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return {};
    // The last day counts in full whatever time "to" carries: its end is set to 23:59:59.999. The
    // lower bound is the bare date, which as text sorts before the times of that day. Names come
    // as stored with the booking, since enrich is not called here.
    const QDate last = to.toLocal().date();
    const QString upper =
        localIso(ClinicDateTime::local(last.year(), last.month(), last.day(), 23, 59, 59, 999));
    QList<JsonObject> out;
    for (const auto& r : db->query(QStringLiteral("SELECT * FROM appointments WHERE appointment_date >= ? AND "
                                                  "appointment_date <= ? AND deleted_at IS NULL "
                                                  "ORDER BY appointment_date ASC"),
                                   {ClinicDateUtils::storageDate(from.toLocal().date()), upper}))
        out.append(VisitRowSql::toJson(r));
    return out;
}

// Lists visits from tomorrow on that were booked or changed today. The query can only narrow by
// the visit date; whether a row was touched today is decided below, because those stamps have to
// be converted to the local day first.
QList<JsonObject> AppointmentRecords::getFutureAppointmentsCreatedToday()
{
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db)
        return {};
    const QDate todayDate = now().toLocal().date();
    const ClinicDateTime today = ClinicDateTime::localMidnight(todayDate);
    const ClinicDateTime tomorrow = today.plusMicros(kDayMicros);
    QList<JsonObject> rows;
    for (const auto& r : db->query(QStringLiteral("SELECT * FROM appointments WHERE appointment_date >= ? AND "
                                                  "deleted_at IS NULL ORDER BY created_at DESC, appointment_date ASC"),
                                   {localIso(tomorrow)}))
        rows.append(VisitRowSql::toJson(r));
    rows = enrich(*db, rows);

    QHash<QString, qsizetype> index;
    QList<JsonObject> kept;
    for (const JsonObject& row : rows) {
        // Accepts the date under either key. Rows whose date is missing, null or unreadable are
        // skipped, since they cannot be placed in the future.
        const JsonValue* dateValue = row.find(QStringLiteral("appointment_date"));
        if (!dateValue || dateValue->isNull())
            dateValue = row.find(QStringLiteral("appointmentDate"));
        if (!dateValue || dateValue->isNull())
            continue;
        const auto date = ClinicDateUtils::parseIso8601(TextUtils::trim(ValueText::of(*dateValue)));
        if (!date)
            continue;
        // A visit booked last week and moved today counts, because its updated_at falls on today.
        // A missing stamp gives no day and so does not match.
        const bool touchedToday = localDayOf(row.value(QStringLiteral("updated_at"))) == todayDate
                                  || localDayOf(row.value(QStringLiteral("created_at"))) == todayDate;
        if (!touchedToday || !date->isAfter(today))
            continue;
        const QString id = ValueText::of(row.value(QStringLiteral("id")));
        if (id.isEmpty())
            continue;
        // For a repeated id the later row takes the place of the earlier one, so the list holds
        // one entry for each id and the positions in index stay valid.
        if (const auto it = index.constFind(id); it != index.constEnd()) {
            kept[*it] = row;
        } else {
            index.insert(id, kept.size());
            kept.append(row);
        }
    }
    // Orders by visit date. The sort is stable, so visits with the same date text keep the query's
    // order, the most recently created first.
    std::stable_sort(kept.begin(), kept.end(), [](const JsonObject& a, const JsonObject& b) {
        return TextUtils::lessUtf16(ValueText::of(a.value(QStringLiteral("appointment_date"))),
                                    ValueText::of(b.value(QStringLiteral("appointment_date"))));
    });
    return kept;
}

// Answers one entry for each request, in the order of the requests, with an empty one where no
// visit is found. A binding that changes on the way ends the call with an exception, so the caller
// does not get a list mixed from two databases.
QList<std::optional<JsonObject>> AppointmentRecords::getNextAppointmentsForVisits(const QList<NextVisitRequest>& visits,
                                                                                   const LocalWriteBinding& binding)
{
    QList<std::optional<JsonObject>> out;
    if (visits.isEmpty())
        return out;
    // Counts from midnight and not from the present moment, because bookings are kept at midnight:
    // a bound of now would hide the visits of today.
    const QString today = localIso(ClinicDateTime::localMidnight(now().toLocal().date()));
    // Runs before, between and after the two reads of a chunk. A binding without an isCurrent
    // function counts as current.
    auto check = [&] {
        if (!binding.database || (binding.isCurrent && !binding.isCurrent()))
            throw StateError(QStringLiteral("next_visits_scope_changed"));
    };
    Database& db = *binding.database;
    // 600 requests are handled as 256, 256 and 88. An exception in a later chunk also discards the
    // answers of the earlier ones, as out is returned only at the end.
    for (qsizetype start = 0; start < visits.size(); start += kNextVisitChunk) {
        check();
        const auto chunk = visits.mid(start, kNextVisitChunk);
        // One read of the chunk's patients and one of their visits from today on, each visit
        // then matched in memory (a day's list asks for every patient of the day at once).
        QList<QStringList> candidatesOf;
        QStringList allCandidates;
        QSet<QString> listed;
        for (const auto& visit : chunk) {
            const QString cleaned = cleanIdentifier(visit.patientId);
            QStringList candidates;
            // The order of the add calls is the order of preference. A request for "12" tries
            // "P12", then "12", then "'12'"; a request for "'P12'" tries "P12" and then the quoted
            // text as given. contains() keeps a spelling from being listed twice.
            auto add = [&](const QString& c) {
                if (!candidates.contains(c))
                    candidates.append(c);
            };
            if (ValueText::parseInteger(cleaned))
                add(u'P' + cleaned);
            add(cleaned);
            add(cleaned == visit.patientId ? u'\'' + cleaned + u'\'' : visit.patientId);
            for (const QString& c : candidates)
                if (!listed.contains(c)) {
                    listed.insert(c);
                    allCandidates.append(c);
                }
            candidatesOf.append(candidates);
        }
        QStringList resolved;
        // The first of two reads: it finds out which spellings belong to a live patient. The
        // visits are asked for only after check() has confirmed that the database is still the
        // same.
        db.transaction([&](Database& tx) {
            QSet<QString> live;
            for (const auto& r : tx.query(QStringLiteral("SELECT patient_number FROM patients WHERE deleted_at IS NULL "
                                                         "AND patient_number IN (")
                                              + PatientRowSql::placeholders(allCandidates.size()) + u')',
                                          PatientRowSql::textArgs(allCandidates)))
                live.insert(r.at(0).toText());
            // The first candidate that names a live patient, as the patient's number.
            for (qsizetype i = 0; i < chunk.size(); ++i) {
                // Stops at the first match, so if both "P12" and "12" were live, a request for
                // "12" would go to "P12". With no live match the id stays as asked, and visits
                // saved under that text can still be found.
                QString found;
                for (const QString& c : candidatesOf[i])
                    if (live.contains(c)) {
                        found = cleanIdentifier(c);
                        break;
                    }
                resolved.append(found.isEmpty() ? chunk[i].patientId : found);
            }
        });
        check();
        db.transaction([&](Database& tx) {
            QStringList ids;
            QSet<QString> asked;
            for (qsizetype i = 0; i < chunk.size(); ++i) {
                const QString id = resolved[i].isEmpty() ? chunk[i].patientId : resolved[i];
                // Both the resolved number and the text as asked are searched, since a booking may
                // have been saved under either. asked keeps a spelling shared by several requests
                // to one placeholder.
                for (const QString& v : {id, chunk[i].patientId})
                    if (!asked.contains(v)) {
                        asked.insert(v);
                        ids.append(v);
                    }
            }
            // The date comes first because its placeholder stands before the IN list in the
            // statement.
            QList<SqlValue> args{today};
            args.append(PatientRowSql::textArgs(ids));
            // Earliest first; rows of one moment in id order, so the choice never depends on the
            // table's storage order.
            const auto rows = tx.query(QStringLiteral("SELECT * FROM appointments WHERE deleted_at IS NULL AND "
                                                      "appointment_date >= ? AND patient_id IN (")
                                           + PatientRowSql::placeholders(ids.size())
                                           + QStringLiteral(") ORDER BY appointment_date ASC, id ASC"),
                                       args);
            // Each patient's rows in their order, as (row, appointment id).
            QHash<QString, QList<std::pair<qsizetype, QString>>> byPatient;
            // k is the row's place in the query's order, so a smaller k means an earlier visit.
            // That lets rows of two spellings be compared without reading their dates again.
            for (qsizetype k = 0; k < rows.size(); ++k)
                byPatient[rows[k].value(QStringLiteral("patient_id")).toText()].append(
                    {k, rows[k].value(QStringLiteral("id")).toText()});
            for (qsizetype i = 0; i < chunk.size(); ++i) {
                const QString raw = chunk[i].patientId;
                const QString id = resolved[i].isEmpty() ? raw : resolved[i];
                const QString excluded = TextUtils::trim(chunk[i].excludingAppointmentId);
                // The earliest row of either spelling (both lists are in the query's order).
                std::optional<qsizetype> best;
                for (const QString& key : {id, raw}) {
                    // When both spellings are the same text, the second round would walk the same
                    // list again and is skipped once a visit has been found.
                    if (key == raw && key == id && best)
                        break;
                    // Only the first row that is not excluded matters for each spelling, as its
                    // list is already in order. If "P12" has rows 3 and 7 with 3 excluded, and
                    // "12" has row 5, best becomes 7 and then 5.
                    for (const auto& [k, rowId] : byPatient.value(key)) {
                        if (!excluded.isEmpty() && rowId == excluded)
                            continue;
                        if (!best || k < *best)
                            best = k;
                        break;
                    }
                }
                // An empty entry is appended as well: leaving it out would shift the later answers
                // against their requests.
                out.append(best ? std::optional<JsonObject>(VisitRowSql::toJson(rows[*best])) : std::nullopt);
            }
        });
        check();
    }
    return out;
}

// Both ends count. A database without the clinic_holidays table has no holidays, which is why the
// table is looked for before the query, and a date that cannot be read is skipped.
QSet<QDate> AppointmentRecords::clinicHolidays(QDate from, QDate to)
{
    QSet<QDate> out;
    auto db = _ctx.database ? _ctx.database() : nullptr;
    if (!db || !db->tableExists(QStringLiteral("clinic_holidays")))
        return out;
    for (const auto& r : db->query(QStringLiteral("SELECT date FROM clinic_holidays WHERE date >= ? AND date <= ?"),
                                   {ClinicDateUtils::storageDate(from), ClinicDateUtils::storageDate(to)}))
        if (const auto d = ClinicDateUtils::parseDate(r.at(0).toText()))
            out.insert(*d);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writes

void AppointmentRecords::insertBody(SyncMutationBatch& batch, const NewAppointment& a,
                                    const std::optional<LocalWriteBinding>& binding)
{
    // Runs inside the caller's batch, once for each booking. The ids are checked again here
    // because the cleaned forms that requireId answers are the ones to be stored.
    const QString id = VisitRowSql::requireId(a.id);
    const QString patientId = VisitRowSql::requireId(a.patientId, QStringLiteral("patientId"));
    const QString stamp = VisitRowSql::nowUtc(_ctx);
    // Holds the booking exactly as the INSERT below would store it, with local date text and
    // trimmed time, so that it can be compared field by field with a row already there.
    const JsonObject built{{"id", id},
                           {"patient_id", patientId},
                           {"patient_name", a.patientName},
                           {"patient_mobile", a.patientMobile},
                           {"appointment_date", localIso(a.date)},
                           {"appointment_time", TextUtils::trim(a.appointmentTime)},
                           {"status", "scheduled"},
                           {"notes", a.notes},
                           {"deleted_at", JsonValue()}};
    Database& tx = batch.transaction();
    VisitRowSql::requireCurrent(binding, &tx);
    const auto existing = VisitRowSql::readRow(tx, id, false);
    // The row is read with deleted ones included. A repeat equal in all the booking fields passes
    // and inserts nothing; any difference means the id belongs to another booking, and the stored
    // one must not be overwritten.
    if (existing) {
        const JsonObject stored = VisitRowSql::toJson(*existing);
        for (const QString& field : bookingFields())
            if (!(stored.value(field) == built.value(field)))
                throw StateError(QStringLiteral("dental_appointment_id_conflict"));
    }
    // The upsert is appended for an identical repeat too; only the INSERT inside it is left out.
    VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString&) {
        if (!existing) {
            t.execute(QStringLiteral("INSERT INTO appointments (id, patient_id, patient_name, patient_mobile, "
                                     "appointment_date, appointment_time, status, notes, recurrence_rule, "
                                     "recurrence_group, created_at, updated_at, deleted_at) "
                                     "VALUES (?, ?, ?, ?, ?, ?, 'scheduled', ?, ?, ?, ?, ?, NULL)"),
                      {id, patientId, a.patientName, a.patientMobile, localIso(a.date), TextUtils::trim(a.appointmentTime),
                       a.notes, a.recurrenceRule, a.recurrenceGroup, stamp, stamp});
        }
        // Checked once more after the write and still inside the batch, so a database replaced in
        // the meantime makes the call fail instead of reporting a booking. writeField does the
        // same.
        VisitRowSql::requireCurrent(binding, &t);
    });
}

void AppointmentRecords::insertAppointment(const NewAppointment& appointment, const LocalWriteBinding& binding)
{
    insertAppointments({appointment}, binding);
}

void AppointmentRecords::insertAppointments(const QList<NewAppointment>& appointments, const LocalWriteBinding& binding)
{
    // All the ids are checked before the batch begins, so a bad id in the last booking is found
    // before the first one is written.
    for (const auto& a : appointments) {
        VisitRowSql::requireId(a.id);
        VisitRowSql::requireId(a.patientId, QStringLiteral("patientId"));
    }
    if (!_ctx.database || !_ctx.database())
        throw StateError(QStringLiteral("The clinic database is not open."));
    // Stands before the test for an empty list, so an outdated binding is reported even when there
    // is nothing to book.
    VisitRowSql::requireCurrent(binding);
    if (appointments.isEmpty())
        return;
    // One batch for the whole list, so a conflict in one booking ends the work for all of them,
    // and no event has been emitted by then.
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        for (const auto& a : appointments)
            insertBody(batch, a, binding);
    });
    for (const auto& a : appointments)
        VisitRowSql::emit(_ctx, kAdded,
                          JsonObject{{"id", TextUtils::trim(a.id)}, {"patient_id", TextUtils::trim(a.patientId)}});
}

// Writes one column together with updated_at. The column name is joined into the SQL text and
// cannot be bound, so callers must pass a fixed name, as the methods below do; the value is bound.
// A visit that is not found is left without a write or an event.
void AppointmentRecords::writeField(const QString& rawId, const QString& column, const JsonValue& value,
                                    const std::optional<LocalWriteBinding>& binding)
{
    const QString id = VisitRowSql::requireId(rawId);
    if (!_ctx.database || !_ctx.database())
        return;
    VisitRowSql::requireCurrent(binding);
    bool written = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        VisitRowSql::requireCurrent(binding, &tx);
        if (!VisitRowSql::readRow(tx, id, true))
            return;
        VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString& time) {
            // Integers are bound as integers and other values as text. The time comes from
            // appendUpsert, so updated_at in the row is the one the batch works with.
            t.execute(QStringLiteral("UPDATE appointments SET ") + column + QStringLiteral(" = ?, updated_at = ? WHERE id = ?"),
                      {value.isInteger() ? SqlValue(qint64(value.toInteger())) : SqlValue(ValueText::of(value)), time, id});
            VisitRowSql::requireCurrent(binding, &t);
        });
        written = true;
    });
    // written is set at the end of the batch body and read after it has returned, so nobody is
    // told of a change that was not made. The status and token methods follow the same pattern.
    if (written)
        VisitRowSql::emit(_ctx, kUpdated, idPayload(id));
}

// Stamps the call with the UTC time; calling again moves the stamp. called_at and skipped_at are
// independent: setting one does not clear the other.
void AppointmentRecords::callQueueEntry(const QString& id)
{
    writeField(id, QStringLiteral("called_at"), VisitRowSql::nowUtc(_ctx), std::nullopt);
}

void AppointmentRecords::skipQueueEntry(const QString& id)
{
    writeField(id, QStringLiteral("skipped_at"), VisitRowSql::nowUtc(_ctx), std::nullopt);
}

void AppointmentRecords::setConsultationMode(const QString& id, ConsultationMode mode)
{
    writeField(id, QStringLiteral("consultation_mode"), mode.wire(), std::nullopt);
}

void AppointmentRecords::setRecurrence(const QString& id, const LocalWriteBinding& binding, const QString& group,
                                       const QString& rule)
{
    // Two writes in two batches, the rule before the group. Each checks the binding for itself and
    // emits its own update.
    writeField(id, QStringLiteral("recurrence_rule"), rule, binding);
    writeField(id, QStringLiteral("recurrence_group"), group, binding);
}

void AppointmentRecords::updateAppointmentStatus(const QString& rawId, const QString& status)
{
    const QString id = VisitRowSql::requireId(rawId);
    // Tested before the database is looked at, so an unknown status is an error even when no
    // database is open.
    if (!statuses().contains(status))
        throw ArgumentError(QStringLiteral("status"), QStringLiteral("Unknown appointment status"), status);
    if (!_ctx.database || !_ctx.database())
        return;
    bool written = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        // Read with deleted rows included, so that a deleted visit can be told from an unknown
        // one: the first throws below, the second returns quietly.
        const auto row = VisitRowSql::readRow(batch.transaction(), id, false);
        if (!row)
            return;
        // A deleted visit is not live: changing its outcome would revive nothing and report a
        // change that no screen shows.
        if (!row->value(QStringLiteral("deleted_at")).isNull())
            throw StateError(QStringLiteral("This visit is no longer available."));
        VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString& time) {
            t.execute(QStringLiteral("UPDATE appointments SET status = ?, updated_at = ? WHERE id = ?"), {status, time, id});
        });
        written = true;
    });
    if (written)
        VisitRowSql::emit(_ctx, kUpdated, idPayload(id));
}

// Answers the visit's queue number for its day, giving it one if needed. 0 means that no database
// is open or the visit was not found, so callers must not show it as a number.
std::int64_t AppointmentRecords::issueQueueToken(const QString& rawId)
{
    const QString id = VisitRowSql::requireId(rawId);
    if (!_ctx.database || !_ctx.database())
        return 0;
    std::int64_t token = 0;
    bool written = false;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        const auto row = VisitRowSql::readRow(batch.transaction(), id, true);
        if (!row)
            return;
        const JsonObject stored = VisitRowSql::toJson(*row);
        // A visit keeps the number it has: asking twice gives the same answer, with no second
        // write and no event.
        if (const std::int64_t held = OpdQueue::tokenOf(stored); held >= 1) {
            token = held;
            return;
        }
        const auto parsed = ClinicDateUtils::parseIso8601(
            TextUtils::trim(ValueText::of(stored.value(QStringLiteral("appointment_date")))));
        // The number belongs to the day of the visit, not the day of asking. Only when the stored
        // date cannot be read does today stand in.
        const ClinicDateTime day = parsed ? parsed->toLocal() : now().toLocal();
        VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString& time) {
            // The day is read inside the write step, through the same transaction, so the number
            // is chosen from the rows as they stand when it is stored. Choosing it before the
            // batch could give two visits one number.
            token = OpdQueue::nextToken(dayRows(t, day, false));
            t.execute(QStringLiteral("UPDATE appointments SET token_number = ?, updated_at = ? WHERE id = ?"),
                      {SqlValue(qint64(token)), time, id});
        });
        written = true;
    });
    if (written)
        VisitRowSql::emit(_ctx, kUpdated, idPayload(id));
    return token;
}

// ---------------------------------------------------------------------------------------------
// Inbound

QStringList AppointmentRecords::settleTokens(SyncMutationBatch& batch, const ClinicDateTime& day)
{
    // Two devices working apart can give one number to two visits of a day; this runs after an
    // arriving row is stored and gives the extra holders new numbers. It must run in the batch
    // that stored the row, or the clash would not yet be visible.
    QStringList renumbered;
    Database& tx = batch.transaction();
    const QList<JsonObject> rows = dayRows(tx, day, false);
    const QList<std::int64_t> duplicates = OpdQueue::duplicateTokens(rows);
    if (duplicates.isEmpty())
        return renumbered;
    // Asked for once and then counted up by hand, because rows is not read again: a second call
    // would answer the same number.
    std::int64_t next = OpdQueue::nextToken(rows);
    for (const std::int64_t token : duplicates) {
        QStringList holders;
        for (const JsonObject& row : rows)
            if (OpdQueue::tokenOf(row) == token)
                holders.append(ValueText::of(row.value(QStringLiteral("id"))));
        // Ordering by id makes the outcome independent of which row arrived first, so devices
        // holding the same rows choose the same keeper.
        std::sort(holders.begin(), holders.end(), TextUtils::lessUtf16);
        // Starts at 1, so the holder with the lowest id keeps its number. If a, b and c share
        // token 4 and the next free one is 9, a keeps 4, b gets 9 and c gets 10.
        for (qsizetype i = 1; i < holders.size(); ++i) {
            const QString id = holders[i];
            const std::int64_t given = next++;
            // Unlike the arriving row itself, a new number is a change made on this device, so it
            // goes through appendUpsert and gets a new updated_at.
            VisitRowSql::appendUpsert(batch, id, [&](Database& t, const QString& time) {
                t.execute(QStringLiteral("UPDATE appointments SET token_number = ?, updated_at = ? WHERE id = ?"),
                          {SqlValue(qint64(given)), time, id});
            });
            renumbered.append(id);
        }
    }
    return renumbered;
}

// Takes in a visit from another device. True means the stored data changed. False means the stored
// row stood and its note gained nothing, or the incoming time could not be read; a closed database
// throws instead, so it cannot be mistaken for either.
bool AppointmentRecords::applyInbound(const SyncStoredRow& incoming)
{
    const QString id = VisitRowSql::requireId(ValueText::of(incoming.value(QStringLiteral("id")).json()));
    if (!_ctx.database || !_ctx.database())
        throw StateError(QStringLiteral("The clinic database is not open."));
    bool applied = false;
    bool added = false;
    QStringList renumbered;
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        Database& tx = batch.transaction();
        // Binary values become null, since the JSON row compared and merged below carries none.
        JsonObject row;
        for (const auto& [k, v] : incoming.members())
            row.insert(k, v.isBlob() ? JsonValue() : v.json());
        row.insert(QStringLiteral("id"), id);
        // Deleted rows are included, so an arriving version of a deleted visit is weighed against
        // it by time and not inserted a second time under the same id.
        const auto local = VisitRowSql::readRow(tx, id, false);
        if (local) {
            const JsonObject stored = VisitRowSql::toJson(*local);
            const auto incomingTime = PatientRowSql::storedTimeMicros(incoming.value(QStringLiteral("updated_at")));
            const auto storedTime = PatientRowSql::storedTimeMicros(SyncStoredValue(stored.value(QStringLiteral("updated_at"))));
            // Without a readable time the incoming row cannot be ranked against the stored one and
            // is dropped. For a visit not yet stored this test is not reached, and the row is
            // inserted.
            if (!incomingTime)
                return;
            // Two versions of one time: the same choice on every device (the greater text), so
            // that copies converge.
            const bool keepStored = (storedTime && *incomingTime < *storedTime)
                                    || (storedTime && *incomingTime == *storedTime
                                        && !TextUtils::lessUtf16(rowText(stored), rowText(row)));
            if (keepStored) {
                // The stored row stands, but its note still takes in what the other device
                // signed or added: two devices that signed one visit each apply the other's
                // older row, and both must end with the note signed first and the other beside it.
                applied = mergeNoteInto(tx, id, stored, row);
                return;
            }
            // The incoming row wins as a whole except for the note, where a signature or addendum
            // held only here must not be lost.
            row = EncounterNote::mergeIncoming(stored, row);
        }
        // Fields the table does not have are left out, so a row from a device with other columns
        // can still be stored. It also means that the names joined into the SQL below are the
        // table's own.
        QSet<QString> columns;
        for (const auto& c : tx.tableInfo(QStringLiteral("appointments")))
            columns.insert(c.name);
        QStringList names;
        QList<SqlValue> values;
        for (const auto& [k, v] : row.members()) {
            if (!columns.contains(k))
                continue;
            names.append(k);
            values.append(v.isNull() ? SqlValue() : v.isInteger() ? SqlValue(qint64(v.toInteger())) : SqlValue(ValueText::of(v)));
        }
        if (local) {
            QStringList sets;
            for (const QString& n : names)
                sets.append(n + QStringLiteral(" = ?"));
            // Follows the column values because the WHERE placeholder comes last.
            values.append(id);
            // Written directly and not through appendUpsert, so the row keeps the updated_at it
            // came with. A new time here would make this copy look newer than its source and upset
            // later comparisons.
            tx.execute(QStringLiteral("UPDATE appointments SET ") + sets.join(QStringLiteral(", "))
                           + QStringLiteral(" WHERE id = ?"),
                       values);
        } else {
            tx.execute(QStringLiteral("INSERT INTO appointments (") + names.join(QStringLiteral(", "))
                           + QStringLiteral(") VALUES (") + PatientRowSql::placeholders(names.size()) + u')',
                       values);
            added = true;
        }
        applied = true;
        // Only a live row with a number can cause a clash. The row is already stored at this
        // point, so settleTokens finds it among the day's visits.
        if (OpdQueue::tokenOf(row) >= 1 && row.value(QStringLiteral("deleted_at")).isNull()) {
            if (const auto day = ClinicDateUtils::parseIso8601(
                    TextUtils::trim(ValueText::of(row.value(QStringLiteral("appointment_date"))))))
                renumbered = settleTokens(batch, day->toLocal());
        }
    });
    if (!applied)
        return false;
    // The events are sent after the batch, the row's own first, so a listener hears that a visit
    // was added before it hears of its new number.
    if (added)
        VisitRowSql::emit(_ctx, kAdded,
                          JsonObject{{"id", id}, {"patient_id", ValueText::of(incoming.value(QStringLiteral("patient_id")).json())}});
    else
        VisitRowSql::emit(_ctx, kUpdated, idPayload(id));
    // An updated row that was also renumbered has just been announced and is not told twice. A
    // newly added one is told again as an update, as its first event spoke only of the addition.
    for (const QString& other : renumbered)
        if (other != id || added)
            VisitRowSql::emit(_ctx, kUpdated, idPayload(other));
    return true;
}
