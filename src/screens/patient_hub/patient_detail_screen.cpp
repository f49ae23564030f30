/*
 * Shows one patient's record and ties it to the clinic binding that was current when it was
 * opened. Redraw requests collect as bits in _stale, and a zero-length timer turns them into one
 * rebuild(), which refreshes the changed parts or replaces the page. Actions go to flow objects
 * sharing one set of hooks, or to launched screens whose launcher entry decides what is reloaded
 * afterwards. Bus and image events start the same loads. A lost binding is final for this screen:
 * it drops the loaded data and shows the unavailable view.
 */
#include "screens/patient_hub/patient_detail_screen.h"

#include "runtime/clock.h"
#include "runtime/ui_task.h"
#include "screens/dental/dental_contribution_scope.h"
#include "screens/patient_hub/patient_appointments_pane.h"
#include "screens/patient_hub/patient_bills_pane.h"
#include "screens/patient_hub/patient_calendar_file_action.h"
#include "screens/patient_hub/patient_collection_pane.h"
#include "screens/patient_hub/patient_course_booking_flow.h"
#include "screens/patient_hub/patient_document_actions.h"
#include "screens/patient_hub/patient_document_collection.h"
#include "screens/patient_hub/patient_document_intake_flow.h"
#include "screens/patient_hub/patient_document_viewer.h"
#include "screens/patient_hub/patient_follow_up_flow.h"
#include "screens/patient_hub/patient_hub_header.h"
#include "screens/patient_hub/patient_hub_rules.h"
#include "screens/patient_hub/patient_hub_widgets.h"
#include "screens/shell_widgets.h"
#include "screens/patient_hub/patient_identity_pane.h"
#include "screens/patient_hub/patient_messaging_preference_flow.h"
#include "screens/patient_hub/patient_rating_flow.h"
#include "screens/patient_hub/patient_retention_section.h"
#include "screens/patient_hub/patient_visit_start_flow.h"
#include "screens/patient_hub/patient_waitlist_flow.h"
#include "screens/problem_list/patient_condition_summary.h"
#include "services/app_event_bus.h"
#include "services/media/background_image_processor.h"
#include "utils/clinic_date_time.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_allergy_banner.h"
#include "widgets/clinical/clinical_fitted_scroll_area.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_split_view.h"
#include "widgets/clinical/clinical_state_view.h"

#include <QApplication>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <utility>

namespace {

QStringList nameKeys() { return {QStringLiteral("patient_name"), QStringLiteral("name")}; }
// Used where either key may supply the number. editMessagingConsent() bypasses this list on
// purpose and reads mobile_number alone.
QStringList mobileKeys() { return {QStringLiteral("mobile_number"), QStringLiteral("phone")}; }

// A null or absent id becomes an empty string, so it is never compared as the text of a null
// value.
QString eventNumber(const JsonObject& payload)
{
    const JsonValue& id = payload.value(QStringLiteral("patient_id"));
    return id.isNull() ? QString() : ValueText::of(id);
}

// A pane in a transparent scroll area that scrolls up and down only.
QScrollArea* scrolled(QWidget* content, const QString& key)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(key);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // No Tab stop of its own: Tab moves through the pane's controls, which scroll into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Hands ownership of the content to the scroll area and also turns its background filling on,
    // which is why the filling is switched off after this call and not before.
    scroll->setWidget(content);
    // The scroll area fills its content with the toolkit's window colour (a light grey in the
    // dark palette too); the pane stays transparent so the page's ground shows through.
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

}  // namespace

// Shown when no specific reason was given; showUnavailable() can replace it through
// _unavailableMessage.
const QString PatientDetailScreen::kUnavailableBody =
    QStringLiteral("The clinic session changed. Close this record and reopen it from the patient directory.");

