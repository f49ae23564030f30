#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

// Callbacks registered under handles, thread-safe. `snapshot` copies them out so
// that they are called outside any lock (and a listener may unsubscribe another).
template <typename... Args>
class ListenerList {
public:
    using Listener = std::function<void(Args...)>;

    int add(Listener listener)
    {
        std::lock_guard lock(_mutex);
        const int handle = ++_next;
        _listeners.emplace(handle, std::move(listener));
        return handle;
    }
    void remove(int handle)
    {
        std::lock_guard lock(_mutex);
        _listeners.erase(handle);
    }
    std::vector<Listener> snapshot() const
    {
        std::lock_guard lock(_mutex);
        std::vector<Listener> out;
        out.reserve(_listeners.size());
        for (const auto& [handle, listener] : _listeners)
            out.push_back(listener);
        return out;
    }
    void notify(Args... args) const
    {
        for (const Listener& listener : snapshot())
            listener(args...);
    }

private:
    mutable std::mutex _mutex;
    int _next = 0;
    std::map<int, Listener> _listeners;
};
