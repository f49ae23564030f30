#pragma once

#include "runtime/listener_list.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class SyncAdmissionRoster;

// When the process reads the admission roster from the registry: every transport admits
// through that one roster, so its reads are asked for here, by whatever learns that it may be
// out of date, and run one at a time on a worker of their own.
//  - requestRead: the registry confirmed this device's authorization (a gate pass, a lease
//    renewal) or this device changed another device's standing (approved, promoted, revoked);
//    a read follows at once.
//  - reportUnknownDevice: an event, a pulse or a peer named a device the roster does not admit;
//    a read follows, at most one per `unknownDeviceGap` after the last one began.
//  - the schedule: once a read ran, the next one is due `emptyInterval` later while the roster
//    is empty and `interval` later otherwise.
// Scheduled and unknown-device reads run only while `allowed` says so (a transport lease is in
// force). A request made while a read runs gets one more read after it. The read itself (the
// registry call and the adoption) is `read`; its failures are its own to log.
class SyncAdmissionRosterReads {
public:
    struct Timing {
        std::chrono::milliseconds interval{1'800'000};
        std::chrono::milliseconds emptyInterval{60'000};
        std::chrono::milliseconds unknownDeviceGap{10'000};
    };
    using Read = std::function<bool()>;

    SyncAdmissionRosterReads(Read read, std::shared_ptr<SyncAdmissionRoster> roster, std::function<bool()> allowed,
                             Timing timing);
    SyncAdmissionRosterReads(Read read, std::shared_ptr<SyncAdmissionRoster> roster, std::function<bool()> allowed);
    ~SyncAdmissionRosterReads();
    SyncAdmissionRosterReads(const SyncAdmissionRosterReads&) = delete;
    SyncAdmissionRosterReads& operator=(const SyncAdmissionRosterReads&) = delete;

    void requestRead();
    void reportUnknownDevice();
    // A read on the caller's thread (Sync now); answers whether a roster was adopted.
    bool readNow();

    // Reads finished so far, and a listener told after each (with whether it adopted a roster),
    // on the thread that ran it.
    std::uint64_t completedReads() const;
    int addReadListener(std::function<void(bool adopted)> listener);
    void removeReadListener(int handle);

private:
    using Steady = std::chrono::steady_clock;
    void run();
    bool readAndRecord();

    Read _read;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    std::function<bool()> _allowed;
    Timing _timing;
    int _unknownListener = 0;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _requested = false;
    std::optional<Steady::time_point> _unknownDue;
    std::optional<Steady::time_point> _scheduledDue;
    std::optional<Steady::time_point> _lastReadStart;
    std::uint64_t _completed = 0;
    bool _stopping = false;
    ListenerList<bool> _listeners;
    std::thread _worker;  // last: it starts once the rest is in place
};