// The order of the steps matters. The opening binding is recorded before anything asks
// canUsePatient(), since that check compares against it. The loader and flows come next, then
// intake and retention, then the first page, and loading begins last and only for a usable record.
PatientDetailScreen::PatientDetailScreen(PatientScreensEnvironment env, QString patientNumber,
                                         std::shared_ptr<const DentalCoreModuleContribution> dentalCore, QWidget* parent)
    : QWidget(parent), _env(std::move(env)), _patientNumber(std::move(patientNumber)),
      _openedDentalCore(std::move(dentalCore))
{
    setObjectName(QStringLiteral("patient-detail-screen"));
    watchDentalContributions();
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    // With a zero interval and single shot, the timer fires once when control returns to the event
    // loop. Several requests made in the same stretch of code therefore cost one rebuild.
    _rebuild.setSingleShot(true);
    _rebuild.setInterval(0);
    connect(&_rebuild, &QTimer::timeout, this, &PatientDetailScreen::rebuild);
    // The binding this record is tied to, once.
    _openingBinding = _env.binding ? _env.binding() : PatientScreensEnvironment::Binding{};
    // Kept apart from _patientNumber so that a later change of number can be noticed.
    _openingPatientId = _patientNumber;

    QPointer<PatientDetailScreen> self(this);
    PatientHubLoader::Hooks loading;
    loading.canUsePatient = [self] { return self && self->canUsePatient(); };
    loading.patientNumber = [self] { return self ? self->_patientNumber : QString(); };
    loading.changed = [self](unsigned parts) {
        if (self)
            self->scheduleRebuild(parts);
    };
    // Retention has its own section object, so it is asked to load at the moment the loader starts
    // on the related records.
    loading.relatedStarting = [self] {
        if (self)
            PatientRetentionSection::of(self, self->_patientNumber)->load();
    };
    _loader = new PatientHubLoader(_env, _patientNumber, std::move(loading), this);
    // One set of hooks is copied into the flows, so they all apply the same usability check and
    // report through the same snackbar. The flows are children of this screen.
    const PatientHubHooks shared = hooks();
    _documentActions = new PatientDocumentActions(shared, [self] { return self ? self->documents() : QList<JsonObject>(); }, this);
    _calendarFile = new PatientCalendarFileAction(shared, this);
    _followUp = new PatientFollowUpFlow(shared, this);
    _course = new PatientCourseBookingFlow(shared, this);
    _waitlist = new PatientWaitlistFlow(shared, this);
    _rating = new PatientRatingFlow(shared, this);
    _messaging = new PatientMessagingPreferenceFlow(shared, this);
    _visitStart = new PatientVisitStartFlow(shared, this);

    // Registered even when the record is unusable from the start, unlike the patient events in
    // subscribe(). A change of the database binding ends this record straight away without waiting
    // for the next action.
    if (_env.hub.bus)
        _subscriptions.push_back(_env.hub.bus->on(
            QStringLiteral("local_db_binding_changed"),
            [self](const JsonObject&) {
                if (self)
                    self->invalidatePatientBinding();
            },
            this));
    // Later calls to the intake and retention lookups pass no hooks, so these two fuller calls
    // have to come before a page is built.
    installDocumentIntake();
    installRetention();
    // Called directly, so the screen has a page before the event loop runs and before a load can
    // answer.
    rebuild();
    if (canUsePatient()) {
        loadPatient();
        subscribe();
    }
}

PatientDetailScreen::~PatientDetailScreen()
{
    // Cancelled here because the guarded pointers in the handlers become null only when the base
    // class destructor runs, which is after this class's members are gone.
    for (AppEventSubscription& subscription : _subscriptions)
        subscription.cancel();
    _subscriptions.clear();
}

void PatientDetailScreen::watchDentalContributions()
{
    // A change in either scope reads both again before the signal goes out, so listeners never see
    // one new and one old value. These inner calls pass no callback; the two calls after the
    // lambda are the ones that register it.
    const auto changed = [this] {
        _dentalCore = DentalCoreContributionScope::watch(this, _openedDentalCore);
        _patientExperience = PatientExperienceRuntimeScope::watch(this);
        Q_EMIT dentalContributionsChanged();
    };
    _dentalCore = DentalCoreContributionScope::watch(this, _openedDentalCore, changed);
    _patientExperience = PatientExperienceRuntimeScope::watch(this, {}, changed);
}

// The callbacks guard themselves against a destroyed screen, but host and env are plain pointers
// into it. A holder must not follow those two once the screen is gone.
PatientHubHooks PatientDetailScreen::hooks()
{
    QPointer<PatientDetailScreen> self(this);
    PatientHubHooks h;
    h.host = this;
    h.env = &_env;
    h.canUsePatient = [self] { return self && self->canUsePatient(); };
    h.patientNumber = [self] { return self ? self->_patientNumber : QString(); };
    h.showSnack = [self](const QString& message, bool error) {
        if (self)
            self->showSnack(message, error);
    };
    h.captureWriteBinding = [self](std::function<void(std::optional<LocalWriteBinding>)> done) {
        // The caller is still answered when the screen no longer exists; otherwise a flow waiting
        // for its binding would hang without a reply.
        if (!self)
            return done(std::nullopt);
        self->captureWriteBinding(std::move(done));
    };
    h.invalidate = [self] {
        if (self)
            self->invalidatePatientBinding();
    };
    h.launch = [self](PatientHubScreen screen) {
        if (self)
            self->launch(screen);
    };
    h.reloadPatient = [self] {
        if (self)
            self->loadPatient();
    };
    h.reloadDocuments = [self] {
        if (self)
            self->loadLocalDocs();
    };
    h.reloadAppointments = [self] {
        if (self)
            self->loadAppointments();
    };
    return h;
}

// Checks without side effects, so rebuild() can ask while it decides what to show. It fails when
// the binding was lost earlier, the number changed, a rebinding is in progress, no binding
// function exists or the handle is zero. Example: a record opened under handle 3 fails once the
// current handle is 4, since the two bindings no longer compare equal.
bool PatientDetailScreen::openingBindingCurrent() const
{
    if (_bindingLost || _patientNumber != _openingPatientId)
        return false;
    if (_env.rebinding && _env.rebinding())
        return false;
    if (!_env.binding)
        return false;
    const PatientScreensEnvironment::Binding now = _env.binding();
    return now.handle != 0 && now == _openingBinding;
}

// Unlike openingBindingCurrent(), a failed check here has a lasting effect: it invalidates the
// record. Calling it during a short rebinding therefore ends the record, even if the old binding
// comes back afterwards.
bool PatientDetailScreen::canUsePatient()
{
    if (openingBindingCurrent())
        return true;
    invalidatePatientBinding();
    return false;
}

