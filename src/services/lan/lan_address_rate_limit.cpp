/*
 * Keeps the times of each address's counted calls, oldest first, so that those a full span old
 * drop off the front.
 */
#include "services/lan/lan_address_rate_limit.h"

bool LanAddressRateLimit::limited(const QHostAddress& address, std::int64_t nowMs)
{
    auto& times = _window[address.toString()];
    while (!times.empty() && nowMs - times.front() >= _spanMs)
        times.pop_front();
    if (int(times.size()) >= _limit)
        return true;
    times.push_back(nowMs);
    if (_window.size() > 4096)
        _window.clear();
    return false;
}
