/*
 * Supplies the shared queue screen with what makes it the birthday queue: its wording, template
 * and log keys, refresh events, and callbacks to read and dismiss rows. The read callback turns
 * today's born patients into rows and drops the dismissed ones. The detail callback later works
 * out the age line from each row's raw birth date. The callbacks hold their own copy of the
 * environment or take the database as an argument, so none of them depends on the screen object.
 */
#include "screens/messaging/admin_birthday_screen.h"

#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/outreach_lists.h"
#include "services/patient_number.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"

#include <QLocale>

namespace {

// Both the dismissal write and the read of dismissed ids use this key, so the two must keep
// sharing one value or dismissed patients would return to the list.
const QString kDashboard = QStringLiteral("Birthday");

// Falls back to the system clock when the environment has none. The time is made local before the
// date is taken, because near midnight the two can name different days.
QDate todayOf(const MessagingScreensEnvironment& env)
{
    return ClinicDateTime::now(env.clock ? *env.clock : Clock::system()).toLocal().date();
}

}  // namespace

// Takes the year difference, then subtracts one if this year's birthday is still ahead. Born
// 2000-06-15, the result is 23 on 2024-06-14 and 24 a day later. A birth date after today can give
// a negative number, which ageLine treats like 0.
int AdminBirthdayScreen::calculateAge(const QString& dateOfBirth, QDate today)
{
    const QString text = TextUtils::trim(dateOfBirth);
    std::optional<QDate> born;
    if (QDate d = QDate::fromString(text, Qt::ISODate); d.isValid())
        born = d;
    else if (const auto at = ClinicDateUtils::parseIso8601(text))
        born = at->toLocal().date();
    if (!born)
        return 0;
    int age = today.year() - born->year();
    if (today.month() < born->month() || (today.month() == born->month() && today.day() < born->day()))
        --age;
    return age;
}

QString AdminBirthdayScreen::ageLine(int age)
{
    return age < 1 ? QStringLiteral("Birthday today") : QStringLiteral("Turns ") + QString::number(age) + QStringLiteral(" today");
}

PatientQueueScreen::Config AdminBirthdayScreen::config(const MessagingScreensEnvironment& env)
{
    Config c;
    c.objectName = QStringLiteral("birthday-screen");
    c.title = QStringLiteral("Birthday messages");
    // Computes the date at each call, so the subtitle does not keep the day on which the screen
    // was opened.
    c.subtitle = [env](int n) {
        return QLocale(QLocale::English).toString(todayOf(env), QStringLiteral("d MMMM")) + QStringLiteral(" \u00b7 ")
               + QString::number(n) + (n == 1 ? QStringLiteral(" patient") : QStringLiteral(" patients"));
    };
    c.emptyChip = QStringLiteral("No messages due");
    c.loadingTitle = QStringLiteral("Loading birthday queue");
    c.errorTitle = QStringLiteral("Birthday queue needs a refresh");
    c.errorText = QStringLiteral("The birthday queue could not be read");
    c.errorTail = QStringLiteral(" This is not the same as nobody having a birthday today.");
    c.logName = QStringLiteral("Birthday queue");
    c.emptyTitle = QStringLiteral("No birthdays today");
    c.emptyMessage = QStringLiteral("Patients with a birthday today will appear here.");
    c.emptyIcon = ClinicalIcon::celebration;
    c.templateKey = QStringLiteral("template_birthday_hi");
    c.logType = QStringLiteral("birthday");
    c.profilePrompt = QStringLiteral("Complete Doctor Setup before sending birthday messages.");
    c.copiedNotice = QStringLiteral("Birthday message copied.");
    c.previewTitle = QStringLiteral("Birthday message preview");
    c.sendLabel = QStringLiteral("Send birthday wish");
    c.sendSemanticPrefix = QStringLiteral("Send birthday message to ");
    c.copySemanticPrefix = QStringLiteral("Copy birthday message for ");
    c.detail = [env](const Row& r) { return ageLine(calculateAge(r.dateText, todayOf(env))); };
    c.events = {QStringLiteral("patient_created"),     QStringLiteral("patient_updated"),        QStringLiteral("patient_deleted"),
                QStringLiteral("message_log_updated"), QStringLiteral("shared_setting_updated"), QStringLiteral("cloud_sync_change")};
    c.read = [](LocalDbService& db) {
        OutreachLists& lists = db.records().outreachLists();
        const QList<JsonObject> born = lists.getPatientsBornToday();
        // A dismissal is stored under the canonical number, the patient row keeps the number as
        // it was stored: both are compared in canonical form.
        QSet<QString> dismissed;
        for (const QString& id : lists.dismissedPatientIds(kDashboard))
            dismissed.insert(PatientNumber::canonical(id));
        QList<Row> rows;
        for (const JsonObject& p : born) {
            const QString number = MessagingScreenParts::text(p, QStringLiteral("patient_number"));
            // The number serves as row id and as the key for dismissing, so a patient without one
            // cannot be queued.
            if (number.isEmpty() || dismissed.contains(PatientNumber::canonical(number)))
                continue;
            Row r;
            r.id = number;
            // A missing or null name leaves the row's default in place instead of assigning
            // converted text.
            if (p.contains(QStringLiteral("patient_name")) && !p.value(QStringLiteral("patient_name")).isNull())
                r.name = MessagingScreenParts::text(p, QStringLiteral("patient_name"));
            r.phone = MessagingScreenParts::text(p, QStringLiteral("mobile_number"));
            r.dateText = MessagingScreenParts::text(p, QStringLiteral("date_of_birth"));
            r.photo = MessagingScreenParts::text(p, QStringLiteral("profile_photo_path"));
            rows.append(r);
        }
        return rows;
    };
    c.dismiss = [](LocalDbService& db, const QString& id) { db.records().outreachLists().dismissPatientFromDashboard(kDashboard, id); };
    return c;
}

// The configuration is built before the base class exists, which is why config is static. The
// environment is passed on without a move because config reads it in the same argument list, where
// evaluation order is not fixed.
AdminBirthdayScreen::AdminBirthdayScreen(MessagingScreensEnvironment env, QWidget* parent)
    : PatientQueueScreen(config(env), env, parent)
{
}
