/*
 * Builds the messaging screens' patient lists from the local database. The pending recalls combine
 * the five-star and birthday lists, then drop candidates by opt-out set and message log. SQL
 * compares chart numbers as UPPER(TRIM(...)) on both sides, so case and outer spaces don't split a
 * patient. Dismissals are settings whose key holds the dashboard type and patient number and whose
 * value is a local day or "permanent"; the reader and the writer must keep to the same key and
 * value format.
 */
#include "services/outreach/outreach_lists.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/outreach/shared_setting_commit.h"
#include "services/patient_number.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_row_sql.h"
#include "services/phone_identity.h"
#include "storage/database.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"

namespace {

// Upper bound on the ids bound into one IN (...) list, since SQLite limits the parameters of a
// statement. 2,000 numbers run as three queries of 900, 900 and 200.
constexpr qsizetype kChunk = 900;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
const QString kPrefix = QStringLiteral("OutreachLists: ");

// Logs the failure's type name only; the exception's own message does not reach the log.
void logFailure(const char* what, const std::exception_ptr& failure)
{
    DebugLog::print(kPrefix, QString::fromLatin1(what) + QStringLiteral(" (") + HalvyraError::typeNameOf(failure)
                                 + QStringLiteral(")."));
}

QString likeEscaped(QString text)
{
    // The backslash has to be doubled first. Done last, it would also double the backslashes just
    // put before % and _, and those would become wildcards again. "dismiss_recall_" comes out as
    // "dismiss\_recall\_".
    text.replace(u'\\', QStringLiteral("\\\\"));
    text.replace(u'%', QStringLiteral("\\%"));
    text.replace(u'_', QStringLiteral("\\_"));
    return text;
}

SyncStoredRow rowOf(const JsonObject& map)
{
    SyncStoredRow row;
    for (const auto& [key, value] : map)
        row.insert(key, value);
    return row;
}

}  // namespace

OutreachLists::OutreachLists(LocalRecordContext context, MessageLogStore& logs, MessagingLimitsStore& limits)
    : _ctx(std::move(context)), _logs(logs), _limits(limits)
{
}

// The clinic's local day, used both to write a dated dismissal and to test whether one still
// holds. getRecallPatients works with the UTC day instead, so the two can differ around midnight.
QString OutreachLists::todayLocal() const
{
    return ClinicDateUtils::storageDate(ClinicDateTime::now(_ctx.clock ? *_ctx.clock : Clock::system()));
}

QList<SyncStoredRow> OutreachLists::getRecallPatients()
{
    QList<SyncStoredRow> out;
    auto db = database();
    if (!db)
        return out;
    try {
        // The first ten characters of the ISO text are the bare date, a form SQLite's date()
        // accepts.
        const QString todayUtc = (_ctx.clock ? _ctx.clock->now() : Clock::system().now()).toIsoString().left(10);
        // The subquery finds each patient's latest live appointment, and the inner join drops
        // patients who have none. A future appointment counts as the latest too, so a patient with
        // a booking ahead is not listed. date() cuts off the time of day and the limit is
        // inclusive: on 15 August, a last appointment on 15 February is listed and one on 16
        // February is not.
        const auto rows = db->query(
            QStringLiteral("SELECT p.*, p.mobile_number AS live_phone, a.last_appt AS last_appt FROM patients p "
                           "JOIN (SELECT UPPER(TRIM(patient_id)) AS pid, MAX(appointment_date) AS last_appt FROM appointments "
                           "WHERE deleted_at IS NULL GROUP BY UPPER(TRIM(patient_id))) a "
                           "ON a.pid = UPPER(TRIM(p.patient_number)) "
                           "WHERE p.deleted_at IS NULL AND date(a.last_appt) <= date(?, '-6 months') "
                           "ORDER BY p.created_at DESC"),
            {todayUtc});
        for (const auto& r : rows) {
            SyncStoredRow row = SyncStoredRow::fromSql(r);
            const QString phone = row.text(QStringLiteral("live_phone"));
            // Both phone names get the live number. With no number on file the row gains no
            // patient_phone, but the patient is still listed.
            if (!phone.isEmpty()) {
                row.insert(QStringLiteral("patient_phone"), phone);
                row.insert(QStringLiteral("mobile_number"), phone);
            }
            out.append(std::move(row));
        }
    } catch (...) {
        // Any failure looks like an empty list to the caller; this log line is what tells the two
        // apart.
        logFailure("getRecallPatients failed", std::current_exception());
        return {};
    }
    return out;
}

