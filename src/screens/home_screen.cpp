/*
 * Draws the clinic's landing page: today's appointment count, status cards and module tiles. The
 * loaders read in background tasks, store their answers in members on the UI thread and call
 * rebuild(), which replaces the whole body from those members and the signed-in user. start()
 * begins the first reads, the timers and the subscriptions, and the destructor releases the ones
 * that would otherwise outlive the widget. The static chip functions turn plain values into text
 * and tone without touching the screen. Navigation and session changes leave through callables in
 * _options, several of which may be absent.
 */
#include "screens/home_screen.h"

#include "services/clinic_users/clinic_actor.h"

#include "services/local_db/local_db_settings_store.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "screens/shell_widgets.h"
#include "services/clinic_users/clinic_user_store.h"
#include "theme/app_theme.h"
#include "widgets/clinical/brand_logo.h"
#include "widgets/clinical/clinical_action_sheet.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_icon_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_odometer.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_pull_to_sync.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_section.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "screens/clinical_startup_notice_bar.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_label.h"
#include "runtime/ui_task.h"
#include "screens/settings/drive_account_mismatch_dialog.h"
#include "screens/settings/update_service.h"
#include "services/app_event_bus.h"
#include "services/drive/google_drive_account_coordinator.h"

#include <QApplication>
#include <QPointer>
#include <QGridLayout>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The suffixes carry their own leading space, and only exactly 1 takes the singular: 1 gives "1
// day", 0 gives "0 days" and 3 gives "3 days". They must be Latin-1 text.
QString plural(int n, const char* one, const char* many)
{
    return QString::number(n) + QString::fromLatin1(n == 1 ? one : many);
}

// Both limits are inclusive. With limits 960 and 600, a width of 960 gives three columns, 959
// gives two and 599 gives one.
int columnsFor(int width, int three, int two)
{
    if (width >= three)
        return 3;
    if (width >= two)
        return 2;
    return 1;
}

// Builds one card of the status grid. A missing note or action is still passed on as a null entry,
// so ShellWidgets::column() has to accept null children.
ClinicalCard* statusCard(const QString& title, const HomeScreen::Chip& chip, ClinicalIcon icon, ClinicalButton* action,
                         QWidget* note = nullptr)
{
    auto* statusChip = new ClinicalStatusChip(chip.text, chip.tone);
    statusChip->setIcon(icon);
    auto* card = new ClinicalCard(ShellWidgets::column({ShellWidgets::row({statusChip}),
                                                        ShellWidgets::text(chip.body, ShellWidgets::Role::muted), note,
                                                        action ? ShellWidgets::row({action}) : nullptr},
                                                       10));
    card->setTitle(title);
    card->setObjectName(QStringLiteral("home-status-card"));
    // All status cards share one object name; the chip text kept as a property is what tells them
    // apart from outside.
    card->setProperty("chip", chip.text);
    return card;
}

}  // namespace

// The unreadable case is tested first, because a count left over from an earlier read would
// otherwise look current. With a readable count, 1 gives "1 device request waiting for review.", 3
// gives "3 device requests waiting for review." and 0 falls through to the plain access text.
HomeScreen::Chip HomeScreen::accessChip(bool admin, int pendingRequests, bool requestsUnreadable)
{
    if (requestsUnreadable)
        return {QStringLiteral("Requests not checked"), ClinicalStatusTone::warning,
                QStringLiteral("Device requests could not be checked. A device waiting for approval would not be shown here.")};
    const QString text = admin ? QStringLiteral("Administrator access") : QStringLiteral("Team access");
    if (pendingRequests >= 1)
        return {text, ClinicalStatusTone::info,
                QString::number(pendingRequests) + QStringLiteral(" device request") + (pendingRequests == 1 ? "" : "s")
                    + QStringLiteral(" waiting for review.")};
    return {text, ClinicalStatusTone::info, QStringLiteral("This device has clinic access.")};
}

// No value means no card. Unreadable comes before the day count, since a failed read leaves the
// old count in place. Otherwise 61 days gives nothing, 60 gives "60 days remaining", 0 gives "Ends
// today" and -3 gives "Expired".
std::optional<HomeScreen::Chip> HomeScreen::registrationChip(std::optional<int> days, bool unreadable)
{
    if (unreadable)
        return Chip{QStringLiteral("Could not be read"), ClinicalStatusTone::warning,
                    QStringLiteral("The registration date could not be read, so a lapsing registration would not be warned "
                                   "about here.")};
    if (!days || *days > 60)
        return std::nullopt;
    QString text;
    if (*days < 0)
        text = QStringLiteral("Expired");
    else if (*days == 0)
        text = QStringLiteral("Ends today");
    else
        text = plural(*days, " day", " days") + QStringLiteral(" remaining");
    // The tone changes between 15 and 14 days: 15 is still a warning, while 14 and everything
    // below it, including an expired registration, is danger.
    return Chip{text, *days > 14 ? ClinicalStatusTone::warning : ClinicalStatusTone::danger,
                QStringLiteral("The clinical establishment registration for these premises. Renewing it is an appointment, "
                               "not a click.")};
}

// Low stock takes the chip when both problems exist, and the body then mentions both. With 2
// expiring batches and 1 low item the chip reads "1 item running low"; with 2 batches and no low
// item it reads "2 batches dating out". Zero for both means no card.
std::optional<HomeScreen::Chip> HomeScreen::storeRoomChip(int expiringBatches, int lowItems)
{
    if (lowItems <= 0 && expiringBatches <= 0)
        return std::nullopt;
    const QString text = lowItems >= 1 ? plural(lowItems, " item", " items") + QStringLiteral(" running low")
                                       : plural(expiringBatches, " batch", " batches") + QStringLiteral(" dating out");
    QString body;
    if (lowItems <= 0)
        body = QStringLiteral("Expiring within two months, or already expired and still on the shelf.");
    else if (expiringBatches <= 0)
        body = QStringLiteral("At or below the reorder level you set. Order before the shelf runs out mid-clinic.");
    else
        body = QStringLiteral("Some stock is low and some is close to its expiry. Reorder the one, use or clear the other.");
    return Chip{text, ClinicalStatusTone::warning, body};
}

