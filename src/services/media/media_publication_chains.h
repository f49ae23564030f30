#pragma once

#include <QHash>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Per-key serialisation of the media store's publications and remote mutations, and
// the restore exclusion over both. Actions on one key run one at a time in the order
// they arrived (a ticket per caller); actions on different keys run at once. While
// the exclusion is held every new entry is refused, and the exclusion's own action
// starts only once every entry that arrived before it has finished. A failed action
// never blocks the next one on its key.
class MediaPublicationChains {
public:
    enum class Family { Publication, RemoteMutation };

    // Runs action when the key's turn comes. refuse is called (under no lock) when
    // the exclusion is held at arrival and must throw; admit runs at the turn, before
    // the action, and may throw to skip it.
    void run(Family family, const QString& key, const std::function<void()>& refuse,
             const std::function<void()>& admit, const std::function<void()>& action);

    // Sets the exclusion (refuse is called and must throw when it is already held),
    // waits for every queued entry of both families, runs action and clears it.
    void runExclusive(const std::function<bool()>& alsoRefuse, const std::function<void()>& refuse,
                      const std::function<void()>& action);

    bool exclusionHeld() const;
    // For tests: entries of one key that are queued or running.
    int pending(Family family, const QString& key) const;

private:
    struct Chain {
        std::uint64_t next = 0;
        std::uint64_t serving = 0;
    };
    QHash<QString, Chain>& chains(Family family) { return family == Family::Publication ? _publication : _remote; }

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    QHash<QString, Chain> _publication;
    QHash<QString, Chain> _remote;
    bool _exclusion = false;
};
