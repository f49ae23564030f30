/*
 * Counts the events a pass sends, then blocks the sending thread until the peer answers for that
 * pass or the wait ends. confirm and deliver meet in _answers under one mutex, keyed by peer and
 * pass, so deliver has to run on another thread than the waiting confirm.
 */
#include "services/lan/lan_history_acks.h"

#include "runtime/secure_random.h"

namespace {
// The separator keeps pairs apart: without it "ab" with "c" and "a" with "bc" would share a key.
QString keyOf(const QString& peerId, const QString& passId) { return peerId + u'\n' + passId; }
}  // namespace

JsonObject LanHistoryAcks::mark(const QString& passId, std::int64_t events)
{
    return JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_HISTORY_MARK"))},
                      {QStringLiteral("pass_id"), JsonValue(passId)},
                      {QStringLiteral("events"), JsonValue(qint64(events))}};
}

LanHistoryAcks::CountingSender LanHistoryAcks::counting(Sender send)
{
    // Shared, so copies of the sender and the returned struct all see one total.
    auto events = std::make_shared<std::atomic<std::int64_t>>(0);
    Sender counted = [send = std::move(send), events](const JsonObject& message) {
        // Pages of 200 and 50 events make 250; messages of other types add nothing.
        if (message.value(QStringLiteral("type")).toString() == QLatin1String("SYNC_EVENT_BATCH"))
            *events += message.value(QStringLiteral("sync_batch_v2")).toObject().value(QStringLiteral("events")).toArray().size();
        return send(message);
    };
    return CountingSender{std::move(counted), events};
}

JsonObject LanHistoryAcks::ack(const QString& passId, bool applied)
{
    return JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_HISTORY_ACK"))},
                      {QStringLiteral("pass_id"), JsonValue(passId)},
                      {QStringLiteral("status"), JsonValue(applied ? QStringLiteral("applied") : QStringLiteral("short"))}};
}

bool LanHistoryAcks::confirm(const QString& peerId, const Sender& send, const std::function<bool()>& isCurrent,
                             std::int64_t events, std::chrono::milliseconds wait)
{
    const QString passId = SecureRandom::uuidV4();
    const QString key = keyOf(peerId, passId);
    // Sent before the lock is taken, so deliver is not held up. An answer that comes early waits
    // in the map and the loop finds it at once.
    if (!send || !send(mark(passId, events)))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(_mutex);
    while (!_answers.contains(key)) {
        if ((isCurrent && !isCurrent()) || std::chrono::steady_clock::now() >= deadline)
            return false;
        // The session's fence has no signal of its own: it is looked at every 100 ms.
        _heard.wait_for(lock, std::chrono::milliseconds(100));
    }
    return _answers.take(key) == 1;
}

void LanHistoryAcks::deliver(const QString& peerId, const QString& passId, bool applied)
{
    {
        std::lock_guard lock(_mutex);
        if (_answers.size() > 1024)
            _answers.clear();  // answers nobody waits for (a forged or late one) never pile up
        _answers.insert(keyOf(peerId, passId), applied ? 1 : 0);
    }
    // Several passes may be waiting on different keys, so waking just one could miss the right
    // one.
    _heard.notify_all();
}
