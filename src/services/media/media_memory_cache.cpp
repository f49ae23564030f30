/*
 * Keeps plaintext in a list ordered by when it was stored and drops from the front when a limit is
 * passed; reading hands out a separate copy and does not renew an entry's place.
 */
#include "services/media/media_memory_cache.h"

void MediaMemoryCache::remove(const QString& key)
{
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if (it->first == key) {
            _totalBytes -= qsizetype(it->second.size());
            _entries.erase(it);
            return;
        }
    }
}

bool MediaMemoryCache::remember(const QString& key, QByteArrayView bytes)
{
    remove(key);
    if (bytes.isEmpty() || bytes.size() > kMaximumTotalBytes)
        return false;
    _entries.emplace_back(key, SecureBuffer(bytes));
    _totalBytes += bytes.size();
    // With 5 MiB held, adding 4 MiB makes 9, so front entries go until at most 8 remain; the new
    // entry fits alone and survives.
    while (int(_entries.size()) > kMaximumEntries || _totalBytes > kMaximumTotalBytes) {
        _totalBytes -= qsizetype(_entries.front().second.size());
        _entries.pop_front();
    }
    return !_entries.empty() && _entries.back().first == key;
}

std::optional<SecureBuffer> MediaMemoryCache::copyOf(const QString& key) const
{
    for (const auto& [k, v] : _entries)
        if (k == key)
            return v.clone();
    return std::nullopt;
}
