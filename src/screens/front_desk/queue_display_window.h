#pragma once

#include "screens/front_desk/opd_queue_screens_environment.h"

#include <QPointer>
#include <QWidget>

class QueueDisplayScreen;

// The waiting-room display in a top-level window of its own, so that the desk keeps working in
// the main window: full screen on another screen when the computer has a second one, else a
// plain window beside the program. Escape or the display's close control closes it; closing
// it leaves the main window, and closing the main window leaves it. One at a time: showing it
// again brings the open one forward.
class QueueDisplayWindow : public QWidget {
    Q_OBJECT
public:
    // `context` is the screen that asked (its screen is the one the display avoids).
    static QueueDisplayWindow* show(QWidget* context, const OpdQueueScreensEnvironment& env);
    static QueueDisplayWindow* current();

    QueueDisplayScreen* display() const { return _display; }

private:
    explicit QueueDisplayWindow(const OpdQueueScreensEnvironment& env);

    QueueDisplayScreen* _display = nullptr;
};