// Runs the rating query joined to patients and, if that throws, a plainer one on the ratings that
// takes no live name or phone. The condition is spliced into the SQL as it stands, so it must be
// fixed text that names the ratings table as r, as both callers pass it; never build it from
// input.
QList<SyncStoredRow> OutreachLists::ratedPatients(const QString& condition, const char* logName)
{
    QList<SyncStoredRow> out;
    auto db = database();
    if (!db)
        return out;
    try {
        // A rating whose patient was deleted lists no one; one without any patient row keeps
        // the name and phone it was given.
        const auto rows = db->query(
            QStringLiteral("SELECT r.*, p.mobile_number AS live_phone, p.patient_name AS live_name FROM star_ratings r "
                           "LEFT JOIN patients p ON UPPER(TRIM(p.patient_number)) = UPPER(TRIM(r.patient_id)) "
                           "WHERE r.deleted_at IS NULL AND (")
            + condition
            + QStringLiteral(") AND (p.id IS NULL OR p.deleted_at IS NULL) GROUP BY r.patient_id ORDER BY r.rated_at DESC"));
        for (const auto& r : rows) {
            SyncStoredRow row = SyncStoredRow::fromSql(r);
            const QString phone = row.text(QStringLiteral("live_phone"));
            const QString name = row.text(QStringLiteral("live_name"));
            // Live values replace the rating's own only when they are not empty, so a patient row
            // with a blank phone does not wipe out the number stored with the rating.
            if (!phone.isEmpty())
                row.insert(QStringLiteral("patient_phone"), phone);
            if (!name.isEmpty())
                row.insert(QStringLiteral("patient_name"), name);
            out.append(std::move(row));
        }
        return out;
    } catch (...) {
        logFailure(logName, std::current_exception());
    }
    // The joined attempt may have appended some rows before it threw; without clearing, they would
    // appear twice.
    out.clear();
    // This query runs outside the try block, so its failure reaches the caller. NOT EXISTS does
    // the work of the join's deleted-patient test.
    const auto rows = db->query(QStringLiteral("SELECT r.* FROM star_ratings r WHERE r.deleted_at IS NULL AND (") + condition
                                + QStringLiteral(") AND NOT EXISTS (SELECT 1 FROM patients p WHERE "
                                                 "UPPER(TRIM(p.patient_number)) = UPPER(TRIM(r.patient_id)) AND "
                                                 "p.deleted_at IS NOT NULL) ORDER BY r.rated_at DESC"));
    for (const auto& r : rows)
        out.append(SyncStoredRow::fromSql(r));
    return out;
}

QList<SyncStoredRow> OutreachLists::getFiveStarPatients()
{
    return ratedPatients(QStringLiteral("r.rating = 5"), "getFiveStarPatients JOIN failed, falling back");
}

QList<SyncStoredRow> OutreachLists::getLowRatedPatients()
{
    return ratedPatients(QStringLiteral("r.rating >= 1 AND r.rating <= 3"), "getLowRatedPatients JOIN failed, falling back");
}

// Works in two passes: SQL narrows the patients cheaply, then hasBirthdayToday decides on the
// mapped records. Both use the same clock reading for the day.
QList<JsonObject> OutreachLists::getPatientsBornToday()
{
    auto db = database();
    if (!db)
        return {};
    const Clock& clock = _ctx.clock ? *_ctx.clock : Clock::system();
    const QDate today = ClinicDateTime::now(clock).date();
    // The zero padding matters, because the pattern is matched as text: 7 March gives "%-03-07%".
    // The leading % skips the year and the trailing one allows a time after the date.
    const QString pattern = QStringLiteral("%-%1-%2%").arg(today.month(), 2, 10, QLatin1Char('0')).arg(today.day(), 2, 10, QLatin1Char('0'));
    QList<SyncStoredRow> rows;
    // The second LIKE keeps dates that are not in the ten-character dashed shape, such as
    // "7/3/1990", since the pattern cannot judge them. They are passed on to the check below,
    // while a dashed date on another day is dropped here.
    for (const auto& r : db->query(QStringLiteral("SELECT * FROM patients WHERE date_of_birth IS NOT NULL AND date_of_birth != '' "
                                                  "AND deleted_at IS NULL AND (date_of_birth LIKE ? OR "
                                                  "date_of_birth NOT LIKE '____-__-__')"),
                                   {pattern}))
        rows.append(SyncStoredRow::fromSql(r));
    QList<JsonObject> out;
    for (JsonObject& map : PatientRecordReader::mapPatientRecords(rows, clock))
        if (ClinicDateUtils::hasBirthdayToday(map.value(QStringLiteral("date_of_birth")), today))
            out.append(std::move(map));
    return out;
}

