/*
 * Decides whether the home or the setup screen is shown, by running access passes on a worker and
 * taking each result in on the UI thread. requestAccessValidation is the common entrance for the
 * constructor, the revalidation timer, generation changes, the app becoming active and a finished
 * sign-in. runLoop starts a run, runOnePass does the work, and finishPass shows the result and
 * either repeats or ends the run. _validationRunning keeps passes from overlapping. The step clock
 * and the _gone flag are shared by pointer with the worker, which can outlast the gate.
 */
#include "screens/auth_wrapper.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/access_gate/access_gate_environment.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "screens/clinical_startup_notice_bar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "runtime/ui_task.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QStackedLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <mutex>

// The step a pass is on and when it was noted, written by the pass's worker and read by the
// stall check on the UI thread.
struct AuthWrapper::StepClock {
    // Guards both step and since, so the stall check does not pair a new step with an old time.
    std::mutex mutex;
    // What the stalled page names if the pass has not noted a step yet.
    QString step = QStringLiteral("starting");
    Instant since;
};

namespace {
// Common frame of the loading and stalled pages; both carry the start-up notice bar, and name
// becomes the page's object name.
QWidget* statePage(ClinicalStateKind kind, const QString& title, const QString& message, const QString& name)
{
    auto* state = new ClinicalStateView(kind, title);
    state->setMessage(message);
    state->setBoundedHeight(false);
    auto* page = new ClinicalScaffold(state);
    page->setObjectName(name);
    page->setShowBackControl(false);
    page->setMaxContentWidth(760);
    page->setNoticeBar(new ClinicalStartupNoticeBar);
    return page;
}
}  // namespace

// The step is inserted between quotation marks exactly as it was noted.
QString AuthWrapper::stallMessage(const QString& step)
{
    return QStringLiteral("Close the program fully — quit it from its window or the system tray — and open it again. The app is stuck at "
                          "the \"")
           + step
           + QStringLiteral("\" step; your clinic records are not affected. If this happens every time, send the step name "
                            "above to support.");
}

AuthWrapper::AuthWrapper(Options options, QWidget* parent)
    : QWidget(parent), _options(std::move(options)), _steps(std::make_shared<StepClock>()),
      _gone(std::make_shared<std::atomic<bool>>(false))
{
    setObjectName(QStringLiteral("access-gate"));
    if (!_options.clock)
        _options.clock = &Clock::system();
    // No lock is needed yet, as no pass has been started.
    _steps->since = _options.clock->now();
    // The pass can note a step after the gate is gone, so the callback holds the step clock by
    // shared_ptr and not the gate. The clock itself is a plain pointer and must outlive the last
    // pass.
    const std::shared_ptr<StepClock> steps = _steps;
    const Clock* clock = _options.clock;
    _pass = std::make_shared<AccessGatePass>(*_options.environment, _options.applier, [steps, clock](const QString& step) {
        std::lock_guard lock(steps->mutex);
        steps->step = step;
        steps->since = clock->now();
    });
    _stack = new QStackedLayout(this);
    _stack->setContentsMargins(0, 0, 0, 0);
    // The stack must exist by now, since show puts the page into it.
    show(View::loading);

    _stallTimer.setInterval(_options.stallCheckMs);
    connect(&_stallTimer, &QTimer::timeout, this, &AuthWrapper::checkStall);
    // Single shot: each authorised finishPass starts the countdown anew, and a refusal leaves it
    // stopped.
    _revalidation.setSingleShot(true);
    _revalidation.setInterval(_options.revalidationMs);
    connect(&_revalidation, &QTimer::timeout, this, &AuthWrapper::requestAccessValidation);

    if (qApp)
        connect(qApp, &QGuiApplication::applicationStateChanged, this, &AuthWrapper::handleApplicationState);
    if (_options.subscribeGenerationChanges) {
        QPointer<AuthWrapper> self(this);
        _subscription = _options.subscribeGenerationChanges([self] {
            // Posted to the application object, so the notifying thread does not touch the gate;
            // the QPointer is tested on the UI thread, where the gate lives.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self] {
                    if (self)
                        self->requestAccessValidation();
                },
                Qt::QueuedConnection);
        });
    }
    requestAccessValidation();
}

// _gone is set first, so a running worker stops a runtime it has just started, and a late call to
// requestAccessValidation does nothing.
AuthWrapper::~AuthWrapper()
{
    *_gone = true;
    _stallTimer.stop();
    _revalidation.stop();
    if (_subscription && _options.unsubscribeGenerationChanges)
        _options.unsubscribeGenerationChanges(_subscription);
    // Leaving the screen stops both transports, without waiting for it.
    if (AccessGatePass::Applier applier = _options.applier) {
        (void)QtConcurrent::run([applier] {
            // The applier is a copy, because the options go with the gate. Nobody waits for the
            // result, so a failure is dropped.
            try {
                applier(std::nullopt);
            } catch (...) {
            }
        });
    }
}

