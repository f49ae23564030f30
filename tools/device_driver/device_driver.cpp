/*
 * Takes text commands from standard input, one per line, carries them out on the running clinic
 * program's own screens and database, and prints one answer line for a command, starting with "ok"
 * or "error". Input is split into words and queued; the next command starts once the one before it
 * has answered, so replies come back in the order of the commands. What cannot be answered at once
 * is turned into a condition and a time limit, and is checked again on database events and on a
 * short poll while the event loop keeps running. Commands that need several screen steps chain
 * such waits, one starting from the end of another. The queue, the running flag and the list of
 * waiters are shared by all of this and rely on a single command being under way.
 */
#include "device_driver.h"

#include "app/clinic_services.h"
#include "app/halvyra_main.h"
#include "services/transport/clinical_transport_authorization.h"
#include "runtime/halvyra_error.h"
#include "runtime/ui_task.h"
#include "screens/auth_wrapper.h"
#include "screens/home_screen.h"
#include "screens/meltaris_app.h"
#include "screens/settings/device_roster_section.h"
#include "screens/settings/settings_screen.h"
#include "screens/sync_diagnostics/sync_diagnostics_environment.h"
#include "screens/sync_setup_screen.h"
#include "services/app_event_bus.h"
#include "services/device_setup/sync_setup_failure_sentences.h"
#include "services/local_db/local_db_service.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/privacy/erasure_receipt.h"
#include "services/sync/sync_stored_row.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