// The texts claim no more than the upload queue can show: a clear queue is neutral instead of a
// success, because it proves nothing about media files or a recovery backup. Parked is danger,
// unlike pending, because another sync does not move those records.
HomeScreen::Chip HomeScreen::backupChip(HomeBackupState state)
{
    switch (state) {
    case HomeBackupState::checking:
        return {QStringLiteral("Checking record uploads"), ClinicalStatusTone::neutral,
                QStringLiteral("The record upload queue has not been checked yet.")};
    case HomeBackupState::upToDate:
        return {QStringLiteral("Record upload queue clear"), ClinicalStatusTone::neutral,
                QStringLiteral("No record uploads are queued. This does not verify media files or a recovery backup.")};
    case HomeBackupState::pending:
        return {QStringLiteral("Record uploads pending"), ClinicalStatusTone::warning,
                QStringLiteral("Local changes are waiting for the next sync.")};
    case HomeBackupState::parked:
        return {QStringLiteral("Record uploads blocked"), ClinicalStatusTone::danger,
                QStringLiteral("Some records were refused by the uploader and are no longer being retried. Open Sync "
                               "diagnostics and requeue them — syncing again on its own will not move them.")};
    case HomeBackupState::syncing:
        return {QStringLiteral("Syncing records"), ClinicalStatusTone::info, QStringLiteral("Clinic records are being synchronized.")};
    case HomeBackupState::needsAttention:
        return {QStringLiteral("Record sync needs attention"), ClinicalStatusTone::danger,
                QStringLiteral("Check the connection or try syncing again.")};
    }
    // Reached only by a value outside the listed states. With no default label in the switch, a
    // compiler that checks enum switches can still point out a newly added state.
    return {};
}

// The body layout and the header have to exist before rebuild(), which fills the one and updates
// the other. start() comes last, so that its first results find a complete page.
HomeScreen::HomeScreen(Options options, QWidget* parent) : QWidget(parent), _options(std::move(options))
{
    setObjectName(QStringLiteral("home-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget;
    _bodyLayout = new QVBoxLayout(holder);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    auto* page = new ClinicalScaffold(holder);
    page->setShowBackControl(false);
    page->setMaxContentWidth(1360);
    page->setNoticeBar(new ClinicalStartupNoticeBar);
    page->setHeader(qobject_cast<ClinicalPageHeader*>(buildHeader()));
    // The pull hands back a finished future at once and does not wait for the sync. Progress shows
    // in the card's button and the snackbars instead.
    auto* pull = new ClinicalPullToSync(page, [this] {
        syncNow();
        return QtFuture::makeReadyFuture();
    });
    outer->addWidget(pull);
    rebuild();
    start();
}

HomeScreen::~HomeScreen()
{
    // The user store is shared by the whole process and outlives this screen, so its listener must
    // be removed by hand; the access request subscription is likewise held elsewhere. The
    // callbacks also check a QPointer, since a call may already be queued by now.
    ClinicUserStore::shared().removeCurrentUserListener(_userListener);
    if (_accessSubscription && _options.unsubscribeAccessRequests)
        _options.unsubscribeAccessRequests(_accessSubscription);
    if (_updateTimer)
        _updateTimer->stop();
    _driveWarningTimer.stop();
    _accessTimer.stop();
}

bool HomeScreen::timersActive() const
{
    // The update hook is judged by its own flag, which is set just before the timer is armed and
    // cleared when the shot fires; the other two timers can be asked directly.
    return _updateHookArmed || _driveWarningTimer.isActive() || _accessTimer.isActive();
}

void HomeScreen::start()
{
    // These reads run as separate tasks and may finish in any order, so none of them may rely on
    // the result of another. Until an answer arrives, the page shows the member's previous or
    // starting value.
    checkAdmin();
    loadTexts();
    loadBackupState();
    loadPendingAccessCount();
    loadFigures();
    loadRegistration();
    // The update service's start-up hook, once, a while after the dashboard opens, if the
    // dashboard is still there: the shot goes with it (a page opened above it leaves it there).
    _updateTimer = _options.updateHookTimer ? _options.updateHookTimer() : SyncQuarantineRetryScheduler::qtSingleShot();
    _updateHookArmed = true;
    {
        // This shot is not bound to the widget as a Qt connection would be, so it has to check for
        // itself that the screen still exists.
        QPointer<HomeScreen> self(this);
        _updateTimer->start(std::chrono::milliseconds(_options.updateHookMs), [self] {
            if (!self)
                return;
            self->_updateHookArmed = false;
            if (self->_options.updateHook)
                self->_options.updateHook();
            else
                UpdateService::listen();
        });
    }
    checkFirstRun();
    // The clinic's devices on one Drive account: checked after the first frame, hourly, and at
    // every account change another device announces.
    _driveWarningTimer.setInterval(_options.driveWarningMs);
    connect(&_driveWarningTimer, &QTimer::timeout, this, &HomeScreen::driveAccountTick);
    _driveWarningTimer.start();
    // start() runs inside the constructor, when the screen is not visible yet and
    // driveAccountTick() would return at once. The zero-delay shot moves the first check into the
    // event loop.
    QTimer::singleShot(0, this, &HomeScreen::driveAccountTick);
    // A doctor profile saved on this device or arriving from another one renames the clinic here;
    // an item or a delivery of the store room recounts its chip.
    if (AppEventBus* bus = _options.bus) {
        _profileChanges = bus->on(
            QStringLiteral("shared_setting_updated"),
            [this](const JsonObject& payload) {
                const QString key = payload.value(QStringLiteral("key")).toString();
                if (key == QLatin1String("doctor_profile"))
                    loadTexts();
                else if (key == QLatin1String("template_stock_items") || key == QLatin1String("template_stock_batches"))
                    loadFigures();
            },
            this);
        // Today's count follows the appointments as they are booked, changed, cancelled or arrive
        // from another device; a burst of changes is read once.
        for (const char* event : {"appointment_added", "appointment_updated", "appointment_deleted", "appointment_database_rebound"})
            _appointmentChanges.push_back(bus->on(
                QString::fromLatin1(event),
                [this](const JsonObject&) {
                    if (_figuresQueued)
                        return;
                    _figuresQueued = true;
                    QTimer::singleShot(0, this, [this] {
                        // Cleared before the read begins, so a change arriving from here on queues
                        // another read. Ten events handled before this shot fires cause one
                        // loadFigures() call; an eleventh after it causes a second.
                        _figuresQueued = false;
                        loadFigures();
                    });
                },
                this));
        // This device's administrator standing, stored here or taken from the registry, decides the
        // administrator's cards and menu entries.
        _adminStanding = bus->on(
            LocalDbSettingsStore::kAdminStandingChangedEvent, [this](const JsonObject&) { checkAdmin(); }, this);
        _driveAccountChanges = bus->on(
            QStringLiteral("drive_account_changed"),
            [this](const JsonObject& payload) {
                // A change announced while the dashboard is hidden is not kept for later; the
                // timer's next check on a visible dashboard covers it.
                if (isVisible() && GoogleDriveAccountCoordinator::instance().hasPorts())
                    DriveAccountMismatchDialog::showChangedElsewhere(this, payload);
            },
            this);
    }
    // Who is signed in shows in the header and decides the role's cards and tiles.
    _userListener = ClinicUserStore::shared().onCurrentUserChanged([self = QPointer<HomeScreen>(this)] {
        // The listener can be called from a worker thread, for example when "Switch user" signs
        // out, and widgets may be touched on the UI thread only. The call is queued on the
        // application object, which is there even if this screen has gone, and the pointer is
        // tested only once the call runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self)
                    self->rebuild();
            },
            Qt::QueuedConnection);
    });
    _accessTimer.setInterval(_options.accessRequestMs);
    connect(&_accessTimer, &QTimer::timeout, this, &HomeScreen::accessRequestTick);
    // The timer runs whether or not a subscription callable was given, so the request count still
    // advances where no live notice arrives.
    _accessTimer.start();
    if (_options.subscribeAccessRequests) {
        QPointer<HomeScreen> self(this);
        _accessSubscription = _options.subscribeAccessRequests([self](const JsonObject& request) {
            // As with the user listener, the notice is moved to the UI thread before the screen is
            // touched. The request is copied into the queued call because the reference ends with
            // the callback.
            QMetaObject::invokeMethod(
                qApp, [self, request] {
                    if (self)
                        self->onAccessRequest(request);
                },
                Qt::QueuedConnection);
        });
    }
}