// A request during a run is only noted on the pass; finishPass takes it and runs again, so the
// change that caused it is not missed.
void AuthWrapper::requestAccessValidation()
{
    if (*_gone)
        return;
    if (_validationRunning) {
        _pass->requestAnotherPass();
        return;
    }
    _validationRunning = true;
    runLoop();
}

// Begins a run. A request noted earlier is dropped here, because the pass about to start covers
// it.
void AuthWrapper::runLoop()
{
    _stallTimer.stop();
    {
        std::lock_guard lock(_steps->mutex);
        _steps->since = _options.clock->now();
    }
    _stallTimer.start();
    (void)_pass->takeAnotherPassRequest();
    runOnePass();
}

void AuthWrapper::runOnePass()
{
    // The countdown must not run out during a pass; finishPass starts it again if access is
    // granted.
    _revalidation.stop();
    const std::shared_ptr<AccessGatePass> pass = _pass;
    const std::shared_ptr<std::atomic<bool>> gone = _gone;
    // The pass reads the environment by reference: it stays alive while the pass runs, even if
    // this gate is gone by then.
    const std::shared_ptr<AccessGateEnvironment> environment = _options.environment;
    UiTask::run(
        this,
        [pass, gone, environment] {
            (void)environment;
            // Validating and applying both happen on the worker, so the page changes only after
            // the decision has been applied.
            const AccessGatePass::Applied applied = pass->applyResult(pass->validateAccess());
            // A gate that left meanwhile keeps nothing running.
            if (*gone && applied.runtimeStarted)
                pass->transitionRuntime(std::nullopt);
            return applied;
        },
        [this](UiTask::Outcome<AccessGatePass::Applied> outcome) {
            // A pass that threw yields a default Applied, so the run still ends and later requests
            // are not held up.
            finishPass(outcome.value.value_or(AccessGatePass::Applied{}));
        });
}

void AuthWrapper::finishPass(const AccessGatePass::Applied& applied)
{
    ++_passesRun;
    if (!applied.authorised)
        _revalidation.stop();
    _authorised = applied.authorised;
    _loading = false;
    // show leaves a page of the same kind alone, so repeated authorised passes keep the home
    // screen and whatever is open in it. A late result also replaces the stalled page.
    show(_authorised ? View::home : View::setup);
    if (_authorised) {
        _revalidation.start();
        // Every authorised pass checks for the account notice, also one that finds the home
        // screen already shown (a mismatch first seen by a later pass); it is shown once.
        maybeShowAccountNotice();
    }
    Q_EMIT passFinished();
    // Asked after passFinished, so a request made by a directly connected listener still counts.
    // _validationRunning stays set for the next pass.
    if (_pass->takeAnotherPassRequest()) {
        runOnePass();
        return;
    }
    _validationRunning = false;
    _stallTimer.stop();
}

// Acts only while _loading is set: finishPass clears it, and so does this method when it reports a
// stall. The pass is not stopped and may still finish.
void AuthWrapper::checkStall()
{
    if (*_gone || !_loading)
        return;
    QString step;
    Instant since;
    {
        std::lock_guard lock(_steps->mutex);
        step = _steps->step;
        since = _steps->since;
    }
    // 30,000,000 microseconds are 30 seconds on one step. With a step noted at second 10, a check
    // at second 39 waits on and one at second 40 reports. Checks come with the timer, so the page
    // can appear somewhat later than that.
    if (_options.clock->now().micros() - since.micros() < 30'000'000)
        return;
    _loading = false;
    _stallStep = step;
    show(View::stalled);
}

void AuthWrapper::show(View view)
{
    // The stalled page is built again even when already shown, because its text names a step that
    // may differ.
    const bool same = view == _view && _content;
    if (same && view != View::stalled)
        return;
    QWidget* next = nullptr;
    switch (view) {
    case View::loading:
        next = statePage(ClinicalStateKind::loading, loadingTitle(), loadingMessage(), QStringLiteral("access-gate-loading"));
        break;
    case View::stalled:
        next = statePage(ClinicalStateKind::recoverableError, stallTitle(), stallMessage(_stallStep),
                         QStringLiteral("access-gate-stalled"));
        break;
    case View::setup:
        // A missing builder gives an empty widget in place of a null one, here and for home.
        next = _options.buildSetup ? _options.buildSetup() : new QWidget;
        break;
    case View::home:
        next = _options.buildHome ? _options.buildHome() : new QWidget;
        break;
    }
    if (_content) {
        _stack->removeWidget(_content);
        _content->hide();
        // Deferred, because a handler inside the old page may have led here.
        _content->deleteLater();
    }
    _content = next;
    _stack->addWidget(next);
    _stack->setCurrentWidget(next);
    _view = view;
    // The first paint of anything the content shows: a page covered by an opaque child (a
    // scaffold's aurora) gets no paint event of its own.
    if (!_painted)
        qApp->installEventFilter(this);
    Q_EMIT viewChanged(view);
}

