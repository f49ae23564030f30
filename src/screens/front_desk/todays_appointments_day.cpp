/*
 * Loads the day's appointment list in one pass and words what its header and cards show. The load
 * captures a store binding first, reads rows, sent counts and next visits, sorts the rows in day
 * order, and gives up with a StateError if the binding is no longer current after those reads. The
 * remaining functions keep no state: they work from a row's JSON or from plain values, and
 * sentCount() reads the key that read() writes into each row. The day order stands twice, in
 * dayOrder() and in the sort inside read(), so a change to one has to be made in the other.
 */
#include "screens/front_desk/todays_appointments_day.h"
#include "services/outreach/messaging_limits_store.h"
#include "runtime/halvyra_error.h"
#include "services/phone_identity.h"

#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "services/appointments/appointment_schedule.h"
#include "services/appointments/clinic_holiday_service.h"
#include "services/consultation_mode.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/visits/appointment_records.h"
#include "utils/value_text.h"

#include <QLocale>
#include <algorithm>
#include <vector>

using MessagingScreenParts::firstPresent;

const QString TodaysAppointmentsDay::kMessageType = QStringLiteral("next_appointment");
const QString TodaysAppointmentsDay::kLoadFailed = QStringLiteral("Today\u2019s appointments could not be loaded.");

namespace {

// The locale is fixed to English, so month and weekday names do not follow the system language.
QString english(QDate date, const QString& pattern) { return QLocale(QLocale::English).toString(date, pattern); }

}  // namespace

QString TodaysAppointmentsDay::id(const JsonObject& row) { return firstPresent(row, {QStringLiteral("id")}).value_or(QString()); }

QString TodaysAppointmentsDay::patientId(const JsonObject& row)
{
    return firstPresent(row, {QStringLiteral("patient_id"), QStringLiteral("patientId")}).value_or(QString());
}

// The fallback is also a sort key: a nameless row is ordered as "patient", after "asha" and before
// "ravi" at the same time.
QString TodaysAppointmentsDay::patientName(const JsonObject& row)
{
    return firstPresent(row, {QStringLiteral("patient_name"), QStringLiteral("patientName"), QStringLiteral("name")})
        .value_or(QStringLiteral("Patient"));
}

QString TodaysAppointmentsDay::mobile(const JsonObject& row)
{
    return firstPresent(row, {QStringLiteral("patient_mobile"), QStringLiteral("patientMobile")}).value_or(QString());
}

int TodaysAppointmentsDay::sentCount(const JsonObject& row)
{
    const JsonValue& v = row.value(QStringLiteral("message_sent_count"));
    // Anything but an integer counts as 0, so a row that has not been through read() looks like
    // one with no messages.
    return v.isInteger() ? int(v.toInteger()) : 0;
}

bool TodaysAppointmentsDay::hasNote(const JsonObject& row)
{
    // One section with visible text is enough; sections holding only spaces do not make a note.
    for (const char* key : {"note_subjective", "note_objective", "note_assessment", "note_plan"})
        if (!TextUtils::trim(MessagingScreenParts::text(row, QString::fromLatin1(key))).isEmpty())
            return true;
    return false;
}

std::optional<ClinicDateTime> TodaysAppointmentsDay::bookedTimeOf(const JsonObject& row, const Clock& clock)
{
    return AppointmentSchedule::bookedTimeOf(row, ClinicDateTime::now(clock).toLocal(), &clock);
}

std::optional<ClinicDateTime> TodaysAppointmentsDay::scheduledTimeOf(const JsonObject& row, const Clock& clock)
{
    return AppointmentSchedule::timeOf(row, ClinicDateTime::now(clock).toLocal(), &clock);
}