std::optional<Instant> OutreachLists::getLastMessageSentAt(const QString& patientId)
{
    return _logs.lastSentAt(patientId, QStringLiteral("whatsapp_recall_five_star"));
}

// Goes through five-star patients first and birthdays second, testing both against one opt-out set
// loaded up front. A patient who qualifies on both counts appears twice, told apart by
// widget_type.
QList<SyncStoredRow> OutreachLists::getPendingWidgetRecalls()
{
    auto db = database();
    if (!db)
        return {};
    const QSet<QString> optedOut = _limits.optedOutPhones(db.get());
    const Instant now = _ctx.clock ? _ctx.clock->now() : Clock::system().now();
    qsizetype unreadable = 0;
    // The phone's opt-out standing: true to leave the candidate out.
    auto leaveOut = [&](const QString& rawPhone) {
        const QString phone = TextUtils::trim(rawPhone);
        const QString canonical = PhoneIdentity::canonical(phone);
        // A phone that has text but no canonical form cannot be compared with the opt-out set, so
        // the candidate is left out and counted. A blank phone is not left out here: it has no
        // canonical form either, but the last line gives false for it.
        if (!phone.isEmpty() && canonical.isEmpty()) {
            ++unreadable;
            return true;
        }
        return !canonical.isEmpty() && optedOut.contains(canonical);
    };
    QList<SyncStoredRow> out;
    for (const SyncStoredRow& row : getFiveStarPatients()) {
        const QString patientId = row.text(QStringLiteral("patient_id"));
        if (patientId.isEmpty() || leaveOut(row.text(QStringLiteral("patient_phone"))))
            continue;
        const auto last = getLastMessageSentAt(patientId);
        // The division drops the remainder, so 6 days and 23 hours count as 6 and the patient is
        // still skipped; from 7 full days on they are listed. No earlier message at all means
        // listed.
        if (last && (now.micros() - last->micros()) / kMicrosPerDay < kFiveStarRecallDays)
            continue;
        SyncStoredRow pending = row;
        pending.insert(QStringLiteral("widget_type"), QStringLiteral("5-Star Recall"));
        out.append(std::move(pending));
    }
    for (const JsonObject& patient : getPatientsBornToday()) {
        const QString number = patient.value(QStringLiteral("patient_number")).toString();
        if (number.isEmpty())
            continue;
        const QString phone = patient.value(QStringLiteral("mobile_number")).toString();
        // The phone test comes first, so the message log is not queried for a candidate who is
        // left out anyway.
        if (leaveOut(phone) || _logs.getMessageSentCount(number, QStringLiteral("birthday")) > 0)
            continue;
        // A patient record names its fields differently from a rating row. Adding patient_id and
        // patient_phone lets the caller read both kinds of entry by the same names.
        SyncStoredRow pending = rowOf(patient);
        pending.insert(QStringLiteral("patient_id"), number);
        pending.insert(QStringLiteral("patient_phone"), TextUtils::trim(phone));
        pending.insert(QStringLiteral("widget_type"), QStringLiteral("Birthday"));
        out.append(std::move(pending));
    }
    // One line for the whole run, giving the number of candidates, not patients: someone skipped
    // in both loops counts twice.
    if (unreadable > 0)
        DebugLog::print(kPrefix, QStringLiteral("messaging_widget_phone_invalid (%1 skipped).").arg(unreadable));
    return out;
}

