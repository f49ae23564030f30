/*
 * Supplies the settings that turn the shared recall campaign screen into the queue of five-star
 * patients. config() gathers texts, two message modes and a set of small functions into one
 * Config, and the constructor hands it to RecallCampaignScreen. The read function turns stored
 * rows into Row values, and the detail function words the date that read placed in them. The
 * functions capture nothing: read and remove reach the database through the LocalDbService they
 * are given.
 */
#include "screens/messaging/whatsapp_recall_five_star_screen.h"

#include "runtime/text_utils.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "screens/messaging/refer_message_setup_screen.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/outreach_lists.h"
#include "services/patients/patient_ratings_store.h"
#include "services/patients/patient_records.h"
#include "utils/clinic_date_utils.h"

namespace {

// The day of an ISO-8601 date or date-time as written, not moved to local time.
std::optional<QDate> writtenDay(const QString& text)
{
    const QString t = TextUtils::trim(text);
    // A full yyyy-MM-dd day takes ten characters, so anything shorter cannot hold one.
    if (t.size() < 10)
        return std::nullopt;
    // The whole text has to parse as a date or date-time, not just the part that is cut out below.
    if (!ClinicDateUtils::parseIso8601(t))
        return std::nullopt;
    // Cutting the text keeps the day as written: 2024-03-01T23:30:00Z gives 1 March even where
    // local time is already 2 March. A start in another form, such as 20240301T1, makes an invalid
    // QDate and so gives no day.
    const QDate day = QDate::fromString(t.left(10), QStringLiteral("yyyy-MM-dd"));
    return day.isValid() ? std::optional<QDate>(day) : std::nullopt;
}

}  // namespace

RecallCampaignScreen::Config WhatsAppRecallFiveStarScreen::config()
{
    Config c;
    c.objectName = QStringLiteral("recall-five-star-screen");
    c.loadingTitle = QStringLiteral("Loading 5-star patients");
    c.loadingMessage = QStringLiteral("Preparing review and referral workflows.");
    c.eyebrow = QStringLiteral("TRUSTED PATIENTS");
    c.title = QStringLiteral("Review & referral messages");
    c.subtitle = QStringLiteral("Use the appropriate approved message and open WhatsApp one patient at a time.");
    c.countSuffix = QStringLiteral(" ready");
    c.countTone = ClinicalStatusTone::info;
    c.editorHint = QStringLiteral("Templates are managed in the Messaging hub. Confirm the preview before contact.");
    c.loadError = QStringLiteral("The 5-star patient queue could not be loaded. Refresh to try again.");
    c.loadLogName = QStringLiteral("5-star recall");
    // The nine texts of a mode are matched by position, so two swapped ones would still compile.
    // The first and fourth differ for reviews ("review", "review_request") but are the same word
    // for referrals.
    c.modes = {{QStringLiteral("review"), QStringLiteral("Review requests"), QStringLiteral("Invite an authentic Google review"),
                QStringLiteral("review_request"), QStringLiteral("template_review_en"), QStringLiteral("template_review_hi"),
                QStringLiteral("Review request message"), QStringLiteral("Review message preview"),
                QStringLiteral("Review message copied and ready to paste")},
               {QStringLiteral("referral"), QStringLiteral("Referral messages"), QStringLiteral("Invite trusted word-of-mouth referrals"),
                QStringLiteral("referral"), QStringLiteral("template_referral_en"), QStringLiteral("template_referral_hi"),
                QStringLiteral("Referral message"), QStringLiteral("Referral message preview"),
                QStringLiteral("Referral message copied and ready to paste")}};
    c.events = {QStringLiteral("patient_updated"), QStringLiteral("patient_deleted"),     QStringLiteral("rating_added"),
                QStringLiteral("rating_deleted"),  QStringLiteral("message_log_updated"), QStringLiteral("cloud_sync_change")};
    c.checksSetup = true;
    c.replyValue = QStringLiteral("message");
    c.replyLabel = QStringLiteral("Send current message");
    c.replyPrompt = QStringLiteral("Choose a reply for ");
    c.replyOpenedNotice = QStringLiteral("Message opened for ");
    c.read = [](LocalDbService& db) {
        QList<Row> rows;
        for (const SyncStoredRow& s : db.records().outreachLists().getFiveStarPatients()) {
            Row r;
            r.patientNumber = s.text(QStringLiteral("patient_id"));
            // patient_number is read only when patient_id is empty.
            if (r.patientNumber.isEmpty())
                r.patientNumber = s.text(QStringLiteral("patient_number"));
            r.name = TextUtils::trim(s.text(QStringLiteral("patient_name")));
            if (r.name.isEmpty())
                r.name = QStringLiteral("Patient");
            r.phone = TextUtils::trim(s.text(QStringLiteral("patient_phone")));
            // The phone is trimmed before the test, so one made of blanks also falls back to
            // mobile_number. A row with neither stays in the list with an empty phone.
            if (r.phone.isEmpty())
                r.phone = TextUtils::trim(s.text(QStringLiteral("mobile_number")));
            r.date = writtenDay(s.text(QStringLiteral("rated_at")));
            rows.append(r);
        }
        return rows;
    };
    // A row whose rated_at gave no day still gets a line, just without the date.
    c.detail = [](const Row& r) {
        return r.date ? QStringLiteral("Rated 5 stars on ") + MessagingScreenParts::shortDay(*r.date) : QStringLiteral("5-star rating");
    };
    // The return type is spelled out because a lambda cannot deduce one from braced pairs. 0
    // attempts gives "Ready", 3 gives "Attempts 3".
    c.status = [](int attempts) -> std::pair<QString, ClinicalStatusTone> {
        if (attempts == 0)
            return {QStringLiteral("Ready"), ClinicalStatusTone::info};
        return {QStringLiteral("Attempts ") + QString::number(attempts), ClinicalStatusTone::success};
    };
    c.removeTitle = [](const QString& name) { return QStringLiteral("Remove ") + name + QStringLiteral(" from the 5-star list?"); };
    c.removeMessage = QStringLiteral("This removes the patient's five-star rating that placed them in this follow-up queue. A lower "
                                     "rating stays, so the low-rating follow-up still lists them.");
    c.remove = [](LocalDbService& db, const QString& number) { db.patients().ratings().deleteFiveStarRatings(number); };
    c.setupLabel = QStringLiteral("Referral message setup");
    // No parent is passed here, so the caller has to take ownership of the new screen.
    c.setupScreen = [](const MessagingScreensEnvironment& env) -> QWidget* { return new ReferMessageSetupScreen(env); };
    return c;
}

// config() is static, so it can run before the base class is constructed.
WhatsAppRecallFiveStarScreen::WhatsAppRecallFiveStarScreen(MessagingScreensEnvironment env, QWidget* parent)
    : RecallCampaignScreen(config(), std::move(env), parent)
{
}