QString HomeScreen::accessRequestNotice(const QString& deviceName)
{
    // A missing or blank name still gives a full sentence: "  " becomes "A device is requesting
    // access to the clinic group.", and " Desk 2 " loses its outer spaces.
    const QString name = deviceName.trimmed().isEmpty() ? QStringLiteral("A device") : deviceName.trimmed();
    return name + QStringLiteral(" is requesting access to the clinic group.");
}

void HomeScreen::onAccessRequest(const JsonObject& request)
{
    // Only an administrator can let a device in; nobody else is told.
    if (!_admin)
        return;
    // "Review" opens Settings, where the request is approved or refused; the count is read
    // again once Settings closes.
    QPointer<HomeScreen> self(this);
    ClinicalSnackbar::show(this, accessRequestNotice(request.value(QStringLiteral("device_name")).toString()),
                           ClinicalStatusTone::warning, QStringLiteral("Review"), 15'000, [self] {
                               if (self)
                                   self->openAndThen(QStringLiteral("settings"), [self] { self->loadPendingAccessCount(); });
                           });
    // The count is read again and not simply raised by one, so a request announced twice is not
    // counted twice. This happens whether or not "Review" is pressed.
    loadPendingAccessCount();
}

// Opens a page and runs onClosed after it closes, which only openThen can report; with plain open
// the page opens and onClosed is dropped. Because the screen is checked here before onClosed runs,
// callers may capture this in it.
void HomeScreen::openAndThen(const QString& name, std::function<void()> onClosed)
{
    if (_options.openThen) {
        QPointer<HomeScreen> self(this);
        _options.openThen(name, [self, onClosed = std::move(onClosed)] {
            if (self && onClosed)
                onClosed();
        });
    } else if (_options.open) {
        _options.open(name);
    }
}

void HomeScreen::driveAccountTick()
{
    // A tick on a hidden dashboard is skipped, not saved up: the timer keeps running and the next
    // tick tries again. Without ports there is no Drive account to compare.
    if (!isVisible() || !GoogleDriveAccountCoordinator::instance().hasPorts())
        return;
    DriveAccountMismatchDialog::maybeShowTwiceDaily(this);
}

void HomeScreen::accessRequestTick()
{
    if (!isVisible())
        return;
    // This callable is optional; without it, being visible is enough. A skipped tick costs nothing
    // but a later count.
    if (_options.isForegroundAndTop && !_options.isForegroundAndTop())
        return;
    loadPendingAccessCount();
}

