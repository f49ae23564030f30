#pragma once

#include <QtGlobal>
#include <atomic>

// What a LAN session shares with the workers that send on it: whether it is still open, the
// bytes they queued that the network thread has not written yet, and how far its reconciliation
// pass got.
struct LanSessionHandle {
    enum Reconcile : int { idle, running, complete, unfinished };
    std::atomic_bool open{true};
    std::atomic<qint64> pending{0};
    std::atomic<int> reconcile{idle};
};
