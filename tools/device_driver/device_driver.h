#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

class HalvyraMain;
class LocalDbService;
class QMainWindow;
class QSocketNotifier;
class SettingsScreen;

// Drives one running program from its standard input, a command a line, and answers each on its
// standard output with one line that starts with "ok" or "error". The program is the one the
// application's entry starts (HalvyraMain over compose()); the driver only does what staff would
// do through its screens (the setup screen, Settings' Drive card and device list) and its record
// services, and reports what the program did. Commands run one at a time, in order; a command
// that waits, waits for the program's own change notices and states, up to the bound the command
// names (milliseconds), and answers "error timeout" past it. Times are this machine's wall clock
// in microseconds since the epoch ("t=").
//
//   ready MS                      the start-up has its answer and the gate's first pass is done:
//                                 "ok setup" (the setup screen shows) or "ok home"
//   setup MS GROUP NAME JOIN [BOOTSTRAP]   fills the setup screen and saves: "ok joined" once the
//                                 device is authorized, "ok waiting" while it waits for approval
//   joined MS                     waits until the device is authorized and the setup screen gone
//   device-id                     "ok <registry device id>"
//   approve MS DEVICE             the Devices section's Approve (DEVICE: its id or name)
//   revoke MS DEVICE [rotate]     its Revoke access, confirmed, and the clinic key rotation it then
//                                 offers taken ("rotate") or declined: "ok <new status> <sentence>"
//                                 once the device list shows the new standing
//   connect-drive MS              Settings' "Connect Google Drive": "ok" once connected
//   register NAME MOBILE          a new patient: "ok <patient number> t=..."
//   edit NUMBER FIELD VALUE       changes one field, as the edit form saves it: "ok t=..."
//   erase NUMBER                  erases the patient for good: "ok" or "error <reason>"
//   get NUMBER FIELD              "ok <value>" ("ok" and nothing for an empty one), "error none"
//   await MS NUMBER FIELD VALUE   waits until the patient's field holds VALUE: "ok t=..."
//   await-gone MS NUMBER          waits until no live patient has this number: "ok t=..."
//   stopped MS                    waits until the device says it stopped syncing with the clinic
//   sync-now MS                   Home's "Sync now": "ok <sentence>" ("error" for a failed sync)
//   flushed MS                    waits until this device's Drive outbox is empty: "ok t=..."
//   diagnostics                   what Sync diagnostics shows of the exchange, one line
//   quit                          ends the program as closing its window does
// Values are percent-encoded (a space is "%20").
class DeviceDriver : public QObject {
    Q_OBJECT
public:
    DeviceDriver(HalvyraMain* main, QMainWindow* window);
    ~DeviceDriver() override;

private:
    using Done = std::function<void(const QString& answer)>;

    void readInput();
    void runNext();
    void run(const QStringList& words, Done done);
    void answer(const QString& line);

    // Calls `done(true)` once `ready` holds (checked now, at each change notice of the clinic
    // database and every 25 ms), `done(false)` after `timeoutMs`.
    void waitFor(std::function<bool()> ready, int timeoutMs, std::function<void(bool)> done);
    // The Settings page, opened from Home when it is not open, once it has loaded.
    void withSettings(int timeoutMs, std::function<void(SettingsScreen*)> then, Done failed);
    // A press on the window's own frame (no control under it).
    void pressWindow();
    // Presses the visible button with this label in an open dialog; false when there is none.
    bool pressDialogButton(const QString& label);

    LocalDbService* database() const;
    bool authorized() const;

    QPointer<HalvyraMain> _main;
    QPointer<QMainWindow> _window;
    std::unique_ptr<QSocketNotifier> _input;
    QByteArray _pending;
    std::deque<QStringList> _queue;
    bool _running = false;
    QTimer _poll;
    std::vector<std::function<void()>> _waiters;
    int _changeSubscription = 0;
};