void PatientDetailScreen::setPatientNumber(const QString& number)
{
    // A number other than the opening one makes the check that follows fail, so this does not
    // switch the screen to another patient; it closes the record to use.
    _patientNumber = number;
    (void)canUsePatient();
}

// Runs its clean-up once and is never undone. The flag is set before the loader and retention are
// cleared, so a callback that asks canUsePatient() during the clean-up gets false and comes
// straight back from here instead of recursing.
void PatientDetailScreen::invalidatePatientBinding()
{
    if (_bindingLost)
        return;
    _bindingLost = true;
    _loader->forget();
    // Looks for an existing direct child and makes no call that could set one up. Before
    // installRetention() has run there may be nothing to clear.
    if (auto* retention = findChild<PatientRetentionSection*>(QString(), Qt::FindDirectChildrenOnly))
        retention->clear();
    scheduleRebuild();
}

void PatientDetailScreen::showSnack(const QString& message, bool error)
{
    // After invalidation no message appears, so anything staff must read has to be shown before
    // the binding is dropped.
    if (!canUsePatient())
        return;
    ClinicalSnackbar::show(this, message, error ? ClinicalStatusTone::danger : ClinicalStatusTone::success);
}

QDate PatientDetailScreen::today() const
{
    // Prefers the environment's clock and converts to local time before taking the date, so the
    // day follows the local calendar and not UTC.
    return _env.clock ? ClinicDateTime::now(*_env.clock).toLocal().date() : QDate::currentDate();
}

QString PatientDetailScreen::patientName() const
{
    return PatientHubRules::patientValue(patientRow().value_or(JsonObject()), nameKeys());
}

QString PatientDetailScreen::patientMobile() const
{
    // Passes an empty fallback, so the flows receive an empty string and not placeholder words
    // when no number is stored.
    return PatientHubRules::patientValue(patientRow().value_or(JsonObject()), mobileKeys(), QString());
}

bool PatientDetailScreen::ratingOpen() const { return _rating->isOpen(); }

void PatientDetailScreen::closePatient()
{
    // Does nothing when there is no navigator above this screen or when its route cannot be
    // popped.
    if (auto* nav = ClinicalNavigator::of(this))
        if (nav->canPop(ClinicalNavigator::routeOf(this)))
            nav->popRouteOf(this, std::nullopt);
}

// --- events ------------------------------------------------------------------------------

bool PatientDetailScreen::namesThisPatient(const JsonObject& payload) const
{
    // An event without a patient id counts as naming this patient, so it leads to a reload.
    // Otherwise an exact match is tried first, then one that ignores case and outer spaces: an
    // event for " p-12 " matches the spelling "P-12" because both become "P-12".
    if (!payload.contains(QStringLiteral("patient_id")))
        return true;
    const QString named = eventNumber(payload);
    if (spellings().contains(named))
        return true;
    const QString upper = named.trimmed().toUpper();
    for (const QString& spelling : spellings())
        if (spelling.trimmed().toUpper() == upper)
            return true;
    return false;
}

// Called once, from the constructor, and only for a usable record.
void PatientDetailScreen::subscribe()
{
    QPointer<PatientDetailScreen> self(this);
    // Adds the prescriptions already being processed when the screen opens. Their starting events
    // have passed, so without this the pane would not show them as under way.
    if (_env.hub.pendingPrescriptionTasks) {
        auto pending = _env.hub.pendingPrescriptionTasks;
        _loader->pendingPrescriptions().unite(pending(_patientNumber));
    }
    if (_env.hub.subscribeImageProcessing)
        _env.hub.subscribeImageProcessing(this, [self](const ProcessingEvent& event) {
            if (self)
                self->onImageEvent(event);
        });
    if (!_env.hub.bus)
        return;
    // Each of these may touch several parts of the record, so the whole patient is loaded again
    // instead of guessing which part changed.
    _subscriptions.push_back(_env.hub.bus->onAny(
        {QStringLiteral("patient_updated"), QStringLiteral("document_added"), QStringLiteral("document_deleted"),
         QStringLiteral("appointment_added"), QStringLiteral("appointment_updated"), QStringLiteral("file_downloaded")},
        [self](const AppEvent& event) {
            if (self && self->namesThisPatient(event.payload))
                self->loadPatient();
        },
        this));
    // A bill's events name the bill alone: the patient's bills are read again, nothing more.
    _subscriptions.push_back(_env.hub.bus->onAny(
        {QStringLiteral("bill_added"), QStringLiteral("bill_updated")},
        [self](const AppEvent&) {
            if (self && self->canUsePatient() && !self->isLoading())
                self->loadBills();
        },
        this));
}

