/*
 * Lists patients with low ratings and lets staff open a private WhatsApp message to each one. A
 * load reads the ratings and the set of patients already asked, stores both, and redraws the list
 * from them. Reaching out launches the chat first, then writes the message log, then reloads, so
 * the "Already asked" chip comes from the log and not from a local flag. A generation counter
 * discards results of overtaken loads, and a busy flag allows one hand-off at a time. Each redraw
 * replaces the whole content widget.
 */
#include "screens/messaging/low_rating_followup_screen.h"

#include "models/doctor_profile.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/messaging/messaging_screen_parts.h"
#include "screens/shell_widgets.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/outreach_lists.h"
#include "services/outreach/whatsapp_launcher.h"
#include "storage/database.h"
#include "utils/clinic_date_utils.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QVBoxLayout>

namespace {

// Result of one load, handed over as a unit so the ratings and the asked set shown together come
// from the same pass.
struct Loaded {
    QList<ServiceRecoveryScreen::Rating> ratings;
    QSet<QString> asked;
};

// Refused means the launcher did not open the chat, so nothing was logged. The history failure is
// kept apart because the chat is already open by then and a blind retry could ask the patient
// twice.
enum class ReachEnd { opened, refused, historyFailed };
// Carries the launcher's own outcome beside the end state, since the refused case needs it to
// choose its notice.
struct Reach {
    ReachEnd end = ReachEnd::refused;
    WhatsAppLaunchOutcome outcome = WhatsAppLaunchOutcome::openFailed;
};

}  // namespace

ServiceRecoveryScreen::ServiceRecoveryScreen(MessagingScreensEnvironment env, QWidget* parent)
    : QWidget(parent), _env(std::move(env))
{
    setObjectName(QStringLiteral("service-recovery-screen"));
    auto* body = new QWidget;
    _body = new QVBoxLayout(body);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Something went wrong"));
    header->setEyebrow(QStringLiteral("Feedback"));
    header->setSubtitle(QStringLiteral("Patients who rated a visit 1 to 3 stars. Asked privately, never sent to a review page."));
    header->setShowBackControl(true);
    page->setHeader(header);
    page->setMaxContentWidth(920);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // Draws the loading view at once, as no ratings are held yet; the load below replaces it when
    // its result arrives.
    rebuild();
    load();
}

// Builds the text from trimmed parts with fallbacks: a name of " Asha " and a blank clinic give
// "Hello Asha, this is the clinic." and then the fixed request. A blank name leaves just "Hello".
QString ServiceRecoveryScreen::message(const QString& name, const QString& clinicName)
{
    QString text = QStringLiteral("Hello");
    if (const QString n = TextUtils::trim(name); !n.isEmpty())
        text += u' ' + n;
    text += QStringLiteral(", this is ");
    text += TextUtils::trim(clinicName).isEmpty() ? QStringLiteral("the clinic") : clinicName;
    text += QStringLiteral(". Thank you for your honest feedback \u2014 we would like to understand what went wrong and put it "
                           "right. Please tell us here, directly.");
    return text;
}

// Joins the star count with the local day of the rating, and drops the day when the time does not
// parse. Rating 1 reads "1 star", 2 reads "2 stars".
QString ServiceRecoveryScreen::chipText(int rating, const QString& ratedAt)
{
    QString text = QString::number(rating) + QStringLiteral(" star") + (rating == 1 ? QString() : QStringLiteral("s"));
    if (const auto at = ClinicDateUtils::parseIso8601(ratedAt))
        text += QStringLiteral(" \u00b7 ") + MessagingScreenParts::shortDay(at->toLocal().date());
    return text;
}

