/*
 * Shows the PIN dialog on the UI thread and blocks the caller until an answer or the deadline. A
 * worker queues the dialog to the UI thread and waits on a condition variable; a caller already on
 * the UI thread runs a local event loop instead. Both routes meet in a shared PendingPrompt, where
 * whoever sets done first, the dialog or the deadline, decides the result.
 */
#include "pin_dialog_presence_prompt.h"

#include "pin_dialog.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tessaro::security {

namespace {

// Shared by the asking thread and the dialog's callbacks, so it outlives an ask that has timed
// out. The mutex guards done and answer between the threads.
struct PendingPrompt {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    PresencePrompt::Answer answer;
    QPointer<PinDialog> dialog;  // touched on the UI thread only
};

void showDialog(const std::shared_ptr<PendingPrompt>& pending, PresencePrompt::Purpose purpose, bool refused,
                const PresencePrompt::Details& details)
{
    auto* dialog = new PinDialog(purpose, refused, nullptr, std::nullopt, details);
    // Deletion is deferred to the event loop, so the dialog still exists when the finished handler
    // takes the PIN.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    pending->dialog = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [pending, dialog](int code) {
        PresencePrompt::Answer answer;
        if (code == QDialog::Accepted) {
            answer.kind = PresencePrompt::Answer::Kind::pin;
            answer.pin = dialog->takePin();
        } else {
            answer.kind = PresencePrompt::Answer::Kind::cancelled;
        }
        std::lock_guard lock(pending->mutex);
        // An answer after the deadline is discarded, as ask has already returned timedOut.
        if (!pending->done) {
            pending->done = true;
            pending->answer = std::move(answer);
        }
        pending->answered.notify_all();
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace

PresencePrompt::Answer PinDialogPresencePrompt::ask(Purpose purpose, bool previousPinRefused, Deadline deadline,
                                                    const Details& details)
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return Answer{};  // no graphical session: nobody can be asked
    auto pending = std::make_shared<PendingPrompt>();
    if (QThread::currentThread() == app->thread()) {
        // Asked on the UI thread itself: wait in a local loop that keeps the UI alive.
        showDialog(pending, purpose, previousPinRefused, details);
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // Connected after the handler in showDialog, so the answer is stored before the loop
        // quits.
        QObject::connect(pending->dialog.data(), &QDialog::finished, &loop, &QEventLoop::quit);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline already past gives 0, and the timer fires as soon as the loop runs.
        timer.start(int(std::max<qint64>(0, left.count())));
        if (!pending->done)
            loop.exec();
    } else {
        // Captures copies, since the call may run after ask has timed out and returned.
        QMetaObject::invokeMethod(
            app, [pending, purpose, previousPinRefused, details] { showDialog(pending, purpose, previousPinRefused, details); },
            Qt::QueuedConnection);
        std::unique_lock lock(pending->mutex);
        // The predicate handles spurious wake-ups and an answer that came before the wait began.
        pending->answered.wait_until(lock, deadline, [&] { return pending->done; });
    }
    std::unique_lock lock(pending->mutex);
    if (pending->done)
        return std::move(pending->answer);
    // Claims the result for the deadline, so the finished signal raised by closing the dialog
    // stores nothing.
    pending->done = true;
    lock.unlock();
    // The deadline passed: close the dialog, if it was ever shown.
    QMetaObject::invokeMethod(
        app,
        [pending] {
            if (pending->dialog)
                pending->dialog->close();
        },
        Qt::QueuedConnection);
    Answer answer;
    answer.kind = Answer::Kind::timedOut;
    return answer;
}

}  // namespace tessaro::security