void PatientDetailScreen::onImageEvent(const ProcessingEvent& event)
{
    // Image events are matched by exact spelling, without the case folding that bus events get in
    // namesThisPatient().
    if (!spellings().contains(event.patientId) && event.patientId != _patientNumber)
        return;
    if (event.kind == QLatin1String("prescription")) {
        if (!canUsePatient())
            return;
        // A reference to the loader's own set, so the changes below are what refreshParts() later
        // sees. The pane counts as processing while the set is not empty: with tasks t1 and t2
        // pending, finishing t1 still leaves it processing.
        QSet<QString>& pending = _loader->pendingPrescriptions();
        if (event.status == QLatin1String("processing")) {
            pending.insert(event.taskId);
        } else if (event.status == QLatin1String("completed")) {
            pending.remove(event.taskId);
            loadLocalDocs();
            showSnack(QStringLiteral("Prescription saved \u2713"));
        } else if (event.status == QLatin1String("failed")) {
            // A failed task leaves the set too, or the pane would stay in its processing state.
            // Documents are not read again here, unlike after a completed task.
            pending.remove(event.taskId);
            showSnack(QStringLiteral("Prescription processing failed: ") + event.message.value_or(QString()), true);
        }
        // Refreshes the prescriptions pane alone, since the other collections do not depend on the
        // pending tasks.
        scheduleRebuild(Part::partPrescriptions);
    } else if (event.kind == QLatin1String("profile_photo") && event.status == QLatin1String("completed")) {
        loadAvatar();
    } else if (event.kind == QLatin1String("document") && event.status == QLatin1String("completed")) {
        loadLocalDocs();
    }
}

// --- launchers -----------------------------------------------------------------------------

void PatientDetailScreen::launch(PatientHubScreen screen)
{
    if (!canUsePatient())
        return;
    const PatientHubLauncher& launcher = PatientHubLaunchers::entry(screen);
    // Some screens cannot open without the loaded row; for the others the launch carries an empty
    // object in its place.
    if (launcher.needsRow && !patientRow())
        return;
    auto* nav = ClinicalNavigator::of(this);
    if (!nav)
        return;
    PatientHubLaunch launch;
    launch.patientNumber = _patientNumber;
    launch.patientRow = patientRow().value_or(JsonObject());
    launch.patientName = PatientHubLaunchers::nameFor(launcher, launch.patientRow);
    launch.admin = isAdmin();
    launch.env = &_env;
    QPointer<PatientDetailScreen> self(this);
    launch.canUsePatient = [self] { return self && self->canUsePatient(); };
    // An entry with no open function of its own gets the common placeholder page, so the button
    // still leads somewhere.
    QWidget* page = launcher.open ? launcher.open(launch) : PatientHubLaunchers::laterPage(launcher);
    if (!page)
        return;
    page->setProperty("launcher", launcher.key);
    // The callback runs when the pushed page closes, possibly much later, so it keeps the enum
    // value and looks the entry up again instead of holding a reference.
    const PatientHubScreen which = launcher.screen;
    nav->push(page, [self, which](std::optional<QVariant> result) {
        if (self)
            self->reloadAfterLaunch(PatientHubLaunchers::entry(which), result);
    });
}

void PatientDetailScreen::reloadAfterLaunch(const PatientHubLauncher& launcher, const std::optional<QVariant>& result)
{
    if (!canUsePatient())
        return;
    // Closing the page without a result counts as not saved, the same as an explicit false.
    const bool saved = result && result->toBool();
    switch (launcher.reload) {
    case PatientHubReload::nothing:
        return;
    case PatientHubReload::conditions:
        PatientConditionSummary::of(this, _patientNumber, nullptr, _env.hub.conditions)->reload();
        return;
    case PatientHubReload::patient:
        loadPatient();
        return;
    case PatientHubReload::patientThenPhotoOnTrue:
        if (saved)
            loadPatient();  // the photo is reloaded with the related records that follow
        return;
    case PatientHubReload::patientOneSecondLaterOnTrue:
        if (!saved)
            return;
        showSnack(QStringLiteral("Prescription saved."));
        QPointer<PatientDetailScreen> self(this);
        // The reload follows a second after the message. The binding is checked again when the
        // timer fires because it may have changed in between.
        QTimer::singleShot(1000, this, [self] {
            if (self && self->canUsePatient())
                self->loadPatient();
        });
        return;
    }
}

// --- actions -------------------------------------------------------------------------------

QList<PatientViewerDocument> PatientDetailScreen::viewerDocumentsFor(const QList<JsonObject>& rows, QList<int>* pageOfRow)
{
    return PatientDocumentCollection::viewerDocumentsFor(rows, pageOfRow);
}

void PatientDetailScreen::handleDocAction(const QString& action, const JsonObject& row) { _documentActions->handle(action, row); }

void PatientDetailScreen::openDocument(const JsonObject& row) { _documentActions->open(row); }

void PatientDetailScreen::openImageViewer(const QList<PatientViewerDocument>& documents, int index)
{
    _documentActions->openPages(documents, index);
}

void PatientDetailScreen::saveAppointmentIcs(const JsonObject& row) { _calendarFile->save(row); }

void PatientDetailScreen::pickCustomAppointmentDate(std::function<void(std::optional<QDate>)> done)
{
    _followUp->pickCustomDate(std::move(done));
}

void PatientDetailScreen::createPatientAppointment()
{
    if (canUsePatient())
        _followUp->start(patientName(), patientMobile());
}