// Only the sign of the result has meaning. Rows with a booked time come before rows without one;
// equal times, or none on both sides, fall through to the names. Each call reads the clock and
// places both times anew, which is why read() sorts on prepared keys instead.
int TodaysAppointmentsDay::dayOrder(const JsonObject& a, const JsonObject& b, const Clock& clock)
{
    const auto ta = bookedTimeOf(a, clock);
    const auto tb = bookedTimeOf(b, clock);
    if (ta && tb) {
        if (ta->isBefore(*tb))
            return -1;
        if (tb->isBefore(*ta))
            return 1;
    } else if (ta) {
        return -1;
    } else if (tb) {
        return 1;
    }
    return patientName(a).toLower().compare(patientName(b).toLower(), Qt::CaseSensitive);
}

TodaysAppointmentsSnapshot TodaysAppointmentsDay::read(LocalDbService& db, ClinicHolidayService* holidays,
                                                       const ClinicDateTime& day, const Clock& clock)
{
    TodaysAppointmentsSnapshot out;
    if (holidays) {
        (void)holidays->ensureCurrentYear();  // not waited for: a later load shows what it stores
        out.holidayName = holidays->holidayName(day);
    }
    // Captured ahead of the first row read, so that the test further down covers the rows, the
    // counts and the next visits together.
    const std::optional<LocalWriteBinding> binding = db.records().captureBinding();
    if (!binding)
        throw StateError(QStringLiteral("appointments_read_unavailable"));
    AppointmentRecords& appointments = db.records().appointments();
    // No date is passed here: `day` decides only the holiday name, and `clock` gives the date on
    // which booked times are placed.
    const QList<JsonObject> rows = appointments.getTodaysAppointments();

    QStringList ids;
    ids.reserve(rows.size());
    for (const JsonObject& row : rows)
        ids.append(id(row));
    const QHash<QString, qint64> counts = db.records().messageLogs().getMessageSentCounts(ids, kMessageType);

    // The day order, with each row's keys read once.
    struct Keyed {
        std::optional<ClinicDateTime> booked;
        QString name;
        JsonObject row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(rows.size()));
    // One reading of today for the whole load, and each booked time text placed on it once (a
    // day's rows share a few dozen times; each placing asks the time zone rules).
    const ClinicDateTime today = ClinicDateTime::now(clock).toLocal();
    // Keyed by the time text alone, so the first row with a text decides for every later row with
    // it. That holds only while the placing depends on nothing else in the row. A text that gives
    // no time is stored too, as an empty optional, and is not tried again.
    QHash<QString, std::optional<ClinicDateTime>> booked;
    for (JsonObject row : rows) {
        // An id without an entry in the counts gets 0, so each published row carries the key.
        row.insert(QStringLiteral("message_sent_count"), counts.value(TextUtils::trim(id(row)), 0));
        const QString time = ValueText::of(row.value(QStringLiteral("appointment_time")));
        auto known = booked.constFind(time);
        if (known == booked.cend())
            known = booked.insert(time, AppointmentSchedule::bookedTimeOf(row, today, &clock));
        // Braced values are evaluated left to right, so the name is read before the row is moved
        // away. Keep the row last.
        keyed.push_back({*known, patientName(row).toLower(), std::move(row)});
    }
    // Same rule as dayOrder(). For example 10:00 Asha, no time Bela, 09:00 Ravi and 09:00 Meena
    // become Meena, Ravi, Asha, Bela. Rows equal in both time and name keep the order in which the
    // store returned them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.booked && b.booked && !(*a.booked == *b.booked))
            return a.booked->isBefore(*b.booked);
        if (a.booked.has_value() != b.booked.has_value())
            return a.booked.has_value();
        return a.name.compare(b.name, Qt::CaseSensitive) < 0;
    });
    out.rows.reserve(rows.size());
    for (Keyed& k : keyed)
        out.rows.append(std::move(k.row));

    // The next visit of each patient leaves out that patient's first row of today in day order
    // (the store keeps every date at midnight, so its own order cannot tell a patient's 09:00
    // visit from the 17:00 one), so a later visit today is still a next visit.
    QList<AppointmentRecords::NextVisitRequest> requests;
    // Results are kept per patient, so one request each is enough. A row without a patient id
    // makes no request and has no entry in nextVisits.
    QSet<QString> seen;
    for (const JsonObject& row : out.rows) {
        const QString patient = patientId(row);
        if (patient.isEmpty() || seen.contains(patient))
            continue;
        seen.insert(patient);
        requests.append({patient, id(row)});
    }
    // Answers are matched to requests by position. If fewer come back, the remaining patients
    // still get an entry, holding none.
    const QList<std::optional<JsonObject>> next = appointments.getNextAppointmentsForVisits(requests, *binding);
    for (qsizetype i = 0; i < requests.size(); ++i)
        out.nextVisits.insert(requests[i].patientId, i < next.size() ? next[i] : std::nullopt);

    // isCurrent is a callable that may be unset, and then no test is made. Throwing here drops the
    // whole load, so rows read under a binding that went stale are not published.
    if (binding->isCurrent && !binding->isCurrent())
        throw StateError(QStringLiteral("appointments_scope_changed"));
    // A HalvyraError here costs only the opt-out marks: optedOutPhones stays none and the rest of
    // the day is still returned.
    try {
        out.optedOutPhones = db.records().messagingLimits().optedOutPhones();
    } catch (const HalvyraError&) {
        // Unknown: the hand-off itself refuses while the list cannot be read.
    }
    return out;
}