// Reads whether this device's user is an administrator. The standing falls to false at once, so
// the administrator's tiles and menu entry disappear until the answer is in, and a lost or failed
// answer can never leave them showing.
void HomeScreen::checkAdmin()
{
    // Each call takes a new number and its answer counts only while that number is the latest. If
    // call 4 is still running when call 5 starts, the answer to 4 is dropped even if it arrives
    // last.
    const int generation = ++_adminGeneration;
    _admin = false;
    _pendingRequests = 0;
    rebuild();
    UiTask::run(
        this,
        [data = _options.data] {
            try {
                return data && data->isCurrentUserAdmin();
            } catch (...) {
                // An error is treated as not being an administrator, the more restrictive answer.
                // The completion's value_or(false) does the same for a task that gave no value.
                return false;
            }
        },
        [this, generation](UiTask::Outcome<bool> outcome) {
            if (generation != _adminGeneration)
                return;
            _admin = outcome.value.value_or(false);
            if (_admin)
                loadPendingAccessCount();
            else
                _pendingRequests = 0;
            rebuild();
        });
}

void HomeScreen::loadPendingAccessCount()
{
    // One read at a time: the timer, a notice and checkAdmin() may all ask together, and the extra
    // calls simply return. The flag lives on the UI thread and is cleared first on success and
    // failure alike, or no later count would ever be read.
    if (_pendingLoadRunning)
        return;
    _pendingLoadRunning = true;
    auto data = _options.data;
    UiTask::run(
        this,
        [data]() -> std::optional<int> {
            // The standing is asked again on the worker because _admin may be out of date by now.
            // The empty result means "not an administrator", which differs from an administrator
            // with 0 requests.
            if (!data->isCurrentUserAdmin())
                return std::nullopt;
            return data->pendingAccessRequests();
        },
        [this](UiTask::Outcome<std::optional<int>> outcome) {
            _pendingLoadRunning = false;
            if (!outcome.ok()) {
                HV_DEBUG("Home: ", QStringLiteral("pending access read failed: ") + HalvyraError::typeNameOf(outcome.failure));
                // The last count is kept, but the flag makes accessChip() say that requests were
                // not checked.
                _requestsUnreadable = true;
            } else {
                // An empty result sets the count to 0 yet leaves the unreadable flag as it was;
                // only a count that was really read clears it.
                _pendingRequests = outcome.value->value_or(0);
                if (*outcome.value)
                    _requestsUnreadable = false;
            }
            rebuild();
        });
}

void HomeScreen::loadBackupState()
{
    auto data = _options.data;
    UiTask::run(
        this, [data] { return data->loadHomeBackupState(); },
        [this](UiTask::Outcome<HomeBackupState> outcome) {
            // A read begun before "Sync now" may end while the sync runs and would replace the
            // syncing state. It can be dropped, because syncNow() reads the state again when it
            // ends.
            if (_syncing)
                return;
            // A queue that cannot be read is reported as needing attention, never as clear.
            _backupState = outcome.ok() ? *outcome.value : HomeBackupState::needsAttention;
            rebuild();
        });
}

void HomeScreen::loadTexts()
{
    auto data = _options.data;
    UiTask::run(
        this,
        [data] {
            // The two names are read under separate try blocks, so a failure of one still delivers
            // the other. A failed read leaves its string empty.
            std::pair<QString, QString> texts;
            try {
                texts.first = data->clinicName();
            } catch (...) {
            }
            try {
                texts.second = data->deviceName();
            } catch (...) {
            }
            return texts;
        },
        [this](UiTask::Outcome<std::pair<QString, QString>> outcome) {
            if (!outcome.value)
                return;
            // Empty stands for "nothing usable was read", so the name already shown stays instead
            // of the header going blank.
            if (!outcome.value->first.isEmpty())
                _clinicTitle = outcome.value->first;
            if (!outcome.value->second.isEmpty())
                _deviceName = outcome.value->second;
            rebuild();
        });
}

void HomeScreen::loadRegistration()
{
    auto data = _options.data;
    UiTask::run(
        this, [data] { return data->registrationDaysRemaining(); },
        [this](UiTask::Outcome<std::optional<int>> outcome) {
            if (!outcome.ok()) {
                HV_DEBUG("Home: ", QStringLiteral("clinic registration read failed: ") + HalvyraError::typeNameOf(outcome.failure));
                // The old day count is left in place, but registrationChip() looks at this flag
                // first and so never presents it as current.
                _registrationUnreadable = true;
            } else {
                // No value here is a successful answer too: there is no day count to show, and the
                // card disappears.
                _registrationDays = *outcome.value;
                _registrationUnreadable = false;
            }
            rebuild();
        });
}

// Reads the appointment count and the stock alerts as two tasks, so a failure or delay in one does
// not hold back the other. Each rebuilds the page on success.
void HomeScreen::loadFigures()
{
    auto data = _options.data;
    UiTask::run(
        this, [data] { return data->figures().todaysAppointmentCount(); },
        [this](UiTask::Outcome<int> outcome) {
            if (!outcome.ok()) {
                HV_DEBUG("Home: ", QStringLiteral("today count read failed: ") + HalvyraError::typeNameOf(outcome.failure));
                // The earlier count stays on show; a zero here would look like a day without
                // appointments.
                return;
            }
            _todaysCount = *outcome.value;
            rebuild();
        });
    UiTask::run(
        this, [data] { return data->figures().stockAlerts(); },
        [this](UiTask::Outcome<std::pair<int, int>> outcome) {
            // A failed read keeps the counts it had.
            if (!outcome.ok())
                return;
            // The pair is expiring batches first, low items second. Both are plain ints, so a
            // swapped order would compile without complaint and put the wrong words on the card.
            _expiringBatches = outcome.value->first;
            _lowItems = outcome.value->second;
            rebuild();
        });
}