// Results are keyed by the upper-cased chart number, so a caller who asked for "p7" must look
// under "P7". Numbers without a live patient have no entry.
QHash<QString, SyncStoredRow> OutreachLists::getPatientContactsByNumber(const QStringList& numbers)
{
    const QStringList ids = PatientRowSql::distinctTrimmed(numbers);
    QHash<QString, SyncStoredRow> out;
    auto db = database();
    if (!db || ids.isEmpty())
        return out;
    for (qsizetype start = 0; start < ids.size(); start += kChunk) {
        QStringList chunk = ids.mid(start, kChunk);
        // The query upper-cases the column, so the bound ids must be upper-cased as well or "p7"
        // would match nothing.
        for (QString& id : chunk)
            id = id.toUpper();
        const auto rows = db->query(QStringLiteral("SELECT patient_number, patient_name, mobile_number FROM patients WHERE "
                                                   "UPPER(TRIM(patient_number)) IN (")
                                        + PatientRowSql::placeholders(chunk.size())
                                        + QStringLiteral(") AND deleted_at IS NULL"),
                                    PatientRowSql::textArgs(chunk));
        for (const auto& r : rows) {
            // Read by position: patient_number has to stay the first selected column.
            const QString number = r.at(0).toText();
            if (number.isEmpty())
                continue;
            out.insert(number.toUpper(), SyncStoredRow::fromSql(r));
        }
    }
    return out;
}

// Gives the patient numbers whose dismissal still holds for this dashboard. A dated one lapses by
// itself when the local day changes, since its value then no longer equals today; the stored
// setting is not removed here.
QSet<QString> OutreachLists::dismissedPatientIds(const QString& dashboardType)
{
    QSet<QString> out;
    auto db = database();
    if (!db)
        return out;
    const QString prefix = QStringLiteral("dismiss_") + dashboardType + u'_';
    const QString today = todayLocal();
    // Unescaped, each underscore in the prefix would match any character and bring in keys of
    // other settings.
    const auto rows = db->query(QStringLiteral("SELECT key, value FROM device_settings WHERE key LIKE ? ESCAPE ?"),
                                {likeEscaped(prefix) + u'%', QStringLiteral("\\")});
    for (const auto& r : rows) {
        const QString value = r.at(1).toText();
        const QString key = r.at(0).toText();
        // SQLite's LIKE ignores ASCII case by default, so the case-sensitive startsWith is needed
        // to keep out keys that differ only in case. It also makes cutting off the prefix by
        // length correct.
        if ((value == u"permanent" || value == today) && key.startsWith(prefix))
            out.insert(key.mid(prefix.size()));
    }
    return out;
}

// Checks both arguments before the database, so a blank argument is reported even while the
// database is closed. Nothing is written until all three checks have passed.
void OutreachLists::dismissPatientFromDashboard(const QString& dashboardType, const QString& patientNumber, bool permanent)
{
    const QString type = TextUtils::trim(dashboardType);
    if (type.isEmpty())
        throw ArgumentError(QStringLiteral("dashboardType"), QStringLiteral("A nonempty canonical ID is required."));
    const QString number = PatientNumber::canonical(patientNumber);
    if (number.isEmpty())
        throw ArgumentError(QStringLiteral("patientNumber"), QStringLiteral("A nonempty canonical ID is required."));
    // A closed database stores nothing: the caller is told, so that it never counts the
    // patient as dismissed.
    if (!database())
        throw StateError(QStringLiteral("Local database is unavailable."));
    // Type "recall" and number "P7" give "dismiss_recall_P7", the form dismissedPatientIds splits
    // again. The number is canonical here, so different spellings of it share one setting.
    const QString key = QStringLiteral("dismiss_") + type + u'_' + number;
    const QString value = permanent ? QStringLiteral("permanent") : todayLocal();
    // The lambdas hold key and value by reference, so they have to run before this method returns.
    // The day is fixed before the batch starts.
    _ctx.runLocalBatch([&](SyncMutationBatch& batch) {
        SharedSettingCommit::append(batch, key, [&](Database&, const SyncVersion&) { return value; });
    });
    // Comes after the batch, so a batch that throws announces no change.
    if (_ctx.bus)
        _ctx.bus->emit(QStringLiteral("shared_setting_updated"), JsonObject{{QStringLiteral("key"), key}});
}
