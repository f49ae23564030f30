/*
 * Turns stored patient, document and appointment rows into the labels, filters, order and paths
 * the hub uses. Most functions read fields through text(), which trims, or through parsed(), which
 * yields nothing for a blank or unreadable date, so callers handle one absent case. They keep no
 * state between calls, and rules that depend on the current day take it, or a clock, as an
 * argument. The appointment functions build on each other: inVisitOrder uses appointmentIsPast for
 * grouping and appointmentTime for the order within a day.
 */
#include "screens/patient_hub/patient_hub_rules.h"

#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "screens/patient_hub/patient_record_sentences.h"
#include "services/storage_path_manager.h"
#include "utils/clinic_date_utils.h"
#include "utils/clinic_form_utils.h"
#include "utils/value_text.h"

#include <algorithm>

namespace {

// Compared with the lowercased result of documentType, so entries must be lowercase. The
// prescription_pdf entry has to be listed, as its name would otherwise pass the prescription
// filter.
const QStringList kHiddenKinds{QStringLiteral("consent"),  QStringLiteral("condition"), QStringLiteral("lab_result"),
                               QStringLiteral("lab_order"), QStringLiteral("waitlist"), QStringLiteral("stock_issue"),
                               QStringLiteral("prescription_pdf")};

std::optional<ClinicDateTime> parsed(const JsonValue& value)
{
    const QString text = PatientHubRules::text(value);
    if (text.isEmpty())
        return std::nullopt;
    auto at = ClinicDateUtils::parseIso8601(text);
    if (!at || !at->isValid())
        return std::nullopt;
    return at;
}

// "4:05 PM".
QString hourMinute(int hour, int minute)
{
    // Hours 0 and 12 both leave remainder 0 and must read as 12: 0:05 gives 12:05 AM and 12:05
    // gives 12:05 PM.
    const int twelve = hour % 12 == 0 ? 12 : hour % 12;
    return QString::number(twelve) + u':' + QStringLiteral("%1").arg(minute, 2, 10, QLatin1Char('0'))
           + (hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString hourMinute(const ClinicDateTime& at) { return hourMinute(at.hour(), at.minute()); }

}  // namespace

const QString PatientHubRules::kUnknownPatient = QStringLiteral("Unknown patient");
const QString PatientHubRules::kNotRecorded = QStringLiteral("Not recorded");

QString PatientHubRules::text(const JsonValue& value) { return TextUtils::trim(ValueText::of(value)); }

// The first key with non-blank text wins, so the order of keys is the order of preference. A field
// holding only spaces is passed over.
QString PatientHubRules::patientValue(const JsonObject& row, const QStringList& keys, const QString& fallback)
{
    for (const QString& key : keys) {
        const QString value = text(row.value(key));
        if (!value.isEmpty())
            return value;
    }
    return fallback;
}

QString PatientHubRules::chartNumber(const JsonObject& row, const QString& fallback)
{
    return patientValue(row, {QStringLiteral("patient_number"), QStringLiteral("display_number")}, fallback);
}

// A null kind counts as a plain document. Other values are lowercased, which the comparisons in
// documentsFor and hasRecognizableText rely on.
QString PatientHubRules::documentType(const JsonObject& row)
{
    const JsonValue& kind = row.value(QStringLiteral("doc_type"));
    if (kind.isNull())
        return QStringLiteral("document");
    return ValueText::of(kind).toLower();
}

bool PatientHubRules::hasRecognizableText(const JsonObject& row)
{
    const QString kind = documentType(row);
    return kind == QLatin1String("prescription") || kind == QLatin1String("document");
}

// The two flags pick one section: prescriptions, certificates, or with both false the remaining
// documents. Both true matches nothing, since the kind certificate does not contain the word
// prescription. The input order is kept.
QList<JsonObject> PatientHubRules::documentsFor(const QList<JsonObject>& documents, bool prescriptions, bool certificates)
{
    QList<JsonObject> out;
    for (const JsonObject& row : documents) {
        const QString kind = documentType(row);
        if (kHiddenKinds.contains(kind))
            continue;
        const bool digital = isDigitalPrescription(kind);
        // A sentinel in either path field hides the row, unless it is a digital prescription.
        if (!digital
            && (StoragePathManager::isTextPayloadSentinel(ValueText::of(row.value(QStringLiteral("file_path"))))
                || StoragePathManager::isTextPayloadSentinel(ValueText::of(row.value(QStringLiteral("file_path_relative"))))))
            continue;
        if ((kind == QLatin1String("certificate")) != certificates)
            continue;
        // Any kind containing the word counts as a prescription, whereas a certificate must match
        // in full.
        if (kind.contains(QLatin1String("prescription")) != prescriptions)
            continue;
        // A row needs a path or a file name to be listed; digital prescriptions are exempt and
        // appear without either.
        if (ValueText::of(row.value(QStringLiteral("file_path"))).isEmpty()
            && ValueText::of(row.value(QStringLiteral("file_name"))).isEmpty() && !digital)
            continue;
        out.append(row);
    }
    return out;
}

QString PatientHubRules::documentTitle(const JsonObject& row) { return PatientRecordSentences::documentTitle(row); }

// Both separators become one, so docs\scan.pdf turns into docs/scan.pdf. The path checks below
// expect text in this form.
QString PatientHubRules::normaliseDocumentPath(const JsonValue& value)
{
    QString out = text(value);
    out.replace(u'\\', u'/');
    return out;
}

// The colon is part of the test, so a folder such as httpdocs/ is not mistaken for a web address.
bool PatientHubRules::isNetworkDocumentPath(const QString& normalised)
{
    const QString lower = normalised.toLower();
    return lower.startsWith(QLatin1String("http:")) || lower.startsWith(QLatin1String("https:"));
}

// A path that passes every check is returned unchanged and is not resolved to a place on disk.
std::optional<QString> PatientHubRules::safeViewerPath(const QString& normalised)
{
    if (normalised.isEmpty() || isNetworkDocumentPath(normalised) || !StoragePathManager::isPathSafe(normalised)
        || StoragePathManager::isProtectedApplicationPath(normalised))
        return std::nullopt;
    return normalised;
}

std::optional<QString> PatientHubRules::viewerPathFor(const JsonObject& row)
{
    const QString relative = normaliseDocumentPath(row.value(QStringLiteral("file_path_relative")));
    const QString local = normaliseDocumentPath(row.value(QStringLiteral("file_path")));
    // A web address in either field refuses the whole row, even when the other field holds a local
    // path.
    if (isNetworkDocumentPath(relative) || isNetworkDocumentPath(local))
        return std::nullopt;
    // A relative path that is refused ends the search; file_path is consulted only when no
    // relative path is recorded.
    if (!relative.isEmpty())
        return safeViewerPath(relative);
    // An absolute path is never safe: a document without its stored relative path is not opened.
    return safeViewerPath(local);
}

QString PatientHubRules::shortMonth(int month)
{
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A month outside 1 to 12 gives an empty string, which also keeps the table index in range.
    return month >= 1 && month <= 12 ? QString::fromLatin1(names[month - 1]) : QString();
}

QString PatientHubRules::dayMonthYear(QDate date)
{
    return QStringLiteral("%1 %2 %3").arg(date.day(), 2, 10, QLatin1Char('0')).arg(shortMonth(date.month())).arg(date.year());
}

// Uses the parsed value's own day without converting to local time, whereas formatPatientDateTime
// converts first. The two can therefore name different days for one instant near midnight.
QString PatientHubRules::formatPatientDate(const JsonValue& value)
{
    const auto at = parsed(value);
    return at ? dayMonthYear(at->date()) : kNotRecorded;
}

QString PatientHubRules::formatPatientDateTime(const JsonValue& value)
{
    const auto at = parsed(value);
    if (!at)
        return QStringLiteral("Date not recorded");
    const ClinicDateTime local = at->toLocal();
    return dayMonthYear(local.date()) + QStringLiteral(" \u00b7 ") + hourMinute(local);
}

QString PatientHubRules::retentionDay(const std::optional<QDate>& date)
{
    if (!date || !date->isValid())
        return QStringLiteral("not recorded");
    return QStringLiteral("%1/%2/%3")
        .arg(date->day(), 2, 10, QLatin1Char('0'))
        .arg(date->month(), 2, 10, QLatin1Char('0'))
        .arg(date->year());
}

bool PatientHubRules::appointmentIsPast(const JsonObject& row, QDate today)
{
    // A visit whose note is signed, or that was marked done, has happened whatever its day.
    if (!text(row.value(QStringLiteral("note_signed_at"))).isEmpty()
        || text(row.value(QStringLiteral("status"))).toLower() == QLatin1String("completed"))
        return true;
    // The limit is the start of today, so a visit this morning still counts as upcoming in the
    // afternoon and one at 23:00 yesterday is past. A visit without a readable date is not past by
    // this test.
    const auto at = parsed(row.value(QStringLiteral("appointment_date")));
    return at && at->isBefore(ClinicDateTime::localMidnight(today));
}

// Parts that are absent are left out with their separator. With all three the result reads like 05
// Mar 2024 · 4:05 PM · Review.
QString PatientHubRules::appointmentLabel(const JsonObject& row)
{
    QString label = formatPatientDate(row.value(QStringLiteral("appointment_date")));
    if (const auto time = appointmentTime(row))
        label += QStringLiteral(" \u00b7 ") + hourMinute(time->hour(), time->minute());
    const QString notes = text(row.value(QStringLiteral("notes")));
    if (!notes.isEmpty())
        label += QStringLiteral(" \u00b7 ") + notes;
    return label;
}

std::optional<QTime> PatientHubRules::appointmentTime(const JsonObject& row)
{
    // The format must match the whole text: 9:05 and 16:05 are accepted, while 16:05:00 is not and
    // falls through to the time held in the date field.
    const QTime booked = QTime::fromString(text(row.value(QStringLiteral("appointment_time"))), QStringLiteral("H:mm"));
    if (booked.isValid())
        return booked;
    const auto at = parsed(row.value(QStringLiteral("appointment_date")));
    // Midnight in the date field means that no time was given. A booked time of 0:00 has already
    // been returned above, so it remains a real time.
    if (!at || (at->hour() == 0 && at->minute() == 0))
        return std::nullopt;
    return QTime(at->hour(), at->minute());
}

QList<JsonObject> PatientHubRules::inVisitOrder(const QList<JsonObject>& rows, QDate today)
{
    struct Visit {
        JsonObject row;
        bool past = false;
        bool dated = false;
        QDate day;
        QTime time;  // a day's visits without a time come before its booked ones
    };
    QList<Visit> visits;
    visits.reserve(rows.size());
    for (const JsonObject& row : rows) {
        // Past, day and time are worked out once per row, so the comparisons during the sort do no
        // parsing.
        Visit visit{row, appointmentIsPast(row, today)};
        if (const auto at = parsed(row.value(QStringLiteral("appointment_date")))) {
            visit.dated = true;
            visit.day = at->date();
            visit.time = appointmentTime(row).value_or(QTime(0, 0));
        }
        visits.append(std::move(visit));
    }
    // The keys apply in turn: upcoming before past, dated before undated, then day and time. With
    // today 10 June, visits on 12, 1, 11 and 5 June come out as 11, 12, 5, 1. Undated visits in a
    // group compare equal and keep their input order.
    std::stable_sort(visits.begin(), visits.end(), [](const Visit& a, const Visit& b) {
        if (a.past != b.past)
            return !a.past;
        if (a.dated != b.dated)
            return a.dated;
        const auto at = [](const Visit& v) { return std::pair(v.day, v.time); };
        return a.past ? at(a) > at(b) : at(a) < at(b);
    });
    QList<JsonObject> out;
    out.reserve(visits.size());
    for (Visit& visit : visits)
        out.append(std::move(visit.row));
    return out;
}

// A visit on 5 March 2024 gives appointment-2024-03-05.ics; without a readable date the middle
// part is upcoming.
QString PatientHubRules::calendarFileName(const JsonObject& row)
{
    const auto at = parsed(row.value(QStringLiteral("appointment_date")));
    return QStringLiteral("appointment-") + (at ? at->date().toString(QStringLiteral("yyyy-MM-dd")) : QStringLiteral("upcoming"))
           + QStringLiteral(".ics");
}

ClinicDateTime PatientHubRules::addMonths(const ClinicDateTime& date, int months)
{
    const ClinicDateTime local = date.toLocal();
    int month = local.month() + months;
    int year = local.year();
    // November 2024 plus 3 gives month 14, which becomes February 2025. The loop below does the
    // same for negative steps: January minus 1 gives month 0, then December of the year before.
    while (month > 12) {
        month -= 12;
        ++year;
    }
    while (month < 1) {
        month += 12;
        --year;
    }
    // The day is cut to the length of the target month, so 31 January 2024 plus one month gives 29
    // February. Building the date with day 31 would name a day that does not exist.
    const int lastDay = QDate(year, month, 1).daysInMonth();
    return ClinicDateTime::local(year, month, std::min(local.day(), lastDay), local.hour(), local.minute());
}

// The result holds either a date with an empty message or no date with the message to show. Today
// itself is accepted, because only earlier days are refused.
PatientHubRules::CustomDate PatientHubRules::readCustomDate(const QString& typed, const Clock& clock)
{
    const auto date = ClinicDateUtils::parseInputDate(TextUtils::trim(typed), clock);
    if (!date || !date->isValid())
        return {std::nullopt, QStringLiteral("Use DD/MM/YYYY format.")};
    if (*date < ClinicDateTime::now(clock).toLocal().date())
        return {std::nullopt, QStringLiteral("Appointment date cannot be in the past.")};
    return {date, QString()};
}

QString PatientHubRules::maskNationalId(const QString& value)
{
    // Blank values and placeholders pass through unchanged, so the mask is not applied to text
    // that stands for an absent number.
    if (value.isEmpty() || value == QStringLiteral("\u2014") || value == QLatin1String("-") || value == kNotRecorded)
        return value;
    return ClinicFormUtils::maskedNationalId(value);
}

QString PatientHubRules::ageLabel(const JsonObject& row, QDate today)
{
    const auto age = ValueText::parseInteger(text(row.value(QStringLiteral("age"))));
    // A positive recorded age takes precedence over the date of birth; zero or unreadable text
    // falls through to it.
    if (age && *age > 0)
        return QString::number(*age) + QStringLiteral(" years");
    const auto born = parsed(row.value(QStringLiteral("date_of_birth")));
    if (!born)
        return kNotRecorded;
    const QDate birth = born->date();
    int years = today.year() - birth.year();
    // Takes off the year whose birthday has not come yet. Born 20 August 1990 and seen on 10 June
    // 2024, the difference of 34 becomes 33.
    if (today.month() < birth.month() || (today.month() == birth.month() && today.day() < birth.day()))
        --years;
    return QString::number(years) + QStringLiteral(" years");
}

// Blank parts are skipped before joining, so a row with only a city gives that city without stray
// commas.
QString PatientHubRules::addressOf(const JsonObject& row)
{
    QStringList parts;
    for (const char* key : {"address", "locality", "city", "pincode"}) {
        const QString part = text(row.value(QString::fromLatin1(key)));
        if (!part.isEmpty())
            parts << part;
    }
    return parts.isEmpty() ? kNotRecorded : parts.join(QStringLiteral(", "));
}

QString PatientHubRules::ratingVerdict(int stars)
{
    if (stars <= 0)
        return QStringLiteral("Choose a rating");
    if (stars >= 5)
        return QStringLiteral("Excellent");
    // Reached with 1 to 4 stars: 1 and 2 need attention, 3 and 4 are good.
    return stars <= 2 ? QStringLiteral("Needs attention") : QStringLiteral("Good");
}

QString PatientHubRules::dayOf(const QString& occurredAt)
{
    if (occurredAt.isEmpty())
        return QStringLiteral("No date recorded");
    const auto at = ClinicDateUtils::parseIso8601(occurredAt);
    // Text that cannot be read as a date is returned as it stands, so the reader still sees what
    // was recorded.
    if (!at || !at->isValid())
        return occurredAt;
    const QDate day = at->toLocal().date();
    // The day has no leading zero here, unlike in dayMonthYear: 5 Mar 2024 and not 05 Mar 2024.
    return QString::number(day.day()) + u' ' + shortMonth(day.month()) + u' ' + QString::number(day.year());
}

QString PatientHubRules::openNoteLabel(const ClinicalSearchHit& hit)
{
    QString label = QStringLiteral("Open the visit note ");
    // The empty date is handled here because dayOf would put its own standalone phrase after the
    // word from. A full label reads like Open the visit note from 5 Mar 2024, Follow-up.
    label += hit.occurredAt.isEmpty() ? QStringLiteral("with no date recorded") : QStringLiteral("from ") + dayOf(hit.occurredAt);
    const QString subtitle = TextUtils::trim(hit.subtitle);
    if (!subtitle.isEmpty())
        label += QStringLiteral(", ") + subtitle;
    return label;
}
