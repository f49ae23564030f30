/*
 * Gives each caller a numbered turn on its family and key under one mutex, then runs the caller's
 * callbacks with that mutex released, alsoRefuse excepted. One condition variable wakes both
 * callers waiting for a turn and an exclusion waiting for the maps to empty.
 */
#include "services/media/media_publication_chains.h"

void MediaPublicationChains::run(Family family, const QString& key, const std::function<void()>& refuse,
                                 const std::function<void()>& admit, const std::function<void()>& action)
{
    std::uint64_t ticket = 0;
    {
        std::unique_lock lock(_mutex);
        if (_exclusion) {
            lock.unlock();
            refuse();
            return;
        }
        ticket = chains(family)[key].next++;
        _changed.wait(lock, [&] { return chains(family)[key].serving == ticket; });
    }
    auto release = [&] {
        std::lock_guard lock(_mutex);
        Chain& chain = chains(family)[key];
        ++chain.serving;
        // Two callers hold tickets 0 and 1 with next at 2; serving reaches 2 after the second, and
        // the entry goes. Without the removal the maps would never be empty and runExclusive would
        // wait forever.
        if (chain.serving == chain.next)
            chains(family).remove(key);
        _changed.notify_all();
    };
    try {
        admit();
        action();
    } catch (...) {
        release();
        throw;
    }
    release();
}

void MediaPublicationChains::runExclusive(const std::function<bool()>& alsoRefuse, const std::function<void()>& refuse,
                                          const std::function<void()>& action)
{
    {
        std::unique_lock lock(_mutex);
        if (_exclusion || alsoRefuse()) {
            lock.unlock();
            refuse();
            return;
        }
        // Set before the wait, so later arrivals are refused and the maps can only drain.
        _exclusion = true;
        _changed.wait(lock, [&] { return _publication.isEmpty() && _remote.isEmpty(); });
    }
    auto clear = [&] {
        std::lock_guard lock(_mutex);
        _exclusion = false;
        _changed.notify_all();
    };
    try {
        action();
    } catch (...) {
        clear();
        throw;
    }
    clear();
}

bool MediaPublicationChains::exclusionHeld() const
{
    std::lock_guard lock(_mutex);
    return _exclusion;
}

int MediaPublicationChains::pending(Family family, const QString& key) const
{
    std::lock_guard lock(_mutex);
    const auto& map = family == Family::Publication ? _publication : _remote;
    const auto it = map.constFind(key);
    return it == map.cend() ? 0 : int(it->next - it->serving);
}