// Watches the whole application for the first paint inside the current page, then removes itself.
// Events are only observed and go on to their receivers.
bool AuthWrapper::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Paint && !_painted && watched->isWidgetType() && _content) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget == _content || _content->isAncestorOf(widget)) {
            _painted = true;
            qApp->removeEventFilter(this);
            // The filter runs before the widget paints, so the signal waits for a later turn of
            // the event loop.
            QTimer::singleShot(0, this, [this] { Q_EMIT firstPainted(); });
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Only access already granted is checked again on return; from the setup page no pass starts here.
void AuthWrapper::handleApplicationState(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive && _authorised)
        requestAccessValidation();
}

// Picks one of two notices: the unfinished move if one is pending and not expired, otherwise the
// account mismatch. _noticeScheduled is set from the queueing on. The mismatch dialog leaves it
// set, so this gate does not repeat it, while the other dialog clears it on closing.
void AuthWrapper::maybeShowAccountNotice()
{
    if (!_pass->accountMoved() || _noticeScheduled)
        return;
    _noticeScheduled = true;
    QPointer<AuthWrapper> self(this);
    std::shared_ptr<AccessGateEnvironment> environment = _options.environment;
    QTimer::singleShot(0, this, [this, environment] {
        // The state may have changed before this turn; clearing the flag lets a later pass try
        // again.
        if (!_pass->accountMoved() || !_authorised) {
            _noticeScheduled = false;
            return;
        }
        UiTask::run(
            this, [environment] { return environment->pendingDriveRebind(); },
            [this](UiTask::Outcome<std::optional<AccessGatePendingMove>> outcome) {
                std::optional<AccessGatePendingMove> move = outcome.value.value_or(std::nullopt);
                // A move expiring exactly now counts as expired and is treated as no move.
                if (move && move->expiresAt <= _options.clock->now())
                    move.reset();
                if (!move) {
                    auto* later = new ClinicalButton(QStringLiteral("Not now"), ClinicalButtonVariant::quiet);
                    auto* signIn = new ClinicalButton(QStringLiteral("Sign in now"), ClinicalButtonVariant::primary);
                    signIn->setIcon(ClinicalIcon::person);
                    ClinicalDialog* dialog = showClinicalDialog(
                        this, QStringLiteral("Google account does not match this clinic"), ClinicalDialogKind::information,
                        {later, signIn},
                        QStringLiteral("This device is signed in with a Google account that is not the one this clinic is "
                                       "registered to. Sign in with the clinic's account to resume backup and sync between "
                                       "devices.\n\nIf the clinic was recently moved to a new Google account, use that one. "
                                       "Until this is resolved everything keeps working on this device and nothing is lost "
                                       "— only backup and sync are paused."),
                        nullptr, [this](std::optional<QVariant> result) {
                            // A dialog closed without an answer and "Not now" both end here; only
                            // true starts the sign-in.
                            if (!result || !result->toBool())
                                return;
                            auto again = _options.signInAgain;
                            UiTask::run(
                                this,
                                [again] {
                                    if (again)
                                        again();
                                },
                                [this](UiTask::Outcome<void> done) {
                                    // A failed sign-in is only logged; access is checked again
                                    // either way.
                                    if (!done.ok())
                                        HV_DEBUG("AuthWrapper: ", QStringLiteral("reason=account_move_sign_in type=")
                                                                      + HalvyraError::typeNameOf(done.failure));
                                    requestAccessValidation();
                                });
                        });
                    // The button handlers need the dialog, so they are set after it has been made.
                    // Their false or true is the result the callback above receives.
                    if (dialog) {
                        later->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(false)); });
                        signIn->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, QVariant(true)); });
                    }
                    return;
                }
                // Asked of the pass, because _noticeScheduled is cleared when the dialog closes
                // and later passes come this way again.
                if (_pass->unfinishedMoveShown()) {
                    _noticeScheduled = false;
                    return;
                }
                _pass->markUnfinishedMoveShown();
                auto* ok = new ClinicalButton(QStringLiteral("Got it"), ClinicalButtonVariant::primary);
                ClinicalDialog* dialog = showClinicalDialog(
                    this, QStringLiteral("Account move not finished"), ClinicalDialogKind::information, {ok},
                    QStringLiteral("A move of this clinic to ") + move->expectedEmail
                        + QStringLiteral(" was started on this device and never completed, so backup and sync are paused.\n\n"
                                         "Open Settings and finish or abandon the move. Nothing has moved yet — the clinic "
                                         "is still on the account it was on, and no records are affected."),
                    nullptr, [this](std::optional<QVariant>) { _noticeScheduled = false; });
                if (dialog)
                    ok->setOnPressed([dialog] { ClinicalNavigator::of(dialog)->popRouteOf(dialog, std::nullopt); });
            });
    });
}