// Wall-clock microseconds since the epoch, so stamps printed by separate processes on one machine
// can be compared: 1,700,000,000 seconds reads "t=1700000000000000". A change to the system clock
// shifts it, as it is not a steady clock.
QString now()
{
    using namespace std::chrono;
    return QStringLiteral("t=%1").arg(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Commands are split at spaces, so a space inside an argument has to arrive percent-encoded:
// "Ann%20Lee" becomes "Ann Lee", and a literal percent sign is sent as "%25".
QString decoded(const QString& word) { return QUrl::fromPercentEncoding(word.toUtf8()); }

// Rethrows the stored exception to get back at its type and message. The pointer must hold an
// exception, since rethrowing a null one is undefined.
QString failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // A message with line breaks would spill over the single answer line, so runs of white
        // space are folded into one space.
        return QString::fromUtf8(e.what()).simplified();
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

// A missing or malformed number becomes 0. As a time limit that still leaves waitFor its immediate
// first check before the deadline fires.
int number(const QString& word) { return word.toInt(); }

// A field of a patient as the record screens read it: text as it is, a number as its digits.
QString fieldText(const JsonObject& patient, const QString& field)
{
    const JsonValue& value = patient.value(field);
    if (value.isString())
        return value.toString();
    if (value.isInteger())
        return QString::number(value.toInteger());
    // Whatever is neither text nor an integer reads as empty, so an await for an empty value also
    // holds on such a field.
    return QString();
}

}  // namespace

// Only sets things up: input is noticed once the event loop runs, and the poll stays stopped until
// waitFor starts it.
DeviceDriver::DeviceDriver(HalvyraMain* main, QMainWindow* window) : QObject(nullptr), _main(main), _window(window)
{
    _input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(_input.get(), &QSocketNotifier::activated, this, &DeviceDriver::readInput);
    // The poll catches changes that no database event announces, such as a screen appearing; it
    // bounds how late they are seen to about 25 ms while the loop is free.
    _poll.setInterval(25);
    connect(&_poll, &QTimer::timeout, this, [this] {
        // Each waiter removes itself once it has answered.
        const auto waiters = _waiters;
        for (const auto& w : waiters)
            w();
    });
}

DeviceDriver::~DeviceDriver() = default;

// Reads one chunk per notification. Input beyond 4096 bytes leaves the descriptor readable, so the
// notifier fires again for the rest.
void DeviceDriver::readInput()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // End of input and a read error are treated alike. A closed pipe stays readable, so the
    // notifier has to be switched off or it would fire without end.
    if (n <= 0) {
        // The test's end of the pipe closed: the program ends as when its window closes.
        _input->setEnabled(false);
        // Queued behind the commands already received, so those still run and answer before the
        // program ends.
        _queue.push_back({QStringLiteral("quit")});
        runNext();
        return;
    }
    // Bytes are kept undecoded until their newline arrives, so a UTF-8 character cut in two by the
    // chunk size is still read whole. "ready 50" followed by "00\n" gives the words "ready" and
    // "5000".
    _pending.append(buffer, qsizetype(n));
    qsizetype end = 0;
    while ((end = _pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(_pending.left(end)).trimmed();
        _pending.remove(0, end + 1);
        if (!line.isEmpty())
            _queue.push_back(line.split(u' ', Qt::SkipEmptyParts));
    }
    runNext();
}

// Starts the oldest queued command unless one is still running. It may be called at any time from
// the input side or after an answer; a call that finds nothing to do returns.
void DeviceDriver::runNext()
{
    if (_running || _queue.empty())
        return;
    // Set before run, because many commands answer before run returns and the callback must find
    // the flag set in order to clear it.
    _running = true;
    const QStringList words = _queue.front();
    _queue.pop_front();
    // A command has to call this exactly once: without it the queue stands still, and a second
    // call would let two commands overlap although waitFor allows for one.
    run(words, [this](const QString& line) {
        answer(line);
        _running = false;
        // Queued rather than called directly, so the finished command's stack unwinds first and a
        // long row of quick commands does not nest. If new input starts a command in between, the
        // queued call finds _running set, or the queue empty, and returns.
        QMetaObject::invokeMethod(this, [this] { runNext(); }, Qt::QueuedConnection);
    });
}

void DeviceDriver::answer(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Standard output is normally block-buffered when it is a pipe, so without the flush the
    // reader could wait for an answer that is still in the buffer.
    std::fflush(stdout);
}

// Looked up on each call instead of being kept, since the services may not exist yet when a
// command arrives. Callers have to handle null.
LocalDbService* DeviceDriver::database() const
{
    return _main && _main->services() ? &_main->services()->database() : nullptr;
}

bool DeviceDriver::authorized() const
{
    LocalDbService* db = database();
    // A setting that was never stored is an empty optional, which does not equal "true", so it
    // counts as not authorized, as does having no database.
    return db && db->getSetting(QStringLiteral("is_authorized")) == std::optional<QString>(QStringLiteral("true"));
}

// Calls done once: with true as soon as ready holds, or with false when timeoutMs has passed. It
// returns without blocking, so its state lives in shared pointers held by the closures. ready runs
// an unknown number of times and must allow for that; when it holds at the very first check, done
// runs before waitFor returns.
void DeviceDriver::waitFor(std::function<bool()> ready, int timeoutMs, std::function<void(bool)> done)
{
    // An event, the poll and the deadline can each reach the end; this flag lets the first one
    // through and makes the others do nothing.
    auto finished = std::make_shared<bool>(false);
    auto deadline = std::make_shared<QTimer>();
    auto check = std::make_shared<std::function<void()>>();
    auto subscription = std::make_shared<AppEventSubscription>();
    const auto finish = [this, finished, deadline, check, subscription, done](bool ok) {
        if (*finished)
            return;
        *finished = true;
        deadline->stop();
        // The timer's connection holds a copy of finish, and finish holds the timer. Disconnecting
        // breaks that ring, so the timer can be freed.
        deadline->disconnect();
        subscription->cancel();
        // One command waits at a time: its waiter is the only one.
        _waiters.clear();
        if (_poll.isActive())
            _poll.stop();
        // The check holds this finish and the finish the check: the pair is let go once the
        // check that is running has returned.
        QMetaObject::invokeMethod(this, [check] { *check = nullptr; }, Qt::QueuedConnection);
        // Comes last because done may itself call waitFor, as setup and approve do. Clearing the
        // waiters or stopping the poll after it would cut off the wait it has just begun.
        done(ok);
    };
    *check = [ready, finish, finished] {
        if (*finished)
            return;
        bool holds = false;
        try {
            holds = ready();
        } catch (...) {
            // A check that throws counts as not holding yet and is tried again, so a passing
            // failure costs time, not the command. A lasting one ends as a timeout.
            holds = false;
        }
        if (holds)
            finish(true);
    };
    // With an event bus, a database change is noticed as its event arrives instead of at the next
    // poll. Without one, the poll alone drives the wait.
    if (LocalDbService* db = database(); db && db->eventBus())
        *subscription = db->eventBus()->stream(
            [check](const AppEvent&) {
                // The function is emptied after the end, so a call that still arrives must test it
                // before using it.
                if (*check)
                    (*check)();
            },
            this);
    deadline->setSingleShot(true);
    connect(deadline.get(), &QTimer::timeout, this, [finish] { finish(false); });
    deadline->start(timeoutMs);
    _waiters.push_back([check] {
        if (*check)
            (*check)();
    });
    // The subscription, deadline, waiter and poll are all in place before the first check. If that
    // check already succeeds, finish can take them all down; anything started after it would be
    // left running.
    _poll.start();
    (*check)();
}

// Sends a left press and release straight to the window object near its top left corner,
// synchronously, without moving the real pointer or picking the child widget at that spot.
void DeviceDriver::pressWindow()
{
    if (!_window)
        return;
    const QPointF at(1, 1);
    QMouseEvent press(QEvent::MouseButtonPress, at, _window->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(_window, &press);
    // The held buttons are none here, as in a real release, while the press above reports the left
    // one as held.
    QMouseEvent release(QEvent::MouseButtonRelease, at, _window->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(_window, &release);
}

// Presses the first visible, enabled button with this label in a visible dialog. False means
// nothing was pressed, so a wait can simply call it again at its next check until the dialog has
// appeared.
bool DeviceDriver::pressDialogButton(const QString& label)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (ClinicalDialog* dialog : top->findChildren<ClinicalDialog*>()) {
            // A dialog object can exist while it is hidden, and pressing its button would act on
            // something staff cannot see.
            if (!dialog->isVisible())
                continue;
            for (ClinicalButton* button : dialog->findChildren<ClinicalButton*>()) {
                if (button->label() == label && button->isVisible() && button->isEnabled()) {
                    // Called by name through the meta-object system, so the string has to match an
                    // invokable method. The return follows at once because the press may close the
                    // dialog, and the lists walked here are then out of date.
                    QMetaObject::invokeMethod(button, "activate");
                    return true;
                }
            }
        }
    }
    return false;
}

// Brings up the settings page and waits until it has loaded and is not refreshing. Either then
// gets the page or failed gets a finished answer line, never both.
void DeviceDriver::withSettings(int timeoutMs, std::function<void(SettingsScreen*)> then, Done failed)
{
    MeltarisApp* app = _main ? _main->clinicalApp() : nullptr;
    if (!app)
        return failed(QStringLiteral("error no clinical screens"));
    // A page that already exists is used again, so a second command does not open another one.
    if (!_window->findChild<SettingsScreen*>())
        app->openFromHome(QStringLiteral("settings"));
    QPointer<QMainWindow> window = _window;
    waitFor(
        [window] {
            // Searched for at each check, since the page may not exist yet when the wait starts.
            SettingsScreen* s = window ? window->findChild<SettingsScreen*>() : nullptr;
            return s && s->state().loaded && !s->state().refreshing;
        },
        timeoutMs,
        [window, then, failed](bool ok) {
            // The condition hands over nothing but a yes or no, so the page is looked up once
            // more, and its absence is reported like a timeout.
            SettingsScreen* s = window ? window->findChild<SettingsScreen*>() : nullptr;
            if (!ok || !s)
                return failed(QStringLiteral("error timeout settings"));
            then(s);
        });
}

// Picks the command by its first word. Commands that wait take their time limit in milliseconds as
// word 1 and their arguments after it; the others start their arguments at word 1. Each path has
// to end in one call of done, apart from quit.
void DeviceDriver::run(const QStringList& words, Done done)
{
    const QString op = words.value(0);
    // Refers to words, which is gone once run has returned. Closures that run later must therefore
    // capture decoded copies and not this helper. A word that was not sent reads as empty text.
    const auto arg = [&words](int i) { return decoded(words.value(i)); };
    LocalDbService* db = database();
    QPointer<QMainWindow> window = _window;
    QPointer<HalvyraMain> main = _main;

    // Covers what is thrown before run returns. Conditions checked later are guarded in waitFor,
    // and the diagnostics task reports its failure through its outcome.
    try {
        if (op == QLatin1String("quit")) {
            // Answers directly and leaves done uncalled, so _running stays set and nothing queued
            // behind quit is started. The exit itself is queued, after the answer has been
            // flushed.
            answer(QStringLiteral("ok"));
            QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
            return;
        }
        if (op == QLatin1String("ready")) {
            return waitFor(
                [main, window] {
                    if (!main || !main->disposition())
                        return false;
                    // A device that still has to be set up shows this screen and is ready for the
                    // setup command, so no gate is required.
                    if (window->findChild<SyncSetupScreen*>())
                        return true;
                    AuthWrapper* gate = window->findChild<AuthWrapper*>();
                    // A gate whose first pass has not begun also reports that none is running, so
                    // the count of passes is needed to tell "not started" from "finished".
                    return gate && gate->passesRun() > 0 && !gate->isValidationRunning()
                        && main->services()->transportAuthorization().isAuthorized();
                },
                number(words.value(1)),
                [main, window, done](bool ok) {
                    if (!ok)
                        return done(QStringLiteral("error timeout"));
                    if (main->disposition() != AppStartupDisposition::clinical)
                        return done(QStringLiteral("error start-up ended at %1").arg(int(*main->disposition())));
                    done(window->findChild<SyncSetupScreen*>() ? QStringLiteral("ok setup") : QStringLiteral("ok home"));
                });
        }
        if (op == QLatin1String("setup")) {
            SyncSetupScreen* setup = window->findChild<SyncSetupScreen*>();
            if (!setup)
                return done(QStringLiteral("error no setup screen"));
            // Word 2 is the clinic group, 3 the device name, 4 the join code and 5 the bootstrap
            // code. A bootstrap code that is left out sets its field to empty text.
            setup->clinicGroupField()->setText(arg(2));
            setup->deviceNameField()->setText(arg(3));
            setup->joinCodeField()->setText(arg(4));
            setup->bootstrapCodeField()->setText(arg(5));
            // Joining can remove the screen while the command is still waiting, so it is held by a
            // pointer that turns null with it.
            const QPointer<SyncSetupScreen> saving(setup);
            const int timeout = number(words.value(1));
            setup->save();
            // Not saving is no outcome by itself. The wait ends when the screen is gone, or when
            // saving is over and the screen waits for approval, shows a message, or the device is
            // authorized.
            return waitFor([saving, this] { return saving.isNull() || (!saving->isSaving() && (saving->isWaiting() || saving->setupMessage() || authorized())); },
                           timeout, [saving, this, timeout, done](bool ok) {
                               if (!ok)
                                   return done(QStringLiteral("error timeout"));
                               // The message is looked at first: a screen that shows one is also
                               // not waiting, and would otherwise be taken for a joined device by
                               // the next test.
                               if (saving && saving->setupMessage())
                                   return done(QStringLiteral("error ") + saving->setupMessage()->simplified());
                               if (!saving || !saving->isWaiting())
                                   return done(QStringLiteral("ok joined"));
                               // A device that waits for approval sends its request, confirmed
                               // with the TPM's PIN, as staff do from the waiting screen.
                               QWidget* send = saving->findChild<QWidget*>(QStringLiteral("sync-setup.send-approval-request"));
                               if (!send)
                                   return done(QStringLiteral("error no approval request to send: ") + saving->waitingText());
                               QMetaObject::invokeMethod(send, "activate");
                               // A second wait with the full limit again, so "setup 30000" can
                               // take up to about 60 seconds before it answers.
                               waitFor(
                                   [saving] {
                                       // While the prompt to confirm is shown the request is
                                       // undecided. Any other text ends the wait, and only the
                                       // "request sent" sentence counts as success.
                                       return !saving || saving->waitingText() != SyncSetupFailureSentences::confirmPrompt();
                                   },
                                   timeout, [saving, done](bool ok) {
                                       if (!ok || !saving)
                                           return done(QStringLiteral("error timeout"));
                                       if (saving->waitingText() == SyncSetupFailureSentences::approvalRequestSent())
                                           return done(QStringLiteral("ok waiting"));
                                       done(QStringLiteral("error ") + saving->waitingText().simplified());
                                   });
                           });
        }
        if (op == QLatin1String("joined")) {
            // Joined: authorized, the setup screen gone, and the gate's pass has put the clinic's
            // transports under the registry's lease.
            return waitFor([this, window, main] {
                               return authorized() && !window->findChild<SyncSetupScreen*>()
                                   && main->services()->transportAuthorization().isAuthorized();
                           },
                           number(words.value(1)),
                           [done](bool ok) { done(ok ? QStringLiteral("ok") : QStringLiteral("error timeout")); });
        }
        if (op == QLatin1String("device-id")) {
            if (!db)
                return done(QStringLiteral("error no database"));
            // With no id stored yet the answer is "ok" with nothing after it, not an error.
            return done(QStringLiteral("ok ") + db->getSetting(QStringLiteral("registry_device_id")).value_or(QString()));
        }
        if (op == QLatin1String("approve") || op == QLatin1String("revoke")) {
            const int timeout = number(words.value(1));
            const QString device = arg(2);
            const bool approve = op == QLatin1String("approve");
            const bool rotate = words.value(3) == QLatin1String("rotate");
            // Runs in three waits: the settings page, the device in the list, then the outcome.
            // Each has the full limit, so the command may take up to three times the number given.
            return withSettings(
                timeout,
                [this, window, device, approve, rotate, timeout, done](SettingsScreen*) {
                    // The section lists the device once the registry's roster is read.
                    const auto rowOf = [window](const QString& nameOrId) -> std::optional<DeviceRosterPort::Row> {
                        // The section and its rows are read afresh on each call, because the list
                        // can be replaced between checks. No section, or a list not yet from the
                        // registry, counts as not found.
                        DeviceRosterSection* section = window ? window->findChild<DeviceRosterSection*>() : nullptr;
                        if (!section || !section->fromRegistry())
                            return std::nullopt;
                        // The argument may be an id or a name, and the first row that fits wins,
                        // so a name should belong to one device.
                        for (const DeviceRosterPort::Row& row : section->rows())
                            if (row.deviceId == nameOrId || row.name == nameOrId)
                                return row;
                        return std::nullopt;
                    };
                    waitFor([rowOf, device] { return rowOf(device).has_value(); }, timeout,
                            [this, window, rowOf, device, approve, rotate, timeout, done](bool listed) {
                                DeviceRosterSection* section = window->findChild<DeviceRosterSection*>();
                                if (!listed || !section)
                                    return done(QStringLiteral("error the device is not listed"));
                                // A copy, so its status can be compared with the list after the
                                // change. From here on the row is followed by its id, even if the
                                // caller gave a name.
                                const DeviceRosterPort::Row before = *rowOf(device);
                                if (approve)
                                    section->approveAccess(before.deviceId);
                                else
                                    section->revokeAccess(before.deviceId);
                                // Staff confirm a revoke, then take or leave the key rotation it
                                // offers; the answer comes once the device list shows the new
                                // standing (or the page said why not).
                                auto confirmed = std::make_shared<bool>(approve);
                                auto offered = std::make_shared<bool>(approve);
                                auto said = std::make_shared<QString>();
                                auto danger = std::make_shared<bool>(false);
                                // This condition also acts: each check takes at most one step and
                                // returns false after a press, so the page can react before the
                                // next check. A revoke with rotate presses "Revoke access", then
                                // "Rotate key", then waits for the changed status and the rotation
                                // sentence.
                                waitFor(
                                    [this, window, rowOf, before, confirmed, offered, rotate, said, danger] {
                                        if (!*confirmed) {
                                            *confirmed = pressDialogButton(QStringLiteral("Revoke access"));
                                            return false;
                                        }
                                        // Text and tone are copied out because a snackbar may be
                                        // gone by the time of the answer; what was last seen stays
                                        // in said and danger.
                                        for (ClinicalSnackbar* bar : window->findChildren<ClinicalSnackbar*>()) {
                                            *said = bar->message().simplified();
                                            *danger = bar->tone() == ClinicalStatusTone::danger;
                                        }
                                        // A message in the danger tone ends the wait at once,
                                        // whichever step it is in, instead of running into the
                                        // time limit.
                                        if (*danger)
                                            return true;
                                        if (!*offered) {
                                            *offered = pressDialogButton(rotate ? QStringLiteral("Rotate key") : QStringLiteral("Cancel"));
                                            return false;
                                        }
                                        const std::optional<DeviceRosterPort::Row> now = rowOf(before.deviceId);
                                        // A row that is missing for the moment, as while the list
                                        // reloads, is not taken for a change.
                                        if (!now || now->status == before.status)
                                            return false;
                                        // A rotation asked for ends with its own sentence.
                                        return !rotate || said->startsWith(QLatin1String("Clinic key rotated"));
                                    },
                                    timeout,
                                    [rowOf, before, said, danger, done](bool ok) {
                                        if (!ok && !*danger)
                                            return done(QStringLiteral("error timeout ") + *said);
                                        const std::optional<DeviceRosterPort::Row> now = rowOf(before.deviceId);
                                        // The answer is the verdict, the row's current status and
                                        // the last message. If the row has gone, the status part
                                        // is empty.
                                        done((*danger ? QStringLiteral("error ") : QStringLiteral("ok "))
                                             + (now ? now->status : QString()) + u' ' + *said);
                                    });
                            });
                },
                done);
        }
        if (op == QLatin1String("connect-drive")) {
            const int timeout = number(words.value(1));
            return withSettings(
                timeout,
                [this, window, timeout, done](SettingsScreen* settings) {
                    QPointer<SettingsScreen> page(settings);
                    // The Drive status is empty until it has been read, so the command waits for a
                    // value and for the page to be idle before judging it.
                    waitFor([page] { return page && page->state().drive.has_value() && !page->state().driveBusy; }, timeout,
                            [this, page, window, timeout, done](bool read) {
                                if (!read || !page)
                                    return done(QStringLiteral("error timeout reading the Drive status"));
                                // An existing connection is success already, and the button is not
                                // looked for.
                                if (page->state().drive->connected)
                                    return done(QStringLiteral("ok"));
                                QWidget* connectButton = window->findChild<QWidget*>(QStringLiteral("settings-drive-connect"));
                                if (!connectButton)
                                    return done(QStringLiteral("error no connect button: ") + page->state().drive->message);
                                QMetaObject::invokeMethod(connectButton, "activate");
                                // Holds only on a connection. An attempt that fails keeps the wait
                                // going to its limit, and the status message read then becomes the
                                // error.
                                waitFor([page] { return page && !page->state().driveBusy && page->state().drive && page->state().drive->connected; },
                                        timeout, [page, done](bool ok) {
                                            if (ok)
                                                return done(QStringLiteral("ok"));
                                            done(QStringLiteral("error ")
                                                 + (page && page->state().drive ? page->state().drive->message : QStringLiteral("timeout")));
                                        });
                            });
                },
                done);
        }
        // The commands below use the database without testing it again, so this check has to stay
        // above them.
        if (!db)
            return done(QStringLiteral("error no database"));
        // Someone works at this device: a press on its window, as every press anywhere is the
        // clinic being in use (it keeps Drive's pulls at their in-use pace).
        if (QStringList{QStringLiteral("register"), QStringLiteral("edit"), QStringLiteral("erase"), QStringLiteral("get"),
                        QStringLiteral("await"), QStringLiteral("await-gone"), QStringLiteral("sync-now")}
                .contains(op))
            pressWindow();
        if (op == QLatin1String("register")) {
            // The answer carries the value createPatient returned, for use in later commands, and
            // a stamp taken after the write has returned.
            const QString patient = db->patients().createPatient(
                SyncStoredRow{{QStringLiteral("patient_name"), SyncStoredValue(arg(1))},
                              {QStringLiteral("mobile_number"), SyncStoredValue(arg(2))}});
            return done(QStringLiteral("ok %1 %2").arg(patient, now()));
        }
        if (op == QLatin1String("edit")) {
            // Changes one field: the row holds the patient number and the named field and nothing
            // else. "edit 17 mobile_number 555" writes mobile_number "555" for patient "17"; the
            // value is passed as text.
            SyncStoredRow change{{QStringLiteral("patient_number"), SyncStoredValue(arg(1))}};
            change.insert(arg(2), SyncStoredValue(arg(3)));
            const bool written = db->patients().upsertPatient(change);
            return done(written ? QStringLiteral("ok ") + now() : QStringLiteral("error not written"));
        }
        if (op == QLatin1String("erase")) {
            MeltarisApp* app = _main->clinicalApp();
            // The callback itself may be unset, and calling an empty one would throw, so it is
            // tested along with the app.
            if (!app || !app->callbacks().patients.hub.erasePatient)
                return done(QStringLiteral("error no erasure"));
            const ErasureReceipt receipt = app->callbacks().patients.hub.erasePatient(arg(1));
            // A receipt that carries a reason means the erasure did not go through, and the reason
            // becomes the error text.
            return done(receipt.reason ? QStringLiteral("error ") + *receipt.reason : QStringLiteral("ok ") + now());
        }
        if (op == QLatin1String("get")) {
            const std::optional<JsonObject> patient = db->patients().reader().getPatient(arg(1));
            // An unknown patient is an error, while a known one with an empty field answers "ok"
            // with nothing after it.
            if (!patient)
                return done(QStringLiteral("error none"));
            return done(QStringLiteral("ok ") + fieldText(*patient, arg(2)));
        }
        if (op == QLatin1String("await") || op == QLatin1String("await-gone")) {
            const QString patientNumber = arg(2);
            const QString field = arg(3);
            const QString value = arg(4);
            const bool gone = op == QLatin1String("await-gone");
            // "await 5000 17 mobile_number 555" answers once patient 17 shows that number, or
            // reports a timeout after five seconds. The stamp is taken when a check first holds,
            // so without an event it can trail the change by about a poll interval.
            return waitFor(
                [db, patientNumber, field, value, gone] {
                    // The patient as the record screens read it (live rows only).
                    const std::optional<JsonObject> patient = db->patients().reader().getPatient(patientNumber);
                    // For await-gone the field and value words are not used; being unable to read
                    // the patient is the whole condition.
                    if (gone)
                        return !patient.has_value();
                    return patient && fieldText(*patient, field) == value;
                },
                number(words.value(1)),
                [done](bool ok) { done(ok ? QStringLiteral("ok ") + now() : QStringLiteral("error timeout")); });
        }
        if (op == QLatin1String("stopped")) {
            // Holds once the stored authorization is anything but "true", a removed setting
            // included.
            return waitFor([this] { return !authorized(); }, number(words.value(1)),
                           [done](bool ok) { done(ok ? QStringLiteral("ok") : QStringLiteral("error timeout")); });
        }
        if (op == QLatin1String("sync-now")) {
            // Home's "Sync now", as staff press it: its answer is the sentence it shows.
            HomeScreen* home = window->findChild<HomeScreen*>();
            if (!home)
                return done(QStringLiteral("error no home screen"));
            // Shared between the signal handler and the wait, which both outlive this call. It is
            // connected before syncNow, so an answer given during that very call is not missed.
            auto answered = std::make_shared<std::optional<QString>>();
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = connect(home, &HomeScreen::syncFinished, this, [answered, connection](const QString& message) {
                *answered = message.simplified();
                // The first answer counts; a later sync must not overwrite it before it is read.
                QObject::disconnect(*connection);
            });
            home->syncNow();
            return waitFor([answered] { return answered->has_value(); }, number(words.value(1)),
                           [answered, connection, done](bool ok) {
                               // After a timeout the handler is still connected, and is removed
                               // here so a late answer finds nobody listening.
                               QObject::disconnect(*connection);
                               if (!ok)
                                   return done(QStringLiteral("error timeout"));
                               // Success and failure arrive through the same signal, so the start
                               // of the sentence decides between "ok" and "error".
                               done((answered->value().startsWith(QLatin1String("Sync failed")) ? QStringLiteral("error ")
                                                                                                  : QStringLiteral("ok "))
                                    + answered->value());
                           });
        }
        if (op == QLatin1String("flushed")) {
            // Every record this device saved is on Drive: its Drive outbox is empty.
            MeltarisApp* app = _main->clinicalApp();
            if (!app || !app->callbacks().syncDiagnostics || !app->callbacks().syncDiagnostics->pendingDriveEventCount)
                return done(QStringLiteral("error no Drive outbox"));
            // Copied, so the condition can go on calling it without reaching through the app
            // again.
            auto pending = app->callbacks().syncDiagnostics->pendingDriveEventCount;
            return waitFor([pending] { return pending() == 0; }, number(words.value(1)),
                           [done](bool ok) { done(ok ? QStringLiteral("ok ") + now() : QStringLiteral("error timeout")); });
        }
        if (op == QLatin1String("diagnostics")) {
            // What Sync diagnostics shows of the exchange: peers, refusals, the Drive outbox.
            MeltarisApp* app = _main->clinicalApp();
            if (!app || !app->callbacks().syncDiagnostics)
                return done(QStringLiteral("error no diagnostics"));
            // The task's closure holds this shared pointer, which keeps the environment alive
            // until the reading has finished.
            const std::shared_ptr<const SyncDiagnosticsEnvironment> d = app->callbacks().syncDiagnostics;
            // The readings are gathered in a UiTask, and the command answers from the task's
            // outcome, not when this call returns.
            return UiTask::run(
                this,
                [d] {
                    QStringList parts;
                    const auto add = [&parts](const char* name, const auto& read) {
                        // Each reading is guarded by itself, so one that fails shows its reason in
                        // brackets and the others still appear, as in "peers=2 refused=(reason)".
                        try {
                            parts.append(QString::fromLatin1(name) + u'=' + read());
                        } catch (...) {
                            parts.append(QString::fromLatin1(name) + QStringLiteral("=(") + failureText(std::current_exception()) + u')');
                        }
                    };
                    // A reading the environment does not offer is left out of the line, which
                    // keeps it distinct from a count of 0.
                    if (d->connectedPeerCount)
                        add("peers", [&] { return QString::number(d->connectedPeerCount()); });
                    if (d->inboundQuarantineCount)
                        add("refused", [&] { return QString::number(d->inboundQuarantineCount()); });
                    if (d->listInboundQuarantine)
                        add("refusals", [&] {
                            // A row may name its code under any of three keys, and those present
                            // are all taken. Repeats are dropped with the first order kept: codes
                            // a, b, a give "a,b".
                            QStringList codes;
                            for (const JsonObject& row : d->listInboundQuarantine())
                                for (const char* key : {"reason", "error_code", "code"})
                                    if (row.contains(QString::fromLatin1(key)))
                                        codes.append(row.value(QString::fromLatin1(key)).toString());
                            codes.removeDuplicates();
                            return codes.join(u',');
                        });
                    if (d->pendingDriveEventCount)
                        add("drive_pending", [&] { return QString::number(d->pendingDriveEventCount()); });
                    if (d->parkedDriveEventCount)
                        add("drive_parked", [&] { return QString::number(d->parkedDriveEventCount()); });
                    if (d->outboundQuarantineCount)
                        add("outbound_refused", [&] { return QString::number(d->outboundQuarantineCount()); });
                    // No stored error reads as empty. The text may contain spaces, so the answer
                    // cannot be taken apart at spaces alone.
                    if (d->driveLastUploadError)
                        add("drive_error", [&] { return d->driveLastUploadError().value_or(QString()).simplified(); });
                    if (d->authorizedDevices)
                        add("devices", [&] { return QString::number(d->authorizedDevices().size()); });
                    return parts.join(u' ');
                },
                [done](UiTask::Outcome<QString> outcome) {
                    // The value exists only when the task succeeded; otherwise the stored
                    // exception is turned into the error text.
                    done(outcome.ok() ? QStringLiteral("ok ") + *outcome.value : QStringLiteral("error ") + failureText(outcome.failure));
                });
        }
        // Reached when no command above matched. Without a database an unknown word has already
        // been answered with "error no database".
        done(QStringLiteral("error unknown command ") + op);
    } catch (...) {
        // A failure thrown while starting a command still produces an answer, so the queue moves
        // on to the next one.
        done(QStringLiteral("error ") + failureText(std::current_exception()));
    }
}
