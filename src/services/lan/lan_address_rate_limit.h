#pragma once

#include <QHostAddress>
#include <cstdint>
#include <deque>
#include <map>

// How often one address may do something (open a connection, ask for access) within a rolling
// span: each call that is not limited counts. Past 4,096 addresses the windows start afresh.
class LanAddressRateLimit {
public:
    LanAddressRateLimit(std::int64_t spanMs, int limit) : _spanMs(spanMs), _limit(limit) {}

    // True when `address` has used up its share of the span ending at `nowMs`; otherwise the
    // call is counted.
    bool limited(const QHostAddress& address, std::int64_t nowMs);

private:
    std::int64_t _spanMs;
    int _limit;
    std::map<QString, std::deque<std::int64_t>> _window;
};
