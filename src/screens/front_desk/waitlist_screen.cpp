/*
 * Shows who on the waitlist could take one freed slot and lets the desk offer it or mark it taken.
 * reload() reads the ranked matches on a background task, stores them in _matches and calls
 * rebuild(), which replaces the page below the header. offer() and markTaken() share the _busy
 * flag, so one action runs at a time, and both finish by reading the list again when they succeed.
 * Background work uses copies of the slot, key and entry; the widget's members are touched on the
 * UI thread.
 */
#include "screens/front_desk/waitlist_screen.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "services/appointments/waitlist_store.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_log_store.h"
#include "services/outreach/whatsapp_launcher.h"
#include "theme/app_theme.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>
#include <atomic>

namespace {

// Two failure texts, because the desk must act differently: with the first, WhatsApp was never
// opened and a retry is harmless; with the second, it was opened and a blind retry could message
// the patient twice.
const QString kNotPrepared = QStringLiteral("The message could not be prepared. Refresh this screen and try again.");
const QString kHistoryNotRefreshed = QStringLiteral("WhatsApp opened, but history could not be refreshed. Check before trying again.");

struct OfferResult {
    WhatsAppLaunchOutcome outcome = WhatsAppLaunchOutcome::openFailed;
};

}  // namespace

WaitlistScreen::WaitlistScreen(TodaysAppointmentsEnvironment env, const ClinicDateTime& slot, const QString& slotKey,
                               bool slotHasTime, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _slot(slot.toLocal()), _slotKey(slotKey), _slotHasTime(slotHasTime)
{
    setObjectName(QStringLiteral("waitlist-screen"));
    auto* body = new QWidget;
    _bodyLayout = new QVBoxLayout(body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(body);
    auto* header = new ClinicalPageHeader(QStringLiteral("Fill this slot"));
    header->setEyebrow(QStringLiteral("Waitlist"));
    header->setSubtitle(subtitle());
    header->setShowBackControl(true);
    page->setHeader(header);
    page->setMaxContentWidth(760);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(page);
    // _matches is still unset here, so this first build shows the progress indicator until
    // reload() delivers a list.
    rebuild();
    reload();
}

QString WaitlistScreen::slotText(const ClinicDateTime& slot, bool slotHasTime)
{
    const ClinicDateTime local = slot.toLocal();
    // Day and month names are fixed to English to match the surrounding sentence, whatever the
    // system language. A slot at 14:05 on Tuesday 4 March gives "Tuesday 4 March, 2:05 PM".
    const QLocale english(QLocale::English);
    QString text = english.toString(local.date(), QStringLiteral("dddd d MMMM"));
    // Without a booked time the hour and minute of the slot mean nothing, so they are left out
    // instead of being shown as midnight.
    if (slotHasTime)
        text += QStringLiteral(", ") + english.toString(QTime(local.hour(), local.minute()), QStringLiteral("h:mm AP"));
    return text;
}

QString WaitlistScreen::offerMessage(const ClinicDateTime& slot, bool slotHasTime)
{
    // The text names the slot but promises nothing: a reply is asked for, since the booking is
    // made separately afterwards.
    return QStringLiteral("A slot has come free on ") + slotText(slot, slotHasTime)
           + QStringLiteral(". Reply if you would like it and we will book you in.");
}

QString WaitlistScreen::subtitle() const
{
    return slotText(_slot, _slotHasTime) + QStringLiteral(". Offered one at a time \u2014 nothing goes out to everybody.");
}

void WaitlistScreen::reload()
{
    LocalDbService* db = _env.db;
    // The slot data is copied into locals so that the background task never reads this widget's
    // members.
    const QString key = _slotKey;
    const ClinicDateTime slot = _slot;
    const bool hasTime = _slotHasTime;
    UiTask::run(
        this,
        [db, key, slot, hasTime] {
            if (!db || !db->database())
                throw StateError(QStringLiteral("Local database is unavailable."));
            WaitlistStore& store = db->records().waitlist();
            // Entries already offered this slot key are looked up first and handed to forSlot(),
            // which is how one offer keeps the same person from appearing for the same slot again.
            return store.forSlot(store.offeredFor(key), slot, hasTime);
        },
        [this](UiTask::Outcome<QList<WaitlistMatch>> outcome) {
            // A failed load keeps what is shown (the progress indicator or the earlier list).
            if (outcome.ok()) {
                _matches = std::move(*outcome.value);
                rebuild();
            } else {
                HV_DEBUG("[Waitlist] ", QStringLiteral("load failed: ") + HalvyraError::typeNameOf(outcome.failure));
            }
            // Sent after a failed load as well, so whoever waits for the end of a load is not left
            // hanging.
            Q_EMIT settled();
        });
}

void WaitlistScreen::rebuild()
{
    if (_content) {
        // Out of the layout and out of sight at once: until its deletion comes round the old page
        // would otherwise still share the body with the new one and keep its buttons reachable.
        _bodyLayout->removeWidget(_content);
        _content->hide();
        _content->deleteLater();
    }
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // An unset _matches means nothing has been loaded yet, while an empty list means the load
    // found nobody. Mixing the two would claim an empty waitlist while it is still being read.
    if (!_matches) {
        auto* progress = new ClinicalProgress(QStringLiteral("Loading the waitlist"));
        layout->addWidget(progress, 0, Qt::AlignCenter);
    } else {
        auto* list = new QWidget;
        auto* listLayout = new QVBoxLayout(list);
        listLayout->setContentsMargins(0, 0, 0, 0);
        listLayout->setSpacing(12);
        if (_matches->isEmpty()) {
            auto* view = new ClinicalStateView(ClinicalStateKind::empty, QStringLiteral("Nobody is waiting for a slot like this"));
            view->setMessage(QStringLiteral("Either the waitlist is empty, everybody on it has been offered this slot already, or "
                                            "nobody can come at this time."));
            listLayout->addWidget(view);
        } else {
            // The cards keep the order the store returned; sorting them here would break the "Best
            // fit first" heading.
            for (const WaitlistMatch& match : *_matches)
                listLayout->addWidget(candidateCard(match));
        }
        auto* section = new ClinicalSection(QStringLiteral("Best fit first"), list);
        section->setDescription(QStringLiteral("Somebody who asked for this day and time comes before somebody who has simply "
                                               "waited longer \u2014 the second would only turn it down."));
        layout->addWidget(section);
    }
    layout->addStretch(1);
    _content = content;
    _bodyLayout->addWidget(content, 1);
}

QWidget* WaitlistScreen::candidateCard(const WaitlistMatch& match)
{
    auto* inner = new QWidget;
    auto* col = new QVBoxLayout(inner);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    col->addWidget(new ClinicalTextLabel(match.entry.patientName, [](const AppTheme& t) { return t.textTheme.titleMedium; }));
    auto* reason = new ClinicalStatusChip(match.reason, ClinicalStatusTone::info);
    col->addWidget(reason, 0, Qt::AlignLeft);
    // A note of blanks only counts as no note, which avoids an empty line on the card.
    if (!TextUtils::trim(match.entry.note).isEmpty())
        col->addWidget(new ClinicalTextLabel(match.entry.note, [](const AppTheme& t) { return t.textTheme.bodySmall.withColor(t.colors.inkMuted); }));
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    // Each button holds its own copy of the match, because _matches is replaced on the next load
    // while an older card may still exist.
    auto* offerButton = new ClinicalButton(QStringLiteral("Offer it to them"), ClinicalButtonVariant::secondary, [this, match] { offer(match); });
    offerButton->setObjectName(QStringLiteral("waitlist-offer"));
    auto* taken = new ClinicalButton(QStringLiteral("They took it"), ClinicalButtonVariant::quiet, [this, match] { markTaken(match); });
    taken->setObjectName(QStringLiteral("waitlist-taken"));
    // Both buttons on every card follow the shared busy flag, so rebuild() has to run after each
    // change of _busy for the change to show.
    offerButton->setEnabled(!_busy);
    taken->setEnabled(!_busy);
    actions->addWidget(offerButton);
    actions->addWidget(taken);
    actions->addStretch(1);
    col->addLayout(actions);
    auto* card = new ClinicalCard(inner);
    card->setObjectName(QStringLiteral("waitlist-candidate-") + match.entry.id);
    return card;
}

void WaitlistScreen::offer(const WaitlistMatch& match)
{
    // The disabled buttons already prevent most second presses; this check also covers direct
    // calls and a press delivered before the rebuild. The flag is set before the task starts, so
    // there is no gap between them.
    if (_busy)
        return;
    _busy = true;
    rebuild();
    LocalDbService* db = _env.db;
    auto launcher = _env.launcher;
    const QString message = offerMessage(_slot, _slotHasTime);
    const QString type = WaitlistStore::offerMessageType(_slotKey);
    const WaitlistEntry entry = match.entry;
    // The worker sets this flag and the UI callback reads it. It is shared apart from the result
    // because an exception after the launch loses the result, and the callback must still know
    // that WhatsApp was opened.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    UiTask::run(
        this,
        [db, launcher, message, type, entry, opened]() -> OfferResult {
            // The database binding is taken before anything is launched: if the offer could not be
            // recorded, WhatsApp is not opened at all. The same binding is then passed to the log,
            // tying the entry to the database in use when the offer began.
            const auto binding = db ? db->records().captureBinding() : std::nullopt;
            if (!binding)
                throw StateError(QStringLiteral("message_history_database_unavailable"));
            // No direct-care authorisation: the opt-out list, the daily limit and the spacing apply.
            const WhatsAppLaunchResult result = launcher().launchWithResult(message, entry.mobile);
            // Nothing is logged unless WhatsApp opened, so a refused or failed launch leaves the
            // candidate available for another offer.
            if (result.outcome != WhatsAppLaunchOutcome::opened)
                return {result.outcome};
            // Must come before the log call: if logging throws, the flag is what selects the
            // warning about history instead of the one about preparation.
            opened->store(true);
            db->records().messageLogs().logMessageOpened(entry.patientId, type, binding);
            return {result.outcome};
        },
        [this, opened](UiTask::Outcome<OfferResult> outcome) {
            _busy = false;
            if (!outcome.ok()) {
                HV_DEBUG("[Waitlist] ", QStringLiteral("offer failed: ") + HalvyraError::typeNameOf(outcome.failure));
                ClinicalSnackbar::show(this, opened->load() ? kHistoryNotRefreshed : kNotPrepared, ClinicalStatusTone::warning);
                rebuild();
                Q_EMIT settled();
                return;
            }
            if (outcome.value->outcome != WhatsAppLaunchOutcome::opened) {
                ClinicalSnackbar::show(this, WhatsAppLauncher::outcomeMessage(outcome.value->outcome), ClinicalStatusTone::warning);
                rebuild();
                Q_EMIT settled();
                return;
            }
            rebuild();
            // settled() is not sent here because reload() sends it once the new list is in; the
            // failure paths above do not reload and send it themselves.
            reload();  // the candidate drops out of this slot's list
        });
}

void WaitlistScreen::markTaken(const WaitlistMatch& match)
{
    // Uses the same flag as offer(), so a candidate cannot be marked off while an offer is still
    // being sent, or the other way round.
    if (_busy)
        return;
    _busy = true;
    rebuild();
    LocalDbService* db = _env.db;
    const WaitlistEntry entry = match.entry;
    UiTask::run(
        this,
        [db, entry] {
            if (!db || !db->database())
                throw StateError(QStringLiteral("Local database is unavailable."));
            return db->records().waitlist().fulfil(entry);
        },
        [this, entry](UiTask::Outcome<bool> outcome) {
            _busy = false;
            rebuild();
            if (!outcome.ok()) {
                // Busy is cleared and the candidate stays listed; the desk is told nothing changed.
                HV_DEBUG("[Waitlist] ", QStringLiteral("fulfil failed: ") + HalvyraError::typeNameOf(outcome.failure));
                ClinicalSnackbar::show(this, QStringLiteral("That was not saved. They are still on the waitlist."),
                                       ClinicalStatusTone::warning);
                // Reading the list again shows the stored state after the failure, and its
                // completion sends settled().
                reload();
                return;
            }
            reload();
            // A false result means the task ran without an error but fulfil() reported no success,
            // so the message is withheld and the reloaded list speaks for itself.
            if (*outcome.value)
                ClinicalSnackbar::show(this,
                                       entry.patientName + QStringLiteral(" is off the waitlist. Book them into the slot from their record."),
                                       ClinicalStatusTone::success);
        });
}
