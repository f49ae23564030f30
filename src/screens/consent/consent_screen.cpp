/*
 * Builds the consent page from state that load() fetches and rebuild() draws. load() resolves
 * part-saved forms and reads the ledger and notice on a worker; its callback stores the results
 * and redraws. setConsent() writes one entry: it sets _busy, redraws, writes on a worker, and its
 * callback clears _busy, redraws, and reloads when the ledger took the entry. _kept carries the ID
 * and time of an unfinished write to the next attempt at the same choice. Workers get copies of
 * what they need, and callbacks reach the screen through a QPointer that may have become null.
 */
#include "screens/consent/consent_screen.h"

#include "runtime/text_utils.h"
#include "runtime/ui_task.h"
#include "screens/consent/patient_consent_form_screen.h"
#include "screens/privacy/privacy_notice_screen.h"
#include "screens/shell_widgets.h"
#include "services/consent/consent_ledger.h"
#include "services/consent/consent_pending_signed_forms.h"
#include "services/consent/consent_signed_form_recovery.h"
#include "services/consent/consent_store.h"
#include "services/consent/local_patient_consent_form_persistence.h"
#include "utils/clinic_date_time.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_progress.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"

#include <QLocale>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// What one load brings back from the worker. It travels as one value, so the screen takes over
// ledger, notice and recovered forms together or, when the task fails, none of them.
struct Loaded {
    ConsentLedgerReadResult ledger;
    PrivacyNotice notice;
    QStringList completedForms;
};

// Pairs the result with the time the write was given, because the callback has to keep that same
// time if the entry must be tried again.
struct Written {
    ConsentWriteResult result;
    Instant at;
};

}  // namespace

