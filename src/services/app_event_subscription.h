#pragma once

#include <memory>

// A listener's hold on the event bus. Cancelling it (or destroying it) stops
// delivery at once, also of events already on their way.
class AppEventSubscription {
public:
    struct Listener;

    AppEventSubscription() = default;
    explicit AppEventSubscription(std::shared_ptr<Listener> listener) : _listener(std::move(listener)) {}
    ~AppEventSubscription() { cancel(); }
    AppEventSubscription(AppEventSubscription&&) noexcept = default;
    AppEventSubscription& operator=(AppEventSubscription&& other) noexcept
    {
        if (this != &other) {
            cancel();
            _listener = std::move(other._listener);
        }
        return *this;
    }
    AppEventSubscription(const AppEventSubscription&) = delete;
    AppEventSubscription& operator=(const AppEventSubscription&) = delete;

    void cancel();
    bool isActive() const;

private:
    std::shared_ptr<Listener> _listener;
};