void PatientDetailScreen::startVisitNote()
{
    // Also requires the loaded row, while the neighbouring actions start with whatever name and
    // number are available.
    if (!canUsePatient() || !patientRow())
        return;
    _visitStart->start(patientName(), patientMobile());
}

void PatientDetailScreen::bookCourse()
{
    if (canUsePatient())
        _course->start(patientName(), patientMobile(), today());
}

void PatientDetailScreen::joinWaitlist()
{
    if (canUsePatient())
        _waitlist->start(patientName(), patientMobile());
}

void PatientDetailScreen::ratePatient()
{
    if (canUsePatient())
        _rating->start(patientName(), patientMobile());
}

void PatientDetailScreen::editMessagingConsent()
{
    if (!canUsePatient())
        return;
    // Only the stored mobile number: what every recall and reminder reads.
    const auto& row = patientRow();
    // A record that has a number only under phone gives an empty string here, although
    // patientMobile() may return that number. Using the wider lookup would set a preference for a
    // number the reminders do not read.
    _messaging->start(row ? PatientHubRules::text(row->value(QStringLiteral("mobile_number"))) : QString());
}

// Usability is checked before the task starts and again when it answers, since the binding can
// change while the capture runs. Whichever way it ends, done receives either a binding or an empty
// optional, and callers treat the empty one as a stop.
void PatientDetailScreen::captureWriteBinding(std::function<void(std::optional<LocalWriteBinding>)> done)
{
    if (!canUsePatient()) {
        done(std::nullopt);
        return;
    }
    auto capture = _env.hub.captureWriteBinding;
    QPointer<PatientDetailScreen> self(this);
    UiTask::run(
        this, [capture]() -> std::optional<LocalWriteBinding> { return capture ? capture() : std::nullopt; },
        [self, done](UiTask::Outcome<std::optional<LocalWriteBinding>> outcome) {
            if (!self || !self->canUsePatient()) {
                done(std::nullopt);
                return;
            }
            // A capture that failed, gave nothing or had no function behind it is treated as a
            // lost binding. The record is invalidated, so a write is never attempted without a
            // binding in hand.
            if (!outcome.ok() || !*outcome.value) {
                self->invalidatePatientBinding();
                done(std::nullopt);
                return;
            }
            done(*outcome.value);
        });
}

// --- layout --------------------------------------------------------------------------------

void PatientDetailScreen::scheduleRebuild(unsigned parts)
{
    // Bits add up until the next rebuild. If bills and then the avatar are reported before the
    // timer fires, one rebuild handles both; an active timer is not restarted.
    _stale |= parts;
    if (!_rebuild.isActive())
        _rebuild.start();
}

void PatientDetailScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Only crossing the 600 pixel mark matters. Going from 590 to 610 changes the layout and
    // schedules a rebuild, while going from 700 to 900 leaves the page alone.
    const bool wide = event->size().width() >= 600;
    if (wide != _wide) {
        _wide = wide;
        scheduleRebuild();
    }
}

void PatientDetailScreen::rebuild()
{
    // A direct call may come while the timer is waiting; stopping it avoids a second build for the
    // same request.
    _rebuild.stop();
    // Takes the bits and clears them before any building starts, so a part reported during the
    // build is kept for the next round and not wiped at the end.
    const unsigned stale = std::exchange(_stale, 0u);
    // The record page stays while it is still the view to show: only the parts that a load
    // step changed are built again (the page of a long record takes a long time to build).
    if (!(stale & Part::partPage) && _page && _shownView == QLatin1String("record") && openingBindingCurrent()
        && !isLoading() && patientRow()) {
        refreshParts(stale);
        Q_EMIT rebuilt();
        return;
    }
    // Counts full page builds; partial refreshes return above and leave it unchanged.
    ++_pageBuilds;
    // The old page lives on until showPage() replaces it, so its pointers are dropped first.
    // buildRecord() sets both again; the other views leave them null, and refreshParts() then
    // skips them.
    _collections = nullptr;
    _avatarHolder = nullptr;
    QWidget* next = nullptr;
    // The order is a priority. A lost binding hides everything else, loading comes before any
    // verdict on the row, and a missing row is reported only after loading has ended.
    if (!openingBindingCurrent()) {
        next = buildUnavailable();
        _shownView = QStringLiteral("unavailable");
    } else if (isLoading()) {
        next = buildLoading();
        _shownView = QStringLiteral("loading");
    } else if (!patientRow()) {
        next = buildMissing();
        // Kept as two names because a failed read does not prove that the record is absent.
        _shownView = _loader->readFailure() ? QStringLiteral("read-failure") : QStringLiteral("not-found");
    } else {
        next = buildRecord();
        _shownView = QStringLiteral("record");
    }
    showPage(next);
    Q_EMIT rebuilt();
}

void PatientDetailScreen::showPage(QWidget* next)
{
    // The focus stays with the page: a rebuilt page takes it when the old one had it.
    const bool hadFocus = _page && _page->isAncestorOf(QApplication::focusWidget());
    // The old page leaves the layout and the screen at once, but is deleted from the event loop,
    // so a handler of one of its widgets that is still running can finish.
    if (_page) {
        _layout->removeWidget(_page);
        _page->hide();
        _page->deleteLater();
    }
    _page = next;
    _layout->addWidget(_page);
    if (hadFocus)
        _page->setFocus(Qt::OtherFocusReason);
}