// Offers the tutorial when the stored flag says it has not been seen. An unreadable flag counts as
// seen, so a database error does not push the tutorial on an established clinic.
void HomeScreen::checkFirstRun()
{
    auto data = _options.data;
    UiTask::run(
        this,
        [data] {
            try {
                return data->hasSeenTutorial();
            } catch (...) {
                return true;
            }
        },
        [this, data](UiTask::Outcome<bool> outcome) {
            if (outcome.value.value_or(true) || !_options.openTutorial)
                return;
            // Opening waits for the next turn of the event loop, so this completion callback has
            // returned before a new page comes up.
            QTimer::singleShot(0, this, [this, data] {
                // The callback passed on holds the data object and not this screen, so the flag
                // can be stored even when the dashboard has gone. A failed write is ignored, as it
                // must not disturb the user, and leaves the flag unset.
                _options.openTutorial([data] {
                    try {
                        data->markTutorialSeen();
                    } catch (...) {
                    }
                });
            });
        });
}

// Starts the reads again without waiting for them; each one redraws the page as it ends. Timers,
// subscriptions and the tutorial check stay in start(), because repeating them would register the
// callbacks twice.
void HomeScreen::refreshHome()
{
    checkAdmin();
    loadRegistration();
    loadTexts();
    loadPendingAccessCount();
    loadBackupState();
    loadFigures();
    rebuild();
    ClinicalSnackbar::show(this, QStringLiteral("Clinic home refreshed"), ClinicalStatusTone::success, QString(), 2000);
}

// Runs one manual sync. _syncing is set on the UI thread before the task starts, so a second
// press, the menu or a pull during the run gets only the notice. While it is set, the card shows a
// busy button and loadBackupState() results are ignored.
void HomeScreen::syncNow()
{
    if (_syncing) {
        ClinicalSnackbar::show(this, QStringLiteral("Sync is already running"), ClinicalStatusTone::info);
        return;
    }
    _syncing = true;
    _backupState = HomeBackupState::syncing;
    rebuild();
    ClinicalSnackbar::show(this, QStringLiteral("Sync started"), ClinicalStatusTone::info);
    auto port = _options.sync;
    UiTask::run(
        this,
        [port] {
            // Without a sync port the run ends as an ordinary failed outcome, so it passes through
            // the same message, tone and state handling as a real sync.
            if (!port)
                return ManualSyncRun::Outcome{QStringLiteral("Sync failed: Connect Google Drive before syncing."),
                                              ManualSyncRun::Tone::danger, true};
            return ManualSyncRun::run(port);
        },
        [this](UiTask::Outcome<ManualSyncRun::Outcome> outcome) {
            // The failure sentence only for a task that failed: its text needs the failure.
            const ManualSyncRun::Outcome result =
                outcome.value ? *outcome.value
                              : ManualSyncRun::Outcome{QStringLiteral("Sync failed: ") + ManualSyncRun::failureText(outcome.failure),
                                                       ManualSyncRun::Tone::danger, true};
            // Tones other than danger and warning show as success, so a tone added to
            // ManualSyncRun needs its own branch here.
            const ClinicalStatusTone tone = result.tone == ManualSyncRun::Tone::danger    ? ClinicalStatusTone::danger
                                            : result.tone == ManualSyncRun::Tone::warning ? ClinicalStatusTone::warning
                                                                                           : ClinicalStatusTone::success;
            if (result.failed)
                _backupState = HomeBackupState::needsAttention;
            ClinicalSnackbar::show(this, result.message, tone);
            // buildStatusOverview() shows this line only while no sync runs, so the text and the
            // cleared flag must both be set before the rebuild below.
            _lastSyncResult = result.message;
            _syncing = false;
            rebuild();
            // Has to follow the clearing of _syncing, since the completion throws its result away
            // while that flag is set. The state read from the queue then replaces the one set
            // above.
            loadBackupState();
            Q_EMIT syncFinished(result.message);
        });
}

// Names the person when a clinic user is signed in and only the device otherwise, for example
// "Signed in on Desk 2".
QString HomeScreen::signedInText() const
{
    if (const std::optional<ClinicActor> actor = ClinicActor::current(ClinicUserStore::shared()))
        return actor->describe() + QStringLiteral(" signed in on ") + _deviceName;
    return QStringLiteral("Signed in on ") + _deviceName;
}

// False when nobody is signed in as a clinic user, so such a device is limited by its
// administrator standing alone.
bool HomeScreen::assistantSignedIn()
{
    const std::optional<ClinicUser> user = ClinicUserStore::shared().current();
    return user && user->role == ClinicRole::assistant;
}

// Called once, from the constructor. rebuild() finds this header by its object name and updates
// only the title and subtitle, so the name must stay the same and anything else that should change
// needs adding there.
QWidget* HomeScreen::buildHeader()
{
    auto* header = new ClinicalPageHeader(_clinicTitle);
    header->setObjectName(QStringLiteral("home-header"));
    header->setEyebrow(QStringLiteral("Clinic home"));
    header->setSubtitle(signedInText());
    header->setLeading(new BrandLogo(48));
    auto open = _options.open;
    auto* registration = new ClinicalButton(QStringLiteral("Register patient"), ClinicalButtonVariant::primary,
                                            [open] { if (open) open(QStringLiteral("register-patient")); });
    auto* patients = new ClinicalButton(QStringLiteral("Patients"), ClinicalButtonVariant::secondary,
                                        [open] { if (open) open(QStringLiteral("patients")); });
    auto* search = new ClinicalButton(QStringLiteral("Search"), ClinicalButtonVariant::secondary,
                                      [open] { if (open) open(QStringLiteral("search")); });
    search->setIcon(ClinicalIcon::search);
    auto* more = new ClinicalIconButton(ClinicalIcon::moreVert, QStringLiteral("More clinic actions"), [this] { showMenu(); });
    more->setObjectName(QStringLiteral("home-menu"));
    header->setActions({registration, patients, search, more});
    return header;
}

