#pragma once

#include "services/access_gate/clinic_operating_mode.h"
#include "services/access_gate/access_gate_pass.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

class AccessGateEnvironment;
class Clock;
class QStackedLayout;

// The access gate, the screen of the root route: a loading view while the first pass runs, a
// stall view when start-up hangs on one step for 30 s, the sync setup screen while the device is
// not authorised, and the home screen once it is. Passes run one at a time off the UI thread
// (AccessGatePass); a request during a pass folds into one more pass. A pass runs at creation,
// on every registry generation change, when the app returns to the foreground while
// authorised, 300 s after each authorised result and after "Sign in now" in the account
// notice. Leaving the screen stops both transports.
class AuthWrapper : public QWidget {
    Q_OBJECT
public:
    enum class View { loading, stalled, setup, home };

    struct Options {
        std::shared_ptr<AccessGateEnvironment> environment;
        AccessGatePass::Applier applier;
        const Clock* clock = nullptr;
        std::function<QWidget*()> buildHome;
        std::function<QWidget*()> buildSetup;
        // Subscribes to registry generation changes (called on any thread); answers a handle.
        std::function<int(std::function<void()>)> subscribeGenerationChanges;
        std::function<void(int)> unsubscribeGenerationChanges;
        // "Sign in now" of the account notice: sign out and sign in again, off the UI thread.
        std::function<void()> signInAgain;
        int revalidationMs = 300'000;
        int stallCheckMs = 5'000;
    };

    explicit AuthWrapper(Options options, QWidget* parent = nullptr);
    ~AuthWrapper() override;

    void requestAccessValidation();
    // The stall check the 5 s timer runs.
    void checkStall();

    View view() const { return _view; }
    bool isValidationRunning() const { return _validationRunning; }
    bool isRevalidationArmed() const { return _revalidation.isActive(); }
    int passesRun() const { return _passesRun; }
    QWidget* content() const { return _content; }
    AccessGatePass& pass() const { return *_pass; }

    static QString stallTitle() { return QStringLiteral("Starting is taking longer than usual"); }
    static QString stallMessage(const QString& step);
    static QString loadingTitle() { return QStringLiteral("Opening Halvyra"); }
    static QString loadingMessage() { return QStringLiteral("Checking this device and your clinic access."); }

Q_SIGNALS:
    void viewChanged(AuthWrapper::View view);
    void firstPainted();
    void passFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct StepClock;
    void runLoop();
    void runOnePass();
    void finishPass(const AccessGatePass::Applied& applied);
    void show(View view);
    void maybeShowAccountNotice();
    void handleApplicationState(Qt::ApplicationState state);

    Options _options;
    std::shared_ptr<AccessGatePass> _pass;
    std::shared_ptr<StepClock> _steps;
    std::shared_ptr<std::atomic<bool>> _gone;
    QStackedLayout* _stack;
    QPointer<QWidget> _content;
    View _view = View::loading;
    bool _loading = true;
    bool _authorised = false;
    bool _validationRunning = false;
    bool _noticeScheduled = false;
    bool _painted = false;
    QString _stallStep;
    int _passesRun = 0;
    int _subscription = 0;
    QTimer _stallTimer;
    QTimer _revalidation;
};