// Reads ratings and asked patients, then redraws. The flag says a chat was just opened, so a
// failed reload then warns that the list may still show that patient as not asked.
void ServiceRecoveryScreen::load(bool afterOpenedChat)
{
    // Numbers this load. If a second one starts before the first ends, the counter is 2 when
    // result 1 arrives, and that result is dropped.
    const int generation = ++_generation;
    LocalDbService* db = _env.db;
    UiTask::run(
        this,
        [db]() -> Loaded {
            if (!db || !db->database())
                throw StateError(QStringLiteral("service_recovery_database_unavailable"));
            Loaded out;
            for (const SyncStoredRow& row : db->records().outreachLists().getLowRatedPatients()) {
                Rating r;
                r.patientNumber = row.text(QStringLiteral("patient_id"));
                r.name = row.text(QStringLiteral("patient_name"));
                r.phone = row.text(QStringLiteral("patient_phone"));
                const SyncStoredValue* v = row.find(QStringLiteral("rating"));
                // A missing, blob or non-integer rating becomes 0, so the row still appears, with
                // a "0 stars" chip.
                r.rating = v && !v->isBlob() && v->json().isInteger() ? int(v->json().toInteger()) : 0;
                r.ratedAt = row.text(QStringLiteral("rated_at"));
                out.ratings << r;
            }
            // The message type must match the one reachOut logs, and target_id holds the patient
            // number written there. Deleted log entries do not count as asked.
            for (const SqlRow& row : db->database()->query(QStringLiteral(
                     "SELECT target_id FROM message_logs WHERE message_type = 'service_recovery' AND deleted_at IS NULL")))
                if (const QString id = row.at(0).toText(); !id.isEmpty())
                    out.asked.insert(id);
            return out;
        },
        [this, generation, afterOpenedChat](UiTask::Outcome<Loaded> outcome) {
            // An overtaken load leaves without redrawing or emitting settled; the newer one does
            // both.
            if (generation != _generation)
                return;
            if (outcome.ok()) {
                _ratings = outcome.value->ratings;
                _asked = outcome.value->asked;
                _failed = false;
            } else {
                // Earlier ratings are kept on failure, so a failed refresh leaves the last list on
                // screen and only a failed first load shows the error view.
                _failed = true;
                // The chat is open but the list still shows the patient as not yet asked.
                if (afterOpenedChat)
                    ClinicalSnackbar::show(this,
                                           QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again."),
                                           ClinicalStatusTone::warning);
            }
            rebuild();
            Q_EMIT settled();
        });
    _failed = false;
}

// Opens the chat for one patient and records it. A blank phone number ends here with a notice,
// before the busy flag is set.
void ServiceRecoveryScreen::reachOut(const Rating& rating)
{
    // A second request during a hand-off is ignored, even if it arrives before the disabled
    // buttons are drawn.
    if (_busy)
        return;
    if (TextUtils::trim(rating.phone).isEmpty()) {
        ClinicalSnackbar::show(this, QStringLiteral("There is no number on this patient's record."), ClinicalStatusTone::warning);
        Q_EMIT settled();
        return;
    }
    _busy = true;
    rebuild();
    LocalDbService* db = _env.db;
    auto launcher = _env.launcher;
    UiTask::run(
        this,
        [db, launcher, rating]() -> Reach {
            // The binding is taken before anything is read and later passed to the log call, tying
            // the whole hand-off to one database.
            const auto binding = db ? db->records().captureBinding() : std::nullopt;
            if (!binding)
                throw StateError(QStringLiteral("message_history_database_unavailable"));
            const DoctorProfile profile = db->getDoctorProfile();
            // Checked after the profile read and before the launch, so a database switched in
            // between stops the message while nothing has been opened. An unset check is skipped.
            if (binding->isCurrent && !binding->isCurrent())
                throw StateError(QStringLiteral("message_history_database_rebound"));
            const WhatsAppLaunchResult result = launcher()
                                                    .launchWithResult(message(rating.name, profile.clinicName()), rating.phone);
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {ReachEnd::refused, result.outcome};
            // An exception escaping here would be reported as a message that could not be
            // prepared, although the chat is already open.
            try {
                // Without a patient number there is no target to log against; the hand-off still
                // counts as opened, but the patient will not be marked as asked.
                if (!TextUtils::trim(rating.patientNumber).isEmpty())
                    db->records().messageLogs().logMessageOpened(rating.patientNumber, QStringLiteral("service_recovery"), binding);
            } catch (...) {
                return {ReachEnd::historyFailed, result.outcome};
            }
            return {ReachEnd::opened, result.outcome};
        },
        [this](UiTask::Outcome<Reach> outcome) {
            // Cleared before every branch, because the redraws below take each button's enabled
            // state from it.
            _busy = false;
            if (!outcome.ok()) {
                ClinicalSnackbar::show(this, QStringLiteral("The message could not be prepared. Refresh this screen and try again."),
                                       ClinicalStatusTone::warning);
            } else if (outcome.value->end == ReachEnd::refused) {
                ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::warning);
            } else if (outcome.value->end == ReachEnd::historyFailed) {
                ClinicalSnackbar::show(this, QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again."),
                                       ClinicalStatusTone::warning);
            } else {
                // Enables the buttons right away; the asked chip follows once the reload has read
                // the new log entry. The return leaves the settled signal to that reload.
                rebuild();
                load(true);
                return;
            }
            rebuild();
            Q_EMIT settled();
        });
}