bool TodaysAppointmentsDay::optedOut(const JsonObject& row, const std::optional<QSet<QString>>& optedOutPhones)
{
    // An unknown list and an empty one both answer false, so false alone does not show that the
    // patient accepts messages.
    if (!optedOutPhones || optedOutPhones->isEmpty())
        return false;
    // The set holds canonical numbers, so the row's number has to be brought to that form before
    // the lookup. One with no canonical form never matches.
    const QString canonical = PhoneIdentity::canonical(mobile(row));
    return !canonical.isEmpty() && optedOutPhones->contains(canonical);
}

QString TodaysAppointmentsDay::chipText(const ClinicDateTime& day, const std::optional<QString>& holiday, qsizetype count)
{
    // Converted to local time first, so the date is the local calendar day. Without a holiday the
    // text runs like "14 Mar · 1 patient".
    QString text = english(day.toLocal().date(), QStringLiteral("dd MMM")) + QStringLiteral(" \u00b7 ");
    if (holiday)
        text += *holiday + QStringLiteral(" \u00b7 ");
    return text + QString::number(count) + (count == 1 ? QStringLiteral(" patient") : QStringLiteral(" patients"));
}

ClinicalStatusTone TodaysAppointmentsDay::chipTone(const std::optional<QString>& holiday, qsizetype count)
{
    // The holiday is tested first: a holiday with 5 patients is still a warning, not info.
    if (holiday)
        return ClinicalStatusTone::warning;
    return count > 0 ? ClinicalStatusTone::info : ClinicalStatusTone::neutral;
}

ClinicalIcon TodaysAppointmentsDay::chipIcon(const std::optional<QString>& holiday)
{
    return holiday ? ClinicalIcon::celebration : ClinicalIcon::calendarToday;
}

QString TodaysAppointmentsDay::emptyDayText(const ClinicDateTime& day)
{
    return english(day.toLocal().date(), QStringLiteral("d MMMM yyyy \u00b7 dddd"));
}

QString TodaysAppointmentsDay::statusWord(const QString& status)
{
    // Matching is exact and case-sensitive after trimming. Any other status gives the empty text,
    // and scheduleLine() then leaves that part out.
    const QString s = TextUtils::trim(status);
    if (s == QLatin1String("arrived"))
        return QStringLiteral("Arrived");
    if (s == QLatin1String("done"))
        return QStringLiteral("Done");
    if (s == QLatin1String("cancelled"))
        return QStringLiteral("Cancelled");
    if (s == QLatin1String("no_show"))
        return QStringLiteral("No show");
    return QString();
}

