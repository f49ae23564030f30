#pragma once

#include "runtime/secure_buffer.h"

#include <QString>
#include <list>
#include <optional>
#include <utility>

// A small bounded cache of media plaintext kept by media signalling: at most 24
// entries and 8 MiB in all, the oldest forgotten first. Cached copies are wiped when
// they are forgotten. Not thread-safe: one owner uses it.
class MediaMemoryCache {
public:
    static constexpr qsizetype kMaximumTotalBytes = 8 * 1024 * 1024;
    static constexpr int kMaximumEntries = 24;

    // Whether the bytes are now cached under the key (empty or over 8 MiB: false, and
    // the key's earlier entry is forgotten either way).
    bool remember(const QString& key, QByteArrayView bytes);
    void remove(const QString& key);
    std::optional<SecureBuffer> copyOf(const QString& key) const;
    int length() const { return int(_entries.size()); }
    qsizetype totalBytes() const { return _totalBytes; }

private:
    std::list<std::pair<QString, SecureBuffer>> _entries;  // oldest first
    qsizetype _totalBytes = 0;
};
