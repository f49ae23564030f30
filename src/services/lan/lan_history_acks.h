#pragma once

#include "runtime/json_value.h"

#include <QHash>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>

// The peer's word that a reconciliation pass arrived whole: after its closing status the sender
// sends {type "SYNC_HISTORY_MARK", pass_id, events} (the number of events its pages carried) and
// waits; the peer, having handled every message before the mark (they run in order), answers
// {type "SYNC_HISTORY_ACK", pass_id, status "applied" | "short"}: "short" when it received fewer
// page events from that sender since its last mark, or one of them was neither applied (or found
// stale or a duplicate) nor durably quarantined. Only an "applied" answer lets the sender move
// the peer's progress on, so a lost page or a failed apply is sent again by the next pass.
// Thread-safe.
class LanHistoryAcks {
public:
    static constexpr std::chrono::seconds DefaultWait{120};

    using Sender = std::function<bool(const JsonObject&)>;

    // A pass's sender that counts the events of the SYNC_EVENT_BATCH pages it sends.
    struct CountingSender {
        Sender send;
        std::shared_ptr<std::atomic<std::int64_t>> events;
    };
    static CountingSender counting(Sender send);

    // Sends the mark (with `events`) and waits for the peer's answer while `isCurrent` holds, at
    // most `wait`; true only for "applied".
    bool confirm(const QString& peerId, const Sender& send, const std::function<bool()>& isCurrent, std::int64_t events,
                 std::chrono::milliseconds wait = DefaultWait);
    // The answer heard from a peer.
    void deliver(const QString& peerId, const QString& passId, bool applied);

    static JsonObject mark(const QString& passId, std::int64_t events);
    static JsonObject ack(const QString& passId, bool applied);

private:
    std::mutex _mutex;
    std::condition_variable _heard;
    QHash<QString, int> _answers;  // peer + "\n" + pass id -> 1 applied, 0 short
};