void PatientDetailScreen::refreshParts(unsigned parts)
{
    // The same failure flag goes to the collections below, so an empty list can be told apart from
    // one that could not be read.
    const bool failed = relatedRecordsFailed();
    if (_collections) {
        const bool processing = !pendingPrescriptionTasks().isEmpty();
        if (parts & Part::partDocuments) {
            _collections->documents()->setDocuments(documents(), failed, processing);
            _collections->certificates()->setDocuments(documents(), failed, processing);
        }
        // Answers to either bit: new rows change the list, and a change in pending tasks changes
        // its processing state even when the rows are the same.
        if (parts & (Part::partDocuments | Part::partPrescriptions))
            _collections->prescriptions()->setDocuments(documents(), failed, processing);
        if (parts & Part::partAppointments)
            _collections->appointments()->setAppointments(appointments(), failed, today());
        if (parts & Part::partBills)
            _collections->bills()->setBills(bills(), failed);
    }
    // Swaps the picture inside its holder, so a photo that arrives late does not need a new header
    // or page.
    if ((parts & Part::partAvatar) && _avatarHolder)
        PatientHubWidgets::refill(_avatarHolder,
                                  PatientHubHeader::avatar(_patientNumber, patientName(), patientRow().value_or(JsonObject()),
                                                           avatarBytes()));
}

QWidget* PatientDetailScreen::buildUnavailable()
{
    // Once shown, the unavailable view stays: the hub is invalidated for good, so a run still
    // under way (document intake) finds it unusable too rather than seeing the record return.
    if (!_bindingLost) {
        invalidatePatientBinding();
        // The invalidation above has just scheduled a rebuild. This page is already the result of
        // it, so the timer and the bits are cleared to avoid building the same view twice.
        _rebuild.stop();
        _stale = 0;
    }
    QPointer<PatientDetailScreen> self(this);
    auto* view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("Patient record unavailable"));
    view->setMessage(_unavailableMessage.value_or(kUnavailableBody));
    view->setSecondaryAction(PatientHubWidgets::button(QStringLiteral("Back to directory"), ClinicalButtonVariant::secondary,
                                                       ClinicalIcon::arrowBack, QStringLiteral("back-to-directory"), [self] {
                                                           if (self)
                                                               self->closePatient();
                                                       }));
    auto* page = new ClinicalScaffold(view);
    page->setMaxContentWidth(1180);
    return page;
}

QWidget* PatientDetailScreen::buildLoading()
{
    auto* page = new ClinicalScaffold(new ClinicalStateView(ClinicalStateKind::loading, QStringLiteral("Loading patient record")));
    page->setMaxContentWidth(1180);
    return page;
}

QWidget* PatientDetailScreen::buildMissing()
{
    // Set when reading failed, empty when the read worked but found no row. It selects the wording
    // and the button: try again after a failure, return to the directory otherwise.
    const std::optional<QString>& readFailure = _loader->readFailure();
    QPointer<PatientDetailScreen> self(this);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // The allergy state is shown on this page too, so an unreadable record does not pass for one
    // without allergies.
    layout->addWidget(allergyBanner());
    ClinicalStateView* view = nullptr;
    if (!readFailure) {
        view = new ClinicalStateView(ClinicalStateKind::recoverableError, QStringLiteral("This patient record is unavailable"));
        view->setMessage(QStringLiteral("Return to the directory and choose another patient."));
        view->setSecondaryAction(PatientHubWidgets::button(QStringLiteral("Back to directory"), ClinicalButtonVariant::secondary,
                                                           ClinicalIcon::arrowBack, QStringLiteral("back-to-directory"), [self] {
                                                               if (self)
                                                                   self->closePatient();
                                                           }));
    } else {
        view = new ClinicalStateView(ClinicalStateKind::recoverableError,
                                     QStringLiteral("This record could not be read (") + *readFailure + u')');
        view->setMessage(QStringLiteral("The record may still exist. Try again before assuming it is gone."));
        view->setPrimaryAction(PatientHubWidgets::button(QStringLiteral("Try again"), ClinicalButtonVariant::primary,
                                                         ClinicalIcon::refresh, QStringLiteral("try-again"), [self] {
                                                             if (self)
                                                                 self->tryAgain();
                                                         }));
    }
    view->setBoundedHeight(false);
    layout->addWidget(view);
    layout->addStretch(1);
    auto* page = new ClinicalScaffold(column);
    auto* header = new ClinicalPageHeader(readFailure ? QStringLiteral("Patient record could not be read")
                                                      : QStringLiteral("Patient not found"));
    header->setEyebrow(QStringLiteral("Patient record"));
    page->setHeader(header);
    page->setMaxContentWidth(1180);
    return page;
}

QWidget* PatientDetailScreen::allergyBanner()
{
    const ClinicalAllergyAvailability availability = _loader->allergyAvailability();
    // The loader's record is passed on only when its state is ready. In any other state the banner
    // gets a blank record together with that state, so half-loaded details are not presented as
    // fact.
    auto* banner = new ClinicalAllergyBanner(
        availability == ClinicalAllergyAvailability::ready ? _loader->allergy() : ClinicalAllergyRecord(), availability);
    banner->setObjectName(QStringLiteral("clinical-allergy-banner"));
    return banner;
}

