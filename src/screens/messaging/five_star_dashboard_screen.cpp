/*
 * Builds the settings for a patient-queue screen that follows up five-star ratings, leaving the
 * widget work to its base class. The static config() supplies fixed wording plus callbacks that
 * read, describe, dismiss and clear rows. Rows flow from the outreach list through the read
 * callback, which keeps the rating time as raw text; ratedLine turns that text into words only
 * when a row is described. The callbacks capture nothing and get the database as an argument, so
 * they hold no state of this screen.
 */
#include "screens/messaging/five_star_dashboard_screen.h"

#include "runtime/text_utils.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/outreach_lists.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_records.h"
#include "utils/clinic_date_utils.h"

#include <QLocale>

// Tries the trimmed text as a plain ISO date first and goes to the timestamp parser only when that
// fails. Empty or unreadable text leaves no day, and the caller still gets a usable line.
QString FiveStarDashboardScreen::ratedLine(const QString& ratedAt)
{
    const QString text = TextUtils::trim(ratedAt);
    std::optional<QDate> day;
    if (QDate d = QDate::fromString(text, Qt::ISODate); d.isValid())
        day = d;
    else if (const auto at = ClinicDateUtils::parseIso8601(text))
        day = at->toLocal().date();
    if (!day)
        return QStringLiteral("Rated five stars recently");
    // The locale is fixed to English so the month name does not follow the system language:
    // 2026-02-07 ends as "7 Feb 2026".
    return QStringLiteral("Rated five stars \u00b7 ") + QLocale(QLocale::English).toString(*day, QStringLiteral("d MMM yyyy"));
}

PatientQueueScreen::Config FiveStarDashboardScreen::config()
{
    Config c;
    c.objectName = QStringLiteral("five-star-screen");
    c.title = QStringLiteral("Review requests");
    // Only exactly one takes the singular: 1 gives "1 five-star patient awaiting follow-up", while
    // 0 and 2 both give "patients".
    c.subtitle = [](int n) {
        return QString::number(n) + QStringLiteral(" five-star ") + (n == 1 ? QStringLiteral("patient") : QStringLiteral("patients"))
               + QStringLiteral(" awaiting follow-up");
    };
    c.emptyChip = QStringLiteral("Queue empty");
    c.loadingTitle = QStringLiteral("Loading review queue");
    c.errorTitle = QStringLiteral("Review queue needs a refresh");
    c.errorText = QStringLiteral("The review queue could not be read");
    c.errorTail = QStringLiteral(" This is not the same as nobody waiting for a review request.");
    c.logName = QStringLiteral("Review queue");
    c.emptyTitle = QStringLiteral("No review requests yet");
    c.emptyMessage = QStringLiteral("Patients rated five stars after a visit will appear here.");
    c.emptyIcon = ClinicalIcon::taskAlt;
    c.templateKey = QStringLiteral("template_review_hi");
    c.logType = QStringLiteral("review_request");
    c.checksSetup = true;
    c.profilePrompt = QStringLiteral("Complete Doctor Setup before sending review requests.");
    c.copiedNotice = QStringLiteral("Review request copied.");
    c.previewTitle = QStringLiteral("Review request preview");
    c.sendLabel = QStringLiteral("Send review request");
    c.sendSemanticPrefix = QStringLiteral("Send review request to ");
    c.copySemanticPrefix = QStringLiteral("Copy review request for ");
    c.detail = [](const Row& r) { return ratedLine(r.dateText); };
    c.events = {QStringLiteral("patient_updated"),     QStringLiteral("rating_added"),           QStringLiteral("rating_deleted"),
                QStringLiteral("message_log_updated"), QStringLiteral("shared_setting_updated"), QStringLiteral("cloud_sync_change")};
    c.read = [](LocalDbService& db) {
        QList<Row> rows;
        for (const SyncStoredRow& s : db.records().outreachLists().getFiveStarPatients()) {
            Row r;
            r.id = s.text(QStringLiteral("patient_id"));
            const QString name = s.text(QStringLiteral("patient_name"));
            // An empty name leaves the optional unset. The dismiss question relies on this:
            // value_or would hand back a stored empty string and the sentence would start with no
            // subject instead of "this patient".
            if (!name.isEmpty())
                r.name = name;
            r.phone = s.text(QStringLiteral("patient_phone"));
            r.dateText = s.text(QStringLiteral("rated_at"));
            r.photo = s.text(QStringLiteral("profile_photo_path"));
            rows.append(r);
        }
        return rows;
    };
    c.dismissTitle = QStringLiteral("Remove from review queue?");
    c.dismissQuestion = [](const Row& r) {
        return r.name.value_or(QStringLiteral("this patient"))
               + QStringLiteral(" will leave this follow-up queue. Only the five-star rating is removed; a lower rating stays "
                                "for the low-rating follow-up.");
    };
    // Passing an id limits the deletion to that patient's five-star ratings; the clear callback
    // below uses the same call without one.
    c.dismiss = [](LocalDbService& db, const QString& id) { db.patients().ratings().deleteFiveStarRatings(id); };
    c.clearTitle = QStringLiteral("Clear review queue?");
    c.clearMessage = QStringLiteral("This removes every five-star rating from the review queue. Lower ratings stay for the "
                                    "low-rating follow-up.");
    // With nullopt in place of a patient id the deletion is not tied to one patient, which is what
    // the clear message announces.
    c.clear = [](LocalDbService& db) { db.patients().ratings().deleteFiveStarRatings(std::nullopt); };
    return c;
}

// config() runs before the base object exists, so it has to stay static and must not depend on
// this instance.
FiveStarDashboardScreen::FiveStarDashboardScreen(MessagingScreensEnvironment env, QWidget* parent)
    : PatientQueueScreen(config(), std::move(env), parent)
{
}
