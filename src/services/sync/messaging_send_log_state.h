#pragma once

#include <QString>
#include <cstdint>

// The decoded shared setting "messaging_send_log_v1": the day the count belongs to
// ("yyyy-MM-dd", or empty), the sends on that day and the time of the last send in
// milliseconds since the epoch. The empty state is an empty day with zeros.
struct MessagingSendLogState {
    QString day;
    std::int64_t count = 0;
    std::int64_t lastSentMs = 0;

    bool operator==(const MessagingSendLogState&) const = default;
};