// Picks one of four views from the stored state: error, loading, empty or the list of cards.
void ServiceRecoveryScreen::rebuild()
{
    // Deletion is deferred because reachOut calls this from a click on a button inside the old
    // content, and its rating argument refers to the copy held by that button's handler.
    if (_content)
        _content->deleteLater();
    QWidget* content = nullptr;
    // Tested before the loading case: both have no ratings, and a failed first load would
    // otherwise look as if it were still running.
    if (_failed && !_ratings) {
        auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Ratings could not be read"));
        view->setMessage(QStringLiteral("The low ratings could not be loaded. Nothing was sent."));
        auto* retry = new ClinicalButton(QStringLiteral("Try again"), ClinicalButtonVariant::secondary, [this] { load(); });
        retry->setIcon(ClinicalIcon::refresh);
        view->setPrimaryAction(retry);
        content = view;
    } else if (!_ratings) {
        content = new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading ratings"));
    } else if (_ratings->isEmpty()) {
        auto* view = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nobody has rated a visit poorly"));
        view->setMessage(QStringLiteral("When somebody does, they appear here so you can ask what happened."));
        view->setIcon(ClinicalIcon::checkCircleOutline);
        content = view;
    } else {
        QList<QWidget*> cards;
        for (const Rating& r : *_ratings)
            cards << card(r);
        auto* section = new ClinicalSection(QStringLiteral("Hear them out"), ShellWidgets::column(cards, 12));
        section->setDescription(QStringLiteral("A low rating answered well is how a complaint stays a conversation. The reply "
                                               "arrives in your ordinary WhatsApp."));
        content = section;
    }
    _content = content;
    _body->addWidget(content);
}

QWidget* ServiceRecoveryScreen::card(const Rating& r)
{
    // A row without a patient number is never shown as asked, since the log has nothing to match
    // it by.
    const bool asked = !r.patientNumber.isEmpty() && _asked.contains(r.patientNumber);
    QList<QWidget*> chips{new ClinicalStatusChip(chipText(r.rating, r.ratedAt), ClinicalStatusTone::warning)};
    if (asked)
        chips << new ClinicalStatusChip(QStringLiteral("Already asked"), ClinicalStatusTone::neutral);
    // The handler copies the rating, so a reload that replaces the list cannot leave it pointing
    // at a removed entry. Asking again stays possible; only the label changes.
    auto* button = new ClinicalButton(asked ? QStringLiteral("Ask again") : QStringLiteral("Ask what happened"),
                                      ClinicalButtonVariant::secondary, [this, r] { reachOut(r); });
    button->setIcon(ClinicalIcon::chat);
    button->setEnabled(!_busy);
    // Adds the patient's name, as in "Ask again: Asha", so that assistive tools can tell the
    // otherwise identical buttons apart.
    button->setAccessibleName(button->label() + QStringLiteral(": ") + r.name);
    button->setObjectName(QStringLiteral("service-recovery-ask-") + r.patientNumber);
    auto* card = new ClinicalCard(ShellWidgets::column(
        {ShellWidgets::text(r.name, ShellWidgets::Role::label), ShellWidgets::row(chips), ShellWidgets::row({button})}, 8));
    card->setObjectName(QStringLiteral("service-recovery-") + r.patientNumber);
    return card;
}
