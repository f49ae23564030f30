#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

// A section that callers enter one at a time, in the order they asked (a ticket queue): the
// chain of completions of the single-loop design, for threads. A caller that already holds the
// section on its own thread runs inline, so a section may call code that enters it again. A
// body that fails releases the section like one that succeeds; only its own caller sees the
// failure.
class OrderedSection {
public:
    OrderedSection() = default;
    OrderedSection(const OrderedSection&) = delete;
    OrderedSection& operator=(const OrderedSection&) = delete;

    template <class F>
    auto run(F&& body)
    {
        Ticket ticket(*this);
        return std::forward<F>(body)();
    }

    // Sections queued or running (inline re-entries not counted).
    int count() const;
    bool heldByThisThread() const;

private:
    struct Ticket {
        explicit Ticket(OrderedSection& section);
        ~Ticket();
        OrderedSection& section;
        bool nested = false;
    };

    mutable std::mutex _mutex;
    std::condition_variable _turn;
    unsigned long long _next = 0;
    unsigned long long _serving = 0;
    int _count = 0;
    std::thread::id _owner;
};