QWidget* PatientDetailScreen::allergyArea()
{
    // The banner takes the height its wrapped text needs at the pane's width, up to half the
    // page, and scrolls only beyond that: an allergy warning is never cut short.
    QWidget* banner = allergyBanner();
    auto* area = new ClinicalFittedScrollArea;
    area->setObjectName(QStringLiteral("allergy-scroll"));
    area->setFrameShape(QFrame::NoFrame);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidget(banner);
    banner->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    // Half the height at build time, but never under 120: a height of 700 gives 350, and a height
    // of 200 gives 120 instead of 100.
    area->setMaximumHeight(qMax(120, height() / 2));
    return area;
}

QWidget* PatientDetailScreen::buildRecord()
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Before the screen is first shown its width says nothing about the final layout, so a hidden
    // screen gets the wide form. If the real width proves narrow, resizeEvent() corrects it.
    if (width() >= 600 || !isVisible()) {
        auto* side = new QWidget;
        auto* sideColumn = new QVBoxLayout(side);
        sideColumn->setContentsMargins(0, 0, 0, 0);
        sideColumn->setSpacing(16);
        // Placed above the scrolling identity pane and not inside it, so the allergy warning stays
        // in view while staff scroll.
        sideColumn->addWidget(allergyArea());
        sideColumn->addWidget(scrolled(buildIdentityPane(), QStringLiteral("identity-scroll")), 1);
        QWidget* main = scrolled(buildCollectionPane(), QStringLiteral("collection-scroll"));
        auto* split = new ClinicalSplitView(side, main, QStringLiteral("Patient identity and quick actions"),
                                            QStringLiteral("Patient clinical collections"));
        split->setObjectName(QStringLiteral("patient-workspace"));
        layout->addWidget(split, 1);
    } else {
        // In the narrow form, too, the warning stays outside the scroll area that holds both
        // panes.
        layout->addWidget(allergyArea());
        auto* column = new QWidget;
        auto* inner = new QVBoxLayout(column);
        inner->setContentsMargins(0, 16, 0, 24);
        inner->setSpacing(24);
        inner->addWidget(buildIdentityPane());
        inner->addWidget(buildCollectionPane());
        layout->addWidget(scrolled(column, QStringLiteral("workspace-scroll")), 1);
    }
    auto* page = new ClinicalScaffold(body);
    // The panes scroll on their own, so the page around them must not add a second scroll.
    page->setScrollable(false);
    page->setMaxContentWidth(1180);
    QPointer<PatientDetailScreen> self(this);
    // Dereferenced without a check because rebuild() comes here only when the row is present. The
    // same holds for the two pane builders.
    const JsonObject& row = *patientRow();
    // A holder with just the avatar in it, remembered so that refreshParts() can replace the
    // picture later.
    QWidget* avatarHolder = ShellWidgets::column(
        {PatientHubHeader::avatar(_patientNumber, patientName(), row, avatarBytes())}, 0);
    _avatarHolder = avatarHolder;
    page->setHeader(PatientHubHeader::build(this, page, row, _patientNumber, avatarHolder,
                                            {[self] {
                                                 if (self)
                                                     self->editPatient();
                                             },
                                             [self] {
                                                 if (self)
                                                     self->openTimeline();
                                             }}));
    return page;
}

QWidget* PatientDetailScreen::buildIdentityPane()
{
    const JsonObject& row = *patientRow();
    QPointer<PatientDetailScreen> self(this);
    // Turns a member function into a button callback that does nothing once the screen is
    // destroyed.
    auto act = [self](void (PatientDetailScreen::*method)()) {
        return [self, method] {
            if (self)
                (self.data()->*method)();
        };
    };
    auto opener = [self](PatientHubScreen screen) {
        return [self, screen] {
            if (self)
                self->launch(screen);
        };
    };
    PatientIdentityPane::QuickActions actions;
    actions.newPrescription = opener(PatientHubScreen::prescription);
    actions.addDocument = act(&PatientDetailScreen::addPatientDocument);
    actions.startVisitNote = act(&PatientDetailScreen::startVisitNote);
    actions.newAppointment = act(&PatientDetailScreen::createPatientAppointment);
    actions.bookCourse = act(&PatientDetailScreen::bookCourse);
    actions.joinWaitlist = act(&PatientDetailScreen::joinWaitlist);
    actions.generateBill = opener(PatientHubScreen::billForm);
    actions.rateSession = act(&PatientDetailScreen::ratePatient);
    actions.messagingPreference = act(&PatientDetailScreen::editMessagingConsent);
    // Read at build time. The intake's changed hook schedules a rebuild, which brings this flag up
    // to date.
    actions.addingDocument = PatientDocumentIntakeFlow::of(this, {})->isRunning();
    // Here the mobile number is for display, so a missing one becomes words, unlike the empty
    // string the flows receive.
    return new PatientIdentityPane(row, _patientNumber, patientName(),
                                   PatientHubRules::patientValue(row, mobileKeys(), QStringLiteral("No mobile number")), today(),
                                   std::move(actions));
}