// _notice starts as the built-in notice, so the subtitle has a version to show before the clinic's
// own notice has been read.
ConsentScreen::ConsentScreen(QString patientNumber, QString patientName, Authority authority,
                             std::shared_ptr<ConsentStore> store, std::shared_ptr<PatientConsentFormPersistence> persistence,
                             std::shared_ptr<ConsentPendingSignedForms> pending, QWidget* parent)
    : QWidget(parent), _number(std::move(patientNumber)), _name(std::move(patientName)), _authority(std::move(authority)),
      _store(std::move(store)), _persistence(std::move(persistence)), _pending(std::move(pending)), _notice(PrivacyNotice::builtIn())
{
    setObjectName(QStringLiteral("consent-screen"));
    auto* holder = new QWidget;
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    _header = new ClinicalPageHeader(QStringLiteral("Consent and privacy"));
    _header->setEyebrow(QStringLiteral("Patient"));
    page->setHeader(_header);
    page->setMaxContentWidth(760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    // rebuild() uses _header and _body, so it can run only once both exist. With _events still
    // unset it draws the progress indicator, which stays until load() delivers.
    rebuild();
    load();
}

// Before the first successful load this returns a shared empty list, so callers need no check.
// Afterwards the reference points into _events, whose content the next load replaces: don't hold
// it across a return to the event loop.
const QList<ConsentEvent>& ConsentScreen::events() const
{
    static const QList<ConsentEvent> none;
    return _events ? *_events : none;
}

// The switch has no default, so a compiler can warn when a new purpose is not handled. Until it
// gets a case, such a purpose would fall through to the teleconsultation text at the end;
// description() is built the same way and needs the same addition.
QString ConsentScreen::label(ConsentPurpose purpose)
{
    switch (purpose) {
    case ConsentPurpose::treatment:
        return QStringLiteral("Examination and treatment");
    case ConsentPurpose::recordKeeping:
        return QStringLiteral("Keeping the record");
    case ConsentPurpose::messaging:
        return QStringLiteral("Reminders and recall messages");
    case ConsentPurpose::photography:
        return QStringLiteral("Clinical photographs");
    case ConsentPurpose::procedure:
        return QStringLiteral("A named procedure");
    case ConsentPurpose::teleconsultation:
        break;
    }
    return QStringLiteral("Being consulted at a distance");
}

QString ConsentScreen::description(ConsentPurpose purpose)
{
    switch (purpose) {
    case ConsentPurpose::treatment:
        return QStringLiteral("Recorded because it happened. Agreement to further treatment is a decision made in the room, "
                              "not a setting on a screen.");
    case ConsentPurpose::recordKeeping:
        return QStringLiteral("The clinic is required to keep this for the retention period. The patient can ask for a "
                              "copy and for corrections.");
    case ConsentPurpose::messaging:
        return QStringLiteral(
            "Appointment reminders, recalls and birthday messages. Withdrawing this stops them immediately.");
    case ConsentPurpose::photography:
        return QStringLiteral("Photographs of a wound, a lesion or a procedure, kept in the record.");
    case ConsentPurpose::procedure:
        return QStringLiteral("Consent to a specific procedure, named on the entry below.");
    case ConsentPurpose::teleconsultation:
        break;
    }
    return QStringLiteral("A consultation by video, phone or text rather than in the room. Spoken consent counts, and "
                          "recording it here is what the 2020 Guidelines ask for.");
}

// Verbal is the fall-through answer here, so a method added to the enum without a case would read
// as spoken consent in the history.
QString ConsentScreen::methodPhrase(ConsentMethod method)
{
    switch (method) {
    case ConsentMethod::written:
        return QStringLiteral("on a paper form");
    case ConsentMethod::signedOnDevice:
        return QStringLiteral("signed on this device");
    case ConsentMethod::verbal:
        break;
    }
    return QStringLiteral("asked and answered");
}

// The locale is fixed so that month names stay English whatever the device's language. The instant
// is converted to local time before the date is taken, so an entry made near midnight shows the
// local day. 5 March 2025 gives "05 Mar 2025".
QString ConsentScreen::day(const Instant& at)
{
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(ClinicDateTime::fromInstant(at).toLocal().date(), QStringLiteral("dd MMM yyyy"));
}

// Derives the text from the ledger events at each call; no standing is stored in the screen. A
// purpose that is absent from the standings, or has no time there, reads "Not recorded". One
// granted on 5 March 2025 reads "Agreed 05 Mar 2025", and after a later withdrawal the same chip
// starts with "Withdrawn".
QString ConsentScreen::chipText(ConsentPurpose purpose) const
{
    // Kept in a named local because the iterator below points into this map and must not outlive
    // it.
    const QMap<ConsentPurpose, ConsentStanding> standing = ConsentLedger::currentFor(events());
    const auto it = standing.find(purpose);
    if (it == standing.end() || !it->at)
        return QStringLiteral("Not recorded");
    return (it->granted ? QStringLiteral("Agreed ") : QStringLiteral("Withdrawn ")) + day(*it->at);
}

// Called by the constructor, after a write that reached the ledger, and when a form screen returns
// true. It neither checks nor sets _busy, so the buttons stay usable while a read is running.
void ConsentScreen::load()
{
    // The worker lambda captures these copies and not the screen: the shared pointers keep the
    // services alive even if the screen is closed before the read ends.
    auto store = _store;
    auto pending = _pending;
    auto persistence = _persistence;
    auto authority = _authority;
    const QString number = _number;
    QPointer<ConsentScreen> self(this);
    UiTask::run(
        this,
        [store, pending, persistence, authority, number] {
            Loaded loaded;
            // Signed forms a crash left part-saved are resolved first.
            loaded.completedForms = ConsentSignedFormRecovery::resolve(number, authority, *store, *persistence, *pending);
            // Read only after the recovery, so that entries it has just completed are already in
            // this list and the page agrees with the snackbars shown below.
            loaded.ledger = store->readEventsFor(number);
            loaded.notice = store->notice();
            return loaded;
        },
        [self](UiTask::Outcome<Loaded> outcome) {
            if (!self)
                return;
            // Counts finished loads, failed ones included, so it can be above zero while
            // isLoaded() is still false.
            ++self->_loads;
            // A failed read keeps the page as it was (the progress indicator before the first load).
            if (outcome.ok()) {
                // These three are set before rebuild(), which draws from all of them: the subtitle
                // needs the notice version, the warning card the unreadable count, the cards and
                // the history the events.
                self->_events = outcome.value->ledger.events;
                self->_unreadable = outcome.value->ledger.unreadable;
                self->_notice = outcome.value->notice;
                self->rebuild();
                for (const QString& date : outcome.value->completedForms)
                    ClinicalSnackbar::show(self, QStringLiteral("The signed form of ") + date
                                                     + QStringLiteral(" is now in the consent record."),
                                           ClinicalStatusTone::success);
            }
            // Emitted after a failed read as well. A listener that needs data must ask isLoaded()
            // and not take the signal as proof.
            Q_EMIT self->loaded();
        });
}

// Colour and chip text come from the same standing: neutral when nothing is recorded, success when
// granted, warning when withdrawn. The wire name ends the object names, which keeps the chips,
// buttons and cards of different purposes apart.
QWidget* ConsentScreen::purposeCard(ConsentPurpose purpose)
{
    const QMap<ConsentPurpose, ConsentStanding> standing = ConsentLedger::currentFor(events());
    const auto it = standing.find(purpose);
    ClinicalStatusTone tone = ClinicalStatusTone::neutral;
    if (it != standing.end() && it->at)
        tone = it->granted ? ClinicalStatusTone::success : ClinicalStatusTone::warning;
    const QString wire = ConsentPurposes::wireName(purpose);
    auto* chip = new ClinicalStatusChip(chipText(purpose), tone);
    chip->setObjectName(QStringLiteral("consent-chip-") + wire);
    auto* title = ShellWidgets::text(label(purpose), ShellWidgets::Role::title);
    auto* text = ShellWidgets::text(description(purpose), ShellWidgets::Role::muted);
    text->setWrap(true);
    QList<QWidget*> buttons;
    // The purpose's legal basis picks the buttons. Only a purpose resting on consent offers a
    // withdrawal.
    if (ConsentPurposes::basis(purpose) == ConsentBasis::consent) {
        auto* agree = new ClinicalButton(QStringLiteral("Record agreement"), ClinicalButtonVariant::secondary,
                                         [this, purpose] { setConsent(purpose, true); });
        agree->setObjectName(QStringLiteral("consent-agree-") + wire);
        auto* withdraw = new ClinicalButton(QStringLiteral("Record withdrawal"), ClinicalButtonVariant::quiet,
                                            [this, purpose] { setConsent(purpose, false); });
        withdraw->setObjectName(QStringLiteral("consent-withdraw-") + wire);
        buttons << agree << withdraw;
    } else {
        // Stating a purpose goes through the same grant path as an agreement, so afterwards the
        // chip and the history call it agreed too. The object name also keeps the "consent-agree-"
        // prefix.
        auto* stated = new ClinicalButton(QStringLiteral("Record that this was stated"), ClinicalButtonVariant::secondary,
                                          [this, purpose] { setConsent(purpose, true); });
        stated->setObjectName(QStringLiteral("consent-agree-") + wire);
        buttons << stated;
    }
    // The enabled state is fixed when the card is built, so a change of _busy shows only after
    // another rebuild().
    for (QWidget* button : buttons)
        button->setEnabled(!_busy);
    auto* card = new ClinicalCard(
        ShellWidgets::column({ShellWidgets::row({title, chip}), text, ShellWidgets::row(buttons)}, 8));
    card->setObjectName(QStringLiteral("consent-purpose-") + wire);
    return card;
}

// Builds one card from one ledger entry, leaving out whatever the entry lacks. An entry signed on
// the device on 5 March 2025 under notice version "2", with no capturer, gives the line "05 Mar
// 2025 · signed on this device · notice 2".
QWidget* ConsentScreen::historyCard(const ConsentEvent& event)
{
    // An entry whose purpose is not one of the known values still appears, under the text stored
    // with it.
    const QString name = event.purpose ? label(*event.purpose) : event.purposeText;
    auto* title = ShellWidgets::text(name + (event.granted ? QStringLiteral(" \u2014 agreed") : QStringLiteral(" \u2014 withdrawn")),
                                     ShellWidgets::Role::title);
    title->setObjectName(QStringLiteral("consent-history-title"));
    QString line = day(event.at) + QStringLiteral(" \u00b7 ") + methodPhrase(event.method);
    if (!event.noticeVersion.isEmpty())
        line += QStringLiteral(" \u00b7 notice ") + event.noticeVersion;
    if (!event.capturedBy.isEmpty())
        line += QStringLiteral(" \u00b7 ") + event.capturedBy;
    auto* lineLabel = ShellWidgets::text(line, ShellWidgets::Role::muted);
    lineLabel->setObjectName(QStringLiteral("consent-history-line"));
    QList<QWidget*> parts{title, lineLabel};
    if (!event.detail.isEmpty()) {
        auto* detail = ShellWidgets::text(event.detail, ShellWidgets::Role::body);
        detail->setWrap(true);
        detail->setObjectName(QStringLiteral("consent-history-detail"));
        parts.append(detail);
    }
    auto* card = new ClinicalCard(ShellWidgets::column(parts, 4));
    card->setObjectName(QStringLiteral("consent-history-card"));
    return card;
}

// Throws away the whole content widget and builds a new one from the current fields; no card is
// updated in place. Pointers to earlier cards or buttons are therefore stale after this call.
void ConsentScreen::rebuild()
{
    _header->setSubtitle(_name + QStringLiteral(" \u00b7 notice version ") + _notice.version);
    if (_content) {
        _body->removeWidget(_content);
        _content->hide();
        // Deletion has to wait for the event loop: setConsent() runs from the click of a button
        // inside this content and calls rebuild(), so deleting at once would destroy the button
        // while its handler is still on the stack. It is hidden first because it remains a child
        // of the holder until then.
        _content->deleteLater();
    }
    // No load has succeeded yet. This differs from a loaded but empty ledger, which gets the full
    // page with a note in the history section.
    if (!_events) {
        _content = new ClinicalProgress(QStringLiteral("Loading"));
        _body->addWidget(_content, 0, Qt::AlignCenter);
        return;
    }
    QList<QWidget*> sections;
    // The count picks the wording: 1 gives "1 consent ledger entry could not be read", 3 gives "3
    // consent ledger entries could not be read".
    if (_unreadable > 0) {
        auto* text = ShellWidgets::text(
            QString::number(_unreadable) + QStringLiteral(" consent ledger ")
                + (_unreadable == 1 ? QStringLiteral("entry could") : QStringLiteral("entries could"))
                + QStringLiteral(" not be read. Readable entries remain below, but the current consent standing may be "
                                 "incomplete."),
            ShellWidgets::Role::body);
        text->setWrap(true);
        text->setObjectName(QStringLiteral("consent-incomplete-text"));
        auto* card = new ClinicalCard(text);
        card->setTitle(QStringLiteral("Consent history incomplete"));
        card->setTone(ClinicalCardTone::warning);
        card->setObjectName(QStringLiteral("consent-incomplete"));
        sections.append(card);
    }
    // Builds a section and appends it to the list, so the order of the calls below is the order on
    // the page.
    auto section = [&](const QString& title, const QString& description, const QList<QWidget*>& children, const QString& key) {
        auto* s = new ClinicalSection(title, ShellWidgets::column(children, 12));
        s->setDescription(description);
        s->setObjectName(key);
        sections.append(s);
    };
    section(QStringLiteral("Required, and stated"),
            QStringLiteral("The clinic does these whether or not anybody agrees, so what is recorded is that the patient was "
                           "told."),
            {purposeCard(ConsentPurpose::treatment), purposeCard(ConsentPurpose::recordKeeping)},
            QStringLiteral("consent-required"));
    section(QStringLiteral("The patient chooses"),
            QStringLiteral("Each of these can be withdrawn at any time, and takes effect the moment it is."),
            {purposeCard(ConsentPurpose::messaging), purposeCard(ConsentPurpose::photography),
             purposeCard(ConsentPurpose::procedure), purposeCard(ConsentPurpose::teleconsultation)},
            QStringLiteral("consent-chosen"));

    auto* firstVisit = new ClinicalButton(QStringLiteral("First visit \u2014 treatment, records, messages"),
                                          ClinicalButtonVariant::primary, [this] {
                                              openForm({ConsentPurpose::treatment, ConsentPurpose::recordKeeping,
                                                        ConsentPurpose::messaging});
                                          });
    firstVisit->setObjectName(QStringLiteral("consent-form-first-visit"));
    auto* photography = new ClinicalButton(QStringLiteral("Photography"), ClinicalButtonVariant::secondary,
                                           [this] { openForm({ConsentPurpose::photography}); });
    photography->setObjectName(QStringLiteral("consent-form-photography"));
    auto* procedure = new ClinicalButton(QStringLiteral("A procedure"), ClinicalButtonVariant::secondary,
                                         [this] { openProcedureForm(); });
    procedure->setObjectName(QStringLiteral("consent-form-procedure"));
    // A form must not be started while an entry is being written. openForm() and
    // openProcedureForm() check _busy again for callers that don't come through these buttons.
    for (ClinicalButton* b : {firstVisit, photography, procedure})
        b->setEnabled(!_busy);
    section(QStringLiteral("Hand the tablet over"),
            QStringLiteral("The patient reads it and signs it themselves. What is filed is a page with their signature next "
                           "to the words they were shown."),
            {ShellWidgets::row({firstVisit, photography, procedure})}, QStringLiteral("consent-tablet"));

    auto* notice = new ClinicalButton(QStringLiteral("Read or edit the notice"), ClinicalButtonVariant::secondary,
                                      [this] { openNotice(); });
    notice->setObjectName(QStringLiteral("consent-open-notice"));
    section(QStringLiteral("The privacy notice"),
            QStringLiteral("What this clinic tells patients it does with their record. Every consent above records which "
                           "version was in force when it was taken."),
            {ShellWidgets::row({notice})}, QStringLiteral("consent-notice"));

    QList<QWidget*> history;
    if (!_events->isEmpty()) {
        // Walks the list from its end, so the entry the ledger returned last stands on top.
        for (auto it = _events->crbegin(); it != _events->crend(); ++it)
            history.append(historyCard(*it));
    } else {
        // An empty list has two meanings. With unreadable entries present, saying that nothing was
        // recorded would be untrue, so the text speaks only of readable ones.
        auto* none = ShellWidgets::text(_unreadable == 0 ? QStringLiteral("Nothing has been recorded for this patient yet.")
                                                         : QStringLiteral("No readable consent entries are available."),
                                        ShellWidgets::Role::muted);
        none->setObjectName(QStringLiteral("consent-history-empty"));
        history.append(none);
    }
    section(QStringLiteral("What was recorded, and when"), QStringLiteral("Nothing here is edited or removed. A change is a new entry."),
            history, QStringLiteral("consent-history"));
    _content = ShellWidgets::column(sections, 16);
    _body->addWidget(_content);
}

// Records one spoken agreement, statement or withdrawal as a ledger entry. The call is ignored
// while another write runs, and a withdrawal the ledger's rules refuse ends in a dialog; neither
// case emits writeEnded(), which belongs to writes that were started.
void ConsentScreen::setConsent(ConsentPurpose purpose, bool granted)
{
    if (_busy)
        return;
    if (!granted) {
        // Asked before _busy is set, so a refusal leaves the page usable and writes nothing.
        // Grants skip this question.
        if (const std::optional<QString> refusal = ConsentLedger::refusalToWithdraw(purpose)) {
            auto* close = new ClinicalButton(QStringLiteral("Close"), ClinicalButtonVariant::primary);
            close->setObjectName(QStringLiteral("consent-refusal-close"));
            ClinicalDialog* dialog = showClinicalDialog(this, QStringLiteral("This one is not a choice"),
                                                        ClinicalDialogKind::information, {close}, *refusal);
            // The handler needs the dialog it closes, so it can only be attached after the dialog
            // exists; the button itself had to be passed in first.
            if (dialog)
                close->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
            return;
        }
    }
    // Set before rebuild(), so the new buttons are drawn disabled and a second press cannot start
    // another write beside this one.
    _busy = true;
    rebuild();
    // Grant and withdrawal of the same purpose have separate keys, so an unfinished agreement
    // never lends its ID to a withdrawal.
    const QString key = ConsentPurposes::wireName(purpose) + (granted ? QStringLiteral(":grant") : QStringLiteral(":withdraw"));
    std::optional<QString> id;
    Instant at = _store->now();
    // A kept entry means that an earlier attempt at this choice did not finish. Its ID and its
    // original time replace the fresh ones, so the retry presents the same entry and not a second
    // one. Say the first attempt was at 10:00 and the retry at 10:05: the store is given 10:00
    // again.
    if (const auto it = _kept.constFind(key); it != _kept.constEnd()) {
        id = it->id;
        at = it->at;
    }
    auto store = _store;
    auto authority = _authority;
    const QString number = _number;
    QPointer<ConsentScreen> self(this);
    UiTask::run(
        this,
        [store, authority, number, id, at, granted, purpose] {
            return Written{store->recordTyped(id, granted, authority, number, purpose, at), at};
        },
        [self, key, purpose, granted](UiTask::Outcome<Written> outcome) {
            if (!self)
                return;
            // Cleared ahead of the branches below, since each of them calls rebuild() and would
            // otherwise draw the buttons disabled.
            self->_busy = false;
            // The task gave no result to judge, so _kept is left as it was: an ID kept from an
            // earlier attempt will still be used by the next one.
            if (!outcome.ok()) {
                self->rebuild();
                Q_EMIT self->writeEnded();
                return;
            }
            const ConsentWriteResult& result = outcome.value->result;
            if (result.isCommitted()) {
                // The entry is complete. Dropping the key lets the next press of the same button
                // make a new entry with its own time.
                self->_kept.remove(key);
                self->rebuild();
                self->load();
                ClinicalSnackbar::show(self, label(purpose) + (granted ? QStringLiteral(" recorded as agreed.")
                                                                       : QStringLiteral(" recorded as withdrawn.")),
                                       ClinicalStatusTone::success);
            } else if (result.isDurablePartial()) {
                // The ledger has the entry but the messaging preference is still to follow.
                // Keeping the ID and time lets the retry finish this entry, and the reload below
                // already shows it in the history.
                self->_kept.insert(key, KeptEntry{result.eventId, outcome.value->at});
                self->rebuild();
                self->load();
                ClinicalSnackbar::show(self, QStringLiteral("Consent ledger saved; messaging preference update pending. Please retry."),
                                       ClinicalStatusTone::warning);
            } else {
                // Only an unavailable store keeps the ID for another attempt. After any other
                // failure the next press starts over, with no ID and the current time.
                if (result.failure == ConsentWriteFailure::unavailable)
                    self->_kept.insert(key, KeptEntry{result.eventId, outcome.value->at});
                else
                    self->_kept.remove(key);
                self->rebuild();
                // Even a failed result can report that something durable was written, and then the
                // page has to be read again to match the ledger.
                if (result.durable)
                    self->load();
                ClinicalSnackbar::show(self,
                                       result.failure == ConsentWriteFailure::conflict && !result.refusal
                                           ? QStringLiteral("The consent ledger ID is already in use. Ask an administrator to review it.")
                                           : QStringLiteral("The consent ledger was not updated. Please retry."),
                                       ClinicalStatusTone::danger);
            }
            // Comes last, after the redraw, so a listener finds isBusy() false and keptEntries()
            // up to date. The reload may still be running; loaded() tells when that one ends.
            Q_EMIT self->writeEnded();
        });
}

// Asks for the procedure's name and hands it, trimmed, to openForm() as the detail. Cancelling, or
// closing the dialog without an answer, opens no form.
void ConsentScreen::openProcedureForm()
{
    if (_busy)
        return;
    auto* field = new ClinicalTextField(QStringLiteral("Procedure"));
    field->setHintText(QStringLiteral("Incision and drainage"));
    field->setObjectName(QStringLiteral("consent-procedure-name"));
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    cancel->setObjectName(QStringLiteral("consent-procedure-cancel"));
    auto* next = new ClinicalButton(QStringLiteral("Continue"), ClinicalButtonVariant::primary);
    next->setObjectName(QStringLiteral("consent-procedure-continue"));
    // The field belongs to the dialog and the answer may arrive when either the field or this
    // screen is gone, so both are held through pointers that turn null.
    QPointer<ClinicalTextField> typed(field);
    QPointer<ConsentScreen> self(this);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Which procedure?"), ClinicalDialogKind::form, {cancel, next},
        QStringLiteral("Printed on the form the patient signs. A consent to \"the procedure explained to me\" names nothing "
                       "and proves nothing."),
        field, [self, typed](std::optional<QVariant> answer) {
            const QString detail = TextUtils::trim(typed ? typed->text() : QString());
            if (!self || !answer || !answer->toBool())
                return;
            // Queued so that the form is pushed from the event loop, after the dialog's result
            // callback has returned, and not in the middle of the navigator's pop. The screen is
            // checked again because it may close in between.
            QMetaObject::invokeMethod(self, [self, detail] {
                if (self)
                    self->openForm({ConsentPurpose::procedure}, detail);
            }, Qt::QueuedConnection);
        });
    if (dialog) {
        // The value given to the pop is what the callback above receives: false from Cancel ends
        // there, true from Continue goes on to the form.
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        next->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
        field->setFocus();
    }
}

// Pushes the form for the patient to sign. The navigator is looked up before the form is created,
// so a screen outside a navigator leaves no ownerless widget behind.
void ConsentScreen::openForm(const QList<ConsentPurpose>& purposes, const QString& detail)
{
    ClinicalNavigator* nav = ClinicalNavigator::of(this);
    if (!nav || _busy)
        return;
    auto* form = new PatientConsentFormScreen(_number, _name, purposes, detail, _authority, _persistence, _store);
    QPointer<ConsentScreen> self(this);
    nav->push(form, [self](std::optional<QVariant> result) {
        // Only a true result leads to a reload; a form that was dismissed leaves the page as it
        // stands.
        if (self && result && result->toBool())
            self->load();
    });
}

// Stays available during a write, unlike the form buttons. Without a navigator above the screen,
// nothing opens.
void ConsentScreen::openNotice()
{
    if (ClinicalNavigator* nav = ClinicalNavigator::of(this))
        nav->push(new PrivacyNoticeScreen);
}