// The entries are fixed when the sheet opens: a sync or a change of standing that begins meanwhile
// does not alter a sheet already showing. The choice comes back as the entry's id, so ids here and
// in the handler must match.
void HomeScreen::showMenu()
{
    QList<ClinicalSheetAction> actions;
    if (_admin)
        actions.append({QStringLiteral("requests"), QStringLiteral("Access requests"),
                        _pendingRequests >= 1 ? QString::number(_pendingRequests) : QString(), ClinicalIcon::person,
                        ClinicalStatusTone::neutral});
    // The last field enables the entry, so "Syncing" is shown but cannot be chosen during a run.
    actions.append({QStringLiteral("sync"), _syncing ? QStringLiteral("Syncing") : QStringLiteral("Sync now"), QString(),
                    ClinicalIcon::sync, ClinicalStatusTone::neutral, !_syncing});
    actions.append({QStringLiteral("widget"), QStringLiteral("Desktop widget"), QString(), ClinicalIcon::openInNew,
                    ClinicalStatusTone::neutral});
    actions.append({QStringLiteral("refresh"), QStringLiteral("Refresh"), QString(), ClinicalIcon::refresh, ClinicalStatusTone::neutral});
    actions.append({QStringLiteral("settings"), QStringLiteral("Settings"), QString(), ClinicalIcon::textFields,
                    ClinicalStatusTone::neutral});
    if (const std::optional<ClinicUser> user = ClinicUserStore::shared().current())
        actions.append({QStringLiteral("switch-user"), QStringLiteral("Switch user"), QStringLiteral("Signed in as ") + user->name,
                        ClinicalIcon::person, ClinicalStatusTone::neutral});
    actions.append({QStringLiteral("logout"), QStringLiteral("Log out"), QString(), ClinicalIcon::close, ClinicalStatusTone::danger});
    showClinicalActionSheet(this, QStringLiteral("More clinic actions"), QString(), actions, [this](std::optional<QVariant> value) {
        if (!value)
            return;
        const QString choice = value->toString();
        if (choice == QLatin1String("sync")) {
            // Checked again because a sync may have begun after the sheet was opened.
            if (!_syncing)
                syncNow();
        } else if (choice == QLatin1String("widget")) {
            if (_options.open)
                _options.open(QStringLiteral("/desktop-widget"));
        } else if (choice == QLatin1String("settings") || choice == QLatin1String("requests")) {
            // What Settings changed (the clinic, the devices, Drive) shows once it closes.
            openAndThen(QStringLiteral("settings"), [this] { rebuild(); });
        } else if (choice == QLatin1String("refresh")) {
            refreshHome();
        } else if (choice == QLatin1String("switch-user")) {
            // The completion does nothing because the redraw is left to the current-user listener
            // that start() registered.
            UiTask::run(this, [] { ClinicUserStore::shared().signOut(); }, [](UiTask::Outcome<void>) {});
        } else if (choice == QLatin1String("logout")) {
            confirmLogout();
        }
    });
}

// Asks first, then logs out on a background task. The gate is shown only after logOut() has
// succeeded; on failure the screen stays and says that the device is still connected.
void HomeScreen::confirmLogout()
{
    auto* cancel = new ClinicalButton(QStringLiteral("Cancel"), ClinicalButtonVariant::secondary);
    auto* logout = new ClinicalButton(QStringLiteral("Log out"), ClinicalButtonVariant::destructive);
    logout->setIcon(ClinicalIcon::close);
    ClinicalDialog* dialog = showClinicalDialog(
        this, QStringLiteral("Log out of this device?"), ClinicalDialogKind::confirmation, {cancel, logout},
        QStringLiteral("You will need the clinic's connection details to connect this device again. Records on this device "
                       "are not deleted."),
        nullptr, [this](std::optional<QVariant> result) {
            // Closing the dialog without a choice gives no value and Cancel gives false; both
            // leave everything as it was.
            if (!result || !result->toBool())
                return;
            auto data = _options.data;
            UiTask::run(
                this, [data] { data->logOut(); },
                [this](UiTask::Outcome<void> outcome) {
                    if (!outcome.ok()) {
                        HV_DEBUG("HomeScreen: ", QStringLiteral("log out failed: ") + HalvyraError::typeNameOf(outcome.failure));
                        ClinicalSnackbar::show(this,
                                               QStringLiteral("Log out did not complete (") + HalvyraError::typeNameOf(outcome.failure)
                                                   + QStringLiteral("). This device is still connected to the clinic."),
                                               ClinicalStatusTone::danger);
                        return;
                    }
                    if (_options.returnToGate)
                        _options.returnToGate();
                });
        });
    // The buttons are created before the dialog, so their handlers can only be attached now that
    // there is a dialog to close. The value each one passes to popRouteOf() is what the result
    // callback above receives.
    if (dialog) {
        cancel->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
        logout->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
    }
}