QWidget* PatientDetailScreen::buildCollectionPane()
{
    QPointer<PatientDetailScreen> self(this);
    QPointer<PatientDocumentActions> documentActions(_documentActions);
    QPointer<PatientCalendarFileAction> calendarFile(_calendarFile);
    // One retry serves documents, appointments and bills, because their reads share a single
    // failure flag.
    auto retry = [self] {
        if (self)
            self->retryRelatedRecords();
    };
    PatientCollectionPane::Actions actions;
    actions.documents.openPages = [documentActions](const QList<PatientViewerDocument>& pages, int page) {
        if (documentActions)
            documentActions->openPages(pages, page);
    };
    actions.documents.openTextPrescription = [documentActions](const JsonObject& row) {
        if (documentActions)
            documentActions->openTextPrescription(row);
    };
    actions.documents.documentAction = [documentActions](const QString& action, const JsonObject& row) {
        if (documentActions)
            documentActions->handle(action, row);
    };
    actions.documents.retry = retry;
    actions.appointments.saveCalendarFile = [calendarFile](const JsonObject& row) {
        if (calendarFile)
            calendarFile->save(row);
    };
    actions.appointments.retry = retry;
    actions.retry = retry;
    actions.addDocument = [self] {
        if (self)
            self->addPatientDocument();
    };
    actions.newAppointment = [self] {
        if (self)
            self->createPatientAppointment();
    };
    actions.closePatient = [self] {
        if (self)
            self->closePatient();
    };
    actions.addingDocument = PatientDocumentIntakeFlow::of(this, {})->isRunning();
    auto* pane = new PatientCollectionPane(hooks(), *patientRow(), std::move(actions));
    // Set before refreshParts(), which skips the collections while this pointer is null.
    _collections = pane;
    // The panes were created without rows, so they are filled from what the loader already holds.
    // Without this step a rebuild caused by a resize would show empty lists until the next load.
    refreshParts(Part::partCollections | Part::partPrescriptions);
    return pane;
}

// --- document intake and retention -----------------------------------------------------------

void PatientDetailScreen::installDocumentIntake()
{
    QPointer<PatientDetailScreen> self(this);
    PatientDocumentIntakeFlow::Hub hooks;
    hooks.canUsePatient = [self] { return self && self->canUsePatient(); };
    hooks.patientNumber = [self] { return self ? self->_patientNumber : QString(); };
    hooks.showSnack = [self](const QString& message, bool error) {
        if (self)
            self->showSnack(message, error);
    };
    hooks.reloadPatient = [self] {
        if (self)
            self->loadPatient();
    };
    hooks.showUnavailable = [self](const QString& message) {
        if (self)
            self->showUnavailable(message);
    };
    hooks.createDigitalPrescription = [self] {
        if (self)
            self->launch(PatientHubScreen::prescription);
    };
    hooks.pickImages = _env.pickImages;
    // Schedules a rebuild when the intake reports a change, so the add-document buttons in both
    // panes follow its running state.
    hooks.changed = [self] {
        if (self)
            self->scheduleRebuild();
    };
    // A copy, so replacing the prescription function changes what the intake gets and not the
    // environment. When the hub has its own function, that one wins over the intake's.
    PatientDocumentIntakeFlow::Services services = _env.hub.intake;
    if (_env.hub.enqueuePrescription)
        services.enqueuePrescription = _env.hub.enqueuePrescription;
    (void)PatientDocumentIntakeFlow::of(this, std::move(hooks), std::move(services));
}

void PatientDetailScreen::installRetention()
{
    QPointer<PatientDetailScreen> self(this);
    PatientRetentionSection::Hub hooks;
    hooks.canUsePatient = [self] { return self && self->canUsePatient(); };
    hooks.captureWriteBinding = [self](std::function<void(std::optional<LocalWriteBinding>)> done) {
        if (!self)
            return done(std::nullopt);
        self->captureWriteBinding(std::move(done));
    };
    // A failed retention read is recorded as a failure of the related records as a whole. It is
    // ignored once the record is unusable, as its data has been dropped by then.
    hooks.readFailed = [self] {
        if (self && self->canUsePatient())
            self->_loader->setRelatedFailed(true);
    };
    hooks.showError = [self](const QString& message) {
        if (self)
            self->showSnack(message, true);
    };
    (void)PatientRetentionSection::of(this, _patientNumber, std::move(hooks), {_env.hub.retentionStatus, _env.hub.setRetention});
}

PatientRetentionSection* PatientDetailScreen::retention()
{
    return PatientRetentionSection::of(this, _patientNumber);
}

void PatientDetailScreen::addPatientDocument()
{
    if (!canUsePatient())
        return;
    // Passes empty hooks because installDocumentIntake() has already supplied the real ones.
    PatientDocumentIntakeFlow::of(this, {})->start();
}

void PatientDetailScreen::showUnavailable(const QString& message)
{
    // Stored first, since buildUnavailable() reads it when the page is made.
    _unavailableMessage = message;
    invalidatePatientBinding();
    // Needed as well as the invalidation, which returns early if the binding was already lost.
    // Without this call a new message would not replace the one on screen.
    scheduleRebuild();
}
