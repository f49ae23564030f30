#pragma once

#include "runtime/json_value.h"
#include "screens/front_desk/opd_queue_screens_environment.h"
#include "services/app_event_subscription.h"
#include "services/appointments/queue_entry.h"

#include <QList>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <optional>

class Clock;
class ClinicalIconButton;
class LocalDbService;

// The waiting-room display of today's queue: the token in consult in very large type (or "—"
// and "Please wait"), then up to four next tokens. It reads the day's rows on opening, on every
// "appointment_updated" and every 3 seconds; loads are numbered, and a load that finishes after
// a newer one has been shown is dropped. The board scales itself down to fit small windows.
class QueueDisplayScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kReloadIntervalMs = 3000;
    // The serving token's size on a window tall enough for the whole board.
    static constexpr double kTokenPoints = 160;

    // What one load gives the board: the day's rows, and the entry in consult and the next
    // ones derived from them once, off the window's thread.
    struct Reading {
        QList<JsonObject> rows;
        std::optional<QueueEntry> serving;
        QList<QueueEntry> next;
        static Reading of(QList<JsonObject> rows);
    };
    // One load as the display runs it on the thread pool; StateError when no database is open.
    static Reading read(LocalDbService* db, const Clock& clock);

    explicit QueueDisplayScreen(OpdQueueScreensEnvironment env, QWidget* parent = nullptr);
    ~QueueDisplayScreen() override;

    const QList<JsonObject>& rows() const { return _shownReading.rows; }
    // What the board shows now.
    QString servingText() const;  // the token, or "—"
    QString servingName() const;  // the patient, or "Please wait"
    QStringList nextTokens() const;
    // The size the serving token is drawn at (points), after scaling to the window.
    double tokenPoints() const;
    // Loads started, and the number of the load shown now (0 before the first).
    std::uint64_t loadsStarted() const { return _issued; }
    std::uint64_t loadShown() const { return _shown; }
    std::uint64_t timerReloads() const { return _timerReloads; }
    const QTimer& reloadTimer() const { return _timer; }

    void reload();
    // Closes the display: off the navigator when it was pushed there, else its window.
    void closeDisplay();
    // Applies the rows of load `number` as a load finishing would (tests order finishes with it).
    void finishLoad(std::uint64_t number, QList<JsonObject> rows);
    void finishLoad(std::uint64_t number, Reading reading);

Q_SIGNALS:
    // After each load that was shown.
    void shown();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    class Board;
    void stop();

    OpdQueueScreensEnvironment _env;
    Reading _shownReading;
    QTimer _timer;
    AppEventSubscription _subscription;
    std::uint64_t _issued = 0;
    std::uint64_t _shown = 0;
    std::uint64_t _timerReloads = 0;
    ClinicalIconButton* _close = nullptr;
    Board* _board = nullptr;
};