QWidget* HomeScreen::buildHero()
{
    // A narrow window or strongly enlarged text takes the smaller number style. layoutKey()
    // repeats this test and must be changed with it, or a resize would not redraw the hero.
    const bool compact = width() < 600 || AppTheme::textScaleFactor(this) >= 1.5;
    const AppTheme& theme = AppTheme::of(this);
    // Points to the newest odometer after each build; the previous one goes with the old body.
    _odometer = new ClinicalOdometer(QString::number(_todaysCount),
                                     (compact ? theme.textTheme.displayMedium : theme.textTheme.displayLarge).withColor(theme.colors.ink));
    auto* chevron = new ClinicalIconView(ClinicalIcon::chevronRight, 28, [](const ClinicalColors& c) { return c.inkSubtle; });
    auto* content = ShellWidgets::row({_odometer, ShellWidgets::text(QStringLiteral("IN TODAY'S LIST"), ShellWidgets::Role::label),
                                       chevron},
                                      16);
    auto* panel = new ClinicalCard(content);
    panel->setObjectName(QStringLiteral("home-hero"));
    panel->setSemanticLabel(heroLabel(_todaysCount));
    auto open = _options.open;
    panel->setOnTap([open] { if (open) open(QStringLiteral("todays-appointments")); });
    return panel;
}

QWidget* HomeScreen::buildStatusOverview()
{
    QList<QWidget*> cards;
    // The device's administrator standing is the doctor's business, not the assistant's.
    if (!assistantSignedIn())
        cards.append(statusCard(QStringLiteral("Access"), accessChip(_admin, _pendingRequests, _requestsUnreadable),
                                ClinicalIcon::person, nullptr));
    if (const auto reg = registrationChip(_registrationDays, _registrationUnreadable))
        cards.append(statusCard(QStringLiteral("Clinic registration"), *reg, ClinicalIcon::calendarToday, nullptr));
    if (const auto stock = storeRoomChip(_expiringBatches, _lowItems)) {
        auto open = _options.open;
        cards.append(statusCard(QStringLiteral("Store room"), *stock, ClinicalIcon::warningAmber,
                                new ClinicalButton(QStringLiteral("Open the store room"), ClinicalButtonVariant::quiet,
                                                   [open] { if (open) open(QStringLiteral("store-room")); })));
    }
    // The parked state swaps the sync button for one that opens the diagnostics, because syncing
    // again does not move refused records.
    ClinicalButton* action = nullptr;
    if (_backupState == HomeBackupState::parked) {
        // Requeuing there moves the parked rows: the card reads the outbox again afterwards.
        action = new ClinicalButton(QStringLiteral("Open sync diagnostics"), ClinicalButtonVariant::quiet, [this] {
            openAndThen(QStringLiteral("/sync-diagnostics"), [this] { loadBackupState(); });
        });
        action->setObjectName(QStringLiteral("home-sync-diagnostics"));
    } else {
        // While a sync runs the button gets an empty handler as well as the busy look, so pressing
        // it does nothing.
        action = new ClinicalButton(_syncing ? QStringLiteral("Syncing") : QStringLiteral("Sync now"), ClinicalButtonVariant::quiet,
                                    _syncing ? std::function<void()>() : [this] { syncNow(); });
        action->setObjectName(QStringLiteral("home-sync-now"));
        action->setBusy(_syncing);
    }
    // What the last "Sync now" did stays on the card until the next one runs.
    QWidget* lastSync = nullptr;
    if (!_syncing && !_lastSyncResult.isEmpty()) {
        lastSync = ShellWidgets::text(QStringLiteral("Last Sync now: ") + _lastSyncResult, ShellWidgets::Role::small);
        lastSync->setObjectName(QStringLiteral("home-sync-result"));
    }
    cards.append(statusCard(QStringLiteral("Record synchronization"), backupChip(_backupState), ClinicalIcon::sync, action,
                            lastSync));

    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // The 48 is taken off the screen width before choosing columns, as in layoutKey(). A screen
    // 1008 wide leaves 960 and gets three columns; 700 leaves 652 and gets two.
    const int columns = columnsFor(width() - 48, 960, 600);
    // Cards fill row by row: with three columns, card index 3 goes to row 1, column 0. Omitted
    // cards leave no gap, because only those present are in the list.
    for (int i = 0; i < cards.size(); ++i)
        layout->addWidget(cards[i], i / columns, i % columns);
    // Equal stretch shares spare width evenly between the columns, even when the last row is not
    // full.
    for (int c = 0; c < columns; ++c)
        layout->setColumnStretch(c, 1);
    return grid;
}

// Repeats the titles and conditions of buildModules() in the same order without building widgets.
// A tile added or restricted there needs the same change here.
QStringList HomeScreen::moduleTitles() const
{
    QStringList titles{QStringLiteral("Patients"), QStringLiteral("Register patient"), QStringLiteral("Queue"),
                       QStringLiteral("Patient communication")};
    if (_admin && !assistantSignedIn())
        titles << QStringLiteral("Doctor profile");
    if (_admin)
        titles << QStringLiteral("Billing");
    return titles;
}

