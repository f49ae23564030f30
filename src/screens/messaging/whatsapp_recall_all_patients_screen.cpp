/*
 * Supplies the texts, keys and callbacks with which the shared RecallCampaignScreen shows the
 * patients due for follow-up. The class adds no behaviour of its own: config() fills a Config and
 * the constructor hands it to the base. The read callback turns stored rows into list rows and
 * leaves out dismissed patients; the remove callback records such a dismissal. The two work
 * together through the same dashboard key, so a patient removed here is left out at the next read.
 */
#include "screens/messaging/whatsapp_recall_all_patients_screen.h"

#include "runtime/text_utils.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/outreach_lists.h"
#include "services/patient_number.h"
#include "utils/clinic_date_utils.h"

namespace {

// Used for both reading and writing dismissals. Changing it would bring back patients dismissed
// under the old text.
const QString kDashboard = QStringLiteral("MassRecall");

}  // namespace

// Uses no member of the object, because it runs while the base class has yet to be constructed.
// The callbacks capture nothing and get the database passed in.
RecallCampaignScreen::Config WhatsAppRecallAllPatientsScreen::config()
{
    Config c;
    c.objectName = QStringLiteral("recall-all-screen");
    c.loadingTitle = QStringLiteral("Loading recall queue");
    c.loadingMessage = QStringLiteral("Finding patients who are due for follow-up.");
    c.eyebrow = QStringLiteral("PATIENT RECALL");
    c.title = QStringLiteral("Patient booking recall");
    c.subtitle = QStringLiteral("Review every patient and open the approved message in WhatsApp one at a time.");
    // The leading space belongs to the text, as it follows a number.
    c.countSuffix = QStringLiteral(" due");
    c.countTone = ClinicalStatusTone::recall;
    c.editorHint = QStringLiteral("Templates are managed in the Messaging hub. Confirm this preview before contact.");
    c.loadError = QStringLiteral("The recall queue could not be loaded. Refresh to try again.");
    c.loadLogName = QStringLiteral("Recall queue");
    c.modes = {{QStringLiteral("recall-all"), QStringLiteral("Recall queue"), QStringLiteral("Patients due for a follow-up visit"),
                QStringLiteral("whatsapp_recall_all"), QStringLiteral("template_mass_recall_en"),
                QStringLiteral("template_mass_recall_hi"), QStringLiteral("Recall message"),
                QStringLiteral("Recall message preview"), QStringLiteral("Recall message copied and ready to paste")}};
    c.events = {QStringLiteral("patient_created"),     QStringLiteral("patient_updated"),     QStringLiteral("patient_deleted"),
                QStringLiteral("appointment_added"),   QStringLiteral("appointment_updated"), QStringLiteral("appointment_deleted"),
                QStringLiteral("message_log_updated"), QStringLiteral("cloud_sync_change")};
    c.replyValue = QStringLiteral("slots");
    c.replyLabel = QStringLiteral("Send available slots");
    c.replyDescription = QStringLiteral("Open the approved recall message in WhatsApp.");
    c.replyPrompt = QStringLiteral("Choose the reply for ");
    c.replyOpenedNotice = QStringLiteral("Slots message opened for ");
    c.replyLogType = QStringLiteral("recall_slots");
    c.alsoLogType = QStringLiteral("whatsapp_recall_all");
    // Builds the rows in the order getRecallPatients() returns them. Nothing is caught here, so a
    // database exception goes on to the caller.
    c.read = [](LocalDbService& db) {
        OutreachLists& lists = db.records().outreachLists();
        const QList<SyncStoredRow> stored = lists.getRecallPatients();
        // A dismissal is stored under the canonical number, the patient row keeps the number as
        // it was stored: both are compared in canonical form.
        QSet<QString> dismissed;
        // Collected once into a set, so each patient below costs one lookup instead of a pass over
        // all dismissals.
        for (const QString& id : lists.dismissedPatientIds(kDashboard))
            dismissed.insert(PatientNumber::canonical(id));
        QList<Row> rows;
        for (const SyncStoredRow& s : stored) {
            Row r;
            // Rows without a patient_number are identified by patient_id. The value is kept as
            // stored; the canonical form serves the comparison alone.
            r.patientNumber = s.text(QStringLiteral("patient_number"));
            if (r.patientNumber.isEmpty())
                r.patientNumber = s.text(QStringLiteral("patient_id"));
            if (dismissed.contains(PatientNumber::canonical(r.patientNumber)))
                continue;
            // Trimmed before the test, so a name made of spaces also becomes "Patient".
            r.name = TextUtils::trim(s.text(QStringLiteral("patient_name")));
            if (r.name.isEmpty())
                r.name = QStringLiteral("Patient");
            r.phone = TextUtils::trim(s.text(QStringLiteral("mobile_number")));
            // The date is optional; without one, the detail callback below shows "No visit
            // recorded".
            r.date = ClinicDateUtils::parseDate(s.text(QStringLiteral("last_appt")));
            rows.append(r);
        }
        return rows;
    };
    c.detail = [](const Row& r) {
        return r.date ? QStringLiteral("Last visit ") + MessagingScreenParts::shortDay(*r.date) : QStringLiteral("No visit recorded");
    };
    // 0 attempts gives "Due" in the recall tone, 3 gives "Attempts 3" in the success tone.
    c.status = [](int attempts) -> std::pair<QString, ClinicalStatusTone> {
        if (attempts == 0)
            return {QStringLiteral("Due"), ClinicalStatusTone::recall};
        return {QStringLiteral("Attempts ") + QString::number(attempts), ClinicalStatusTone::success};
    };
    c.removeTitle = [](const QString& name) { return QStringLiteral("Remove ") + name + QStringLiteral(" from recall?"); };
    c.removeMessage = QStringLiteral("Only the recall queue entry is removed. The patient record stays in the clinic system.");
    // Writes a dismissal for this dashboard and leaves the patient record alone, as the message
    // above promises. The read callback compares canonical numbers, so the dismissal matches even
    // if the row spells the number differently.
    c.remove = [](LocalDbService& db, const QString& number) {
        db.records().outreachLists().dismissPatientFromDashboard(kDashboard, number, true);
    };
    return c;
}

WhatsAppRecallAllPatientsScreen::WhatsAppRecallAllPatientsScreen(MessagingScreensEnvironment env, QWidget* parent)
    : RecallCampaignScreen(config(), std::move(env), parent)
{
}
