#pragma once

#include "services/sync/messaging_send_log_state.h"

#include <QString>
#include <cstdint>
#include <optional>

// The one text form of the shared setting "messaging_send_log_v1": a JSON object
// with exactly "day", "count" and "lastSentMs". Values arrive from peers, so the
// text passes the wire preflight before it is read. Refusals are FormatError with
// the "messaging_send_log_" codes.
class MessagingSendLogCodec {
public:
    static constexpr std::int64_t maxCount = 150;
    static constexpr std::int64_t maxLastSentMs = 4'102'444'800'000LL; // 2100-01-01T00:00:00Z

    // The text with the members day, count and lastSentMs in that order.
    static QString encode(const MessagingSendLogState& state);
    // None or blank text gives the empty state. With nowMs, a last send after it is
    // refused as out of bounds.
    static MessagingSendLogState decode(const std::optional<QString>& text,
                                        std::optional<std::int64_t> nowMs = std::nullopt);
    // Decoded against the current time, then encoded again.
    static QString canonicalize(const QString& text);
    static QString canonicalize(const QString& text, std::int64_t nowMs);
};