QWidget* HomeScreen::buildModules()
{
    struct Item {
        QString title;
        QString description;
        QString target;
        ClinicalIcon icon;
    };
    QList<Item> items{
        {QStringLiteral("Patients"), QStringLiteral("Find patient records and continue clinical work."), QStringLiteral("patients"),
         ClinicalIcon::person},
        {QStringLiteral("Register patient"), QStringLiteral("Create a new patient record."), QStringLiteral("register-patient"),
         ClinicalIcon::editNote},
        {QStringLiteral("Queue"), QStringLiteral("Give arriving patients a number and call them in."), QStringLiteral("queue"),
         ClinicalIcon::hourglass},
        {QStringLiteral("Patient communication"), QStringLiteral("Open the existing recall and messaging dashboards."),
         QStringLiteral("messaging"), ClinicalIcon::chat},
    };
    if (_admin) {
        // The profile names the doctor on every prescription and certificate: an assistant does
        // not change it.
        if (!assistantSignedIn())
            items.append({QStringLiteral("Doctor profile"), QStringLiteral("Manage the clinic profile used on prescriptions."),
                          QStringLiteral("/doctor-setup"), ClinicalIcon::textFields});
        items.append({QStringLiteral("Billing"), QStringLiteral("Open billing records and existing billing tools."),
                      QStringLiteral("billing"), ClinicalIcon::print});
    }
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    const int sectionWidth = width() - 48;
    // Three columns need 1000 here against 960 for the status cards. At a screen width of 1020 the
    // section is 972 wide, so the status cards take three columns while the modules take two.
    const int columns = sectionWidth >= 1000 ? 3 : (sectionWidth >= 600 ? 2 : 1);
    layout->setSpacing(columns == 1 ? 12 : 16);
    auto open = _options.open;
    for (int i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        auto* icon = new ClinicalIconView(item.icon, 26, [](const ClinicalColors& c) { return c.ink; });
        auto* texts = ShellWidgets::column({ShellWidgets::text(item.title, ShellWidgets::Role::label),
                                            ShellWidgets::text(item.description, ShellWidgets::Role::muted)},
                                           4);
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(14);
        rowLayout->addWidget(icon, 0, Qt::AlignTop);
        rowLayout->addWidget(texts, 1);
        rowLayout->addWidget(new ClinicalIconView(ClinicalIcon::chevronRight, 22, [](const ClinicalColors& c) { return c.inkSubtle; }));
        auto* card = new ClinicalCard(row);
        card->setObjectName(QStringLiteral("home-module"));
        card->setSemanticLabel(item.title + QStringLiteral(". ") + item.description);
        // The target is copied for the handler because items is a local list that ends with this
        // method, long before a tile is pressed.
        const QString target = item.target;
        card->setOnTap([open, target] { if (open) open(target); });
        layout->addWidget(card, i / columns, i % columns);
    }
    for (int c = 0; c < columns; ++c)
        layout->setColumnStretch(c, 1);
    auto* section = new ClinicalSection(QStringLiteral("Clinical modules"), grid);
    section->setDescription(QStringLiteral("Patient care actions come first; administrative tools remain clearly labeled."));
    return section;
}

// Packs everything in the layout that depends on width into one number. A width of 1020 at normal
// text size gives 0 + 3 * 10 + 2 = 32; a width of 599 gives 100 + 1 * 10 + 1 = 111. The limits
// have to match those in the build methods.
int HomeScreen::layoutKey() const
{
    const bool compact = width() < 600 || AppTheme::textScaleFactor(this) >= 1.5;
    const int sectionWidth = width() - 48;
    const int statusColumns = columnsFor(sectionWidth, 960, 600);
    const int moduleColumns = sectionWidth >= 1000 ? 3 : (sectionWidth >= 600 ? 2 : 1);
    return (compact ? 100 : 0) + statusColumns * 10 + moduleColumns;
}

void HomeScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Rebuilding on every pixel of a drag would replace all controls each time, so only a changed
    // key counts: going from 1100 to 1200 keeps 33 and builds nothing. Before the first build
    // there is no body to replace.
    if (_body && layoutKey() != _builtLayout)
        rebuild();
}

// Collects the enabled widgets that Tab can reach, in the order findChildren() returns them.
// rebuild() applies it to the old and the new body, so an index means the same kind of place in
// both.
QList<QWidget*> HomeScreen::focusStops(QWidget* root)
{
    QList<QWidget*> stops;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->focusPolicy() & Qt::TabFocus && w->isEnabled() && !w->isHidden())
            stops.append(w);
    return stops;
}

// Replaces the whole body from the current members, so a loader only has to store its value and
// call this. It must run on the UI thread, and pointers to widgets of the old body must not be
// kept across it.
void HomeScreen::rebuild()
{
    // Remembered for resizeEvent(), which compares later widths with the layout actually built.
    _builtLayout = layoutKey();
    if (auto* header = findChild<ClinicalPageHeader*>(QStringLiteral("home-header"))) {
        header->setTitle(_clinicTitle);
        header->setSubtitle(signedInText());
    }
    // A rebuild replaces every control of the body: the keyboard focus that was on one of them
    // goes to its counterpart in the new body (the same name, else the same place in the Tab
    // order), never to whatever Qt picks when the old one is hidden.
    std::optional<std::pair<QString, qsizetype>> focused;
    if (_body) {
        QWidget* focus = QApplication::focusWidget();
        // Focus in the header, a dialog or another window is not affected by the rebuild and must
        // not be pulled into the body.
        if (focus && _body->isAncestorOf(focus)) {
            // Taken before the old body is hidden, because hiding it moves the focus away and the
            // position would be lost.
            const QList<QWidget*> stops = focusStops(_body);
            focused = std::make_pair(focus->accessibleName(), stops.indexOf(focus));
        }
        _bodyLayout->removeWidget(_body);
        _body->hide();
        // Deletion is deferred because this may be running inside a click handler of a button in
        // that very body.
        _body->deleteLater();
    }
    _body = ShellWidgets::column({buildHero(), buildStatusOverview(), buildModules()}, 24);
    _bodyLayout->addWidget(_body);
    if (focused) {
        const QList<QWidget*> stops = focusStops(_body);
        QWidget* next = nullptr;
        // The first control with the same name wins. Unnamed controls are left to the position
        // rule, since an empty name would match any other unnamed one.
        for (QWidget* stop : stops)
            if (!next && !focused->first.isEmpty() && stop->accessibleName() == focused->first)
                next = stop;
        // The new body may have fewer stops than the old: position 9 with 7 stops left becomes 6.
        // A control that was not in the old list has position -1, which becomes 0.
        if (!next && !stops.isEmpty())
            next = stops.at(std::clamp<qsizetype>(focused->second, 0, stops.size() - 1));
        if (next)
            next->setFocus(Qt::OtherFocusReason);
    }
    // Sent once the new body is in place and the focus restored, so a listener sees the finished
    // page.
    Q_EMIT stateChanged();
}