QString TodaysAppointmentsDay::scheduleLine(const JsonObject& row, const Clock& clock)
{
    QStringList parts;
    // This takes the scheduled time, not the booked one that sorts the list, so a row placed among
    // those without a booked time can still show a time here.
    if (const auto time = scheduledTimeOf(row, clock))
        parts.append(QStringLiteral("Today \u00b7 ") + AppointmentSchedule::timeText(*time));
    else
        parts.append(QStringLiteral("Today \u00b7 time not booked"));
    if (const QString word = statusWord(MessagingScreenParts::text(row, QStringLiteral("status"))); !word.isEmpty())
        parts.append(word);
    const ConsultationMode mode = ConsultationMode::fromWire(MessagingScreenParts::text(row, QStringLiteral("consultation_mode")));
    // An in-person visit is the unmarked case; only other modes add their label.
    if (!(mode == ConsultationMode::inPerson))
        parts.append(mode.label());
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString TodaysAppointmentsDay::nextVisitLine(const std::optional<JsonObject>& next)
{
    if (!next)
        return QStringLiteral("Next visit not scheduled");
    const auto day = AppointmentSchedule::dayOf(*next);
    // A next visit whose date cannot be read is worded like no next visit at all.
    if (!day)
        return QStringLiteral("Next visit not scheduled");
    return QStringLiteral("Next visit \u00b7 ") + AppointmentSchedule::dayText(*day);
}

QString TodaysAppointmentsDay::messageState(bool hasNext, int sentCount)
{
    // The missing visit outranks the count: with no next visit and 3 recorded messages the text is
    // still "Next visit missing". messageTone() tests in the same order, which keeps text and
    // colour in agreement.
    if (!hasNext)
        return QStringLiteral("Next visit missing");
    if (sentCount > 0)
        return QString::number(sentCount) + (sentCount == 1 ? QStringLiteral(" attempt") : QStringLiteral(" attempts"))
               + QStringLiteral(" recorded");
    return QStringLiteral("Message ready");
}

ClinicalStatusTone TodaysAppointmentsDay::messageTone(bool hasNext, int sentCount)
{
    if (!hasNext)
        return ClinicalStatusTone::warning;
    return sentCount > 0 ? ClinicalStatusTone::success : ClinicalStatusTone::info;
}

QString TodaysAppointmentsDay::nextVisitDateText(const std::optional<JsonObject>& next, const Clock& clock)
{
    const auto day = next ? AppointmentSchedule::dayOf(*next) : std::nullopt;
    if (!day)
        return QStringLiteral("to be scheduled");
    QString text = english(day->date(), QStringLiteral("dd MMMM yyyy (dddd)"));
    // The next visit's own day is the base of its booked time: it is not today.
    if (const auto time = AppointmentSchedule::timeOf(*next, *day, &clock))
        text += QStringLiteral(" at ") + AppointmentSchedule::timeText(*time);
    return text;
}

std::optional<TodaysAppointmentsDay::FreedSlot> TodaysAppointmentsDay::freedSlotOf(const JsonObject& row)
{
    const auto day = AppointmentSchedule::dayOf(row);
    if (!day)
        return std::nullopt;
    const QDate date = day->toLocal().date();
    // The booked time is placed on the row's own date, not on today: a row of 14 March booked at
    // 09:30 gives 14 March 09:30 and true.
    if (const auto booked = AppointmentSchedule::bookedTimeOf(row, ClinicDateTime::localMidnight(date)))
        return FreedSlot{*booked, true};
    // Midnight only carries the date here. Check hasTime before showing or using the time of day,
    // or the slot reads as one at 00:00.
    return FreedSlot{ClinicDateTime::localMidnight(date), false};
}
