#pragma once

#include <functional>
#include <memory>

class AppEventBus;
class Clock;
class LocalDbService;
class QWidget;

// What the OPD queue screen and the waiting-room display need of the services, handed in so
// that tests drive both over a clinic database of their own. Database calls run off the UI
// thread; the rest on it.
struct OpdQueueScreensEnvironment {
    LocalDbService* db = nullptr;
    AppEventBus* bus = nullptr;
    std::shared_ptr<const Clock> clock;
    // Opens (or brings forward) the waiting-room display in a window of its own; the queue
    // screen is the context. Unset: the display is pushed over the queue screen instead.
    std::function<void(QWidget* context)> showDisplay;
};
