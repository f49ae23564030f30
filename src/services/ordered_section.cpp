/*
 * Lets threads through one at a time in the order they took a number; count covers the holder and
 * those waiting.
 */
#include "services/ordered_section.h"

OrderedSection::Ticket::Ticket(OrderedSection& s) : section(s)
{
    std::unique_lock lock(s._mutex);
    // The holder would wait for itself forever, so its inner ticket takes no number and releases
    // nothing.
    if (s._owner == std::this_thread::get_id()) {
        nested = true;
        return;
    }
    const unsigned long long mine = s._next++;
    ++s._count;
    s._turn.wait(lock, [&] { return s._serving == mine; });
    s._owner = std::this_thread::get_id();
}

OrderedSection::Ticket::~Ticket()
{
    if (nested)
        return;
    {
        std::lock_guard lock(section._mutex);
        section._owner = std::thread::id();
        ++section._serving;
        --section._count;
    }
    // Wakes all waiters, since only the one whose number is now served can go on.
    section._turn.notify_all();
}

int OrderedSection::count() const
{
    std::lock_guard lock(_mutex);
    return _count;
}

bool OrderedSection::heldByThisThread() const
{
    std::lock_guard lock(_mutex);
    return _owner == std::this_thread::get_id();
}
