/*
 * Flushes a batch of paths and reports one result for each. The calling thread first reduces the
 * list to distinct paths, then works through them together with its helper threads, which all draw
 * from one shared counter. Results are spread back over the original positions after every helper
 * has been joined.
 */
#include "services/media/concurrent_file_sync.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <system_error>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// A read-only descriptor is enough for fsync and is also how a folder can be opened. An
// interrupted open is retried; any other failure counts as not flushed.
bool syncOne(const QByteArray& native, ConcurrentFileSync::CachedPages pages)
{
    int fd = -1;
    do {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    if (ok && pages == ConcurrentFileSync::CachedPages::drop)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // a hint: clean pages only
    ::close(fd);
    return ok;
}

}  // namespace

std::vector<bool> ConcurrentFileSync::syncAll(const QStringList& paths, CachedPages pages)
{
    std::vector<QByteArray> distinct;
    // Maps each input position to its distinct entry: for a, b, a the distinct list is a, b and
    // the slots are 0, 1, 0.
    std::vector<std::size_t> slot(std::size_t(paths.size()));
    QHash<QString, std::size_t> seen;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const auto it = seen.constFind(paths.at(i));
        if (it != seen.constEnd()) {
            slot[std::size_t(i)] = *it;
            continue;
        }
        slot[std::size_t(i)] = distinct.size();
        seen.insert(paths.at(i), distinct.size());
        distinct.push_back(QFile::encodeName(paths.at(i)));
    }
    // char, not bool: the threads write neighbouring elements.
    std::vector<char> done(distinct.size(), 0);
    const std::size_t threads = std::min<std::size_t>(distinct.size(), kMaximumThreads);
    if (threads <= 1) {
        for (std::size_t i = 0; i < distinct.size(); ++i)
            done[i] = syncOne(distinct[i], pages) ? 1 : 0;
    } else {
        // Each fetch_add hands out an index once, so no two threads flush the same entry or write
        // the same result.
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t i = next.fetch_add(1); i < distinct.size(); i = next.fetch_add(1))
                done[i] = syncOne(distinct[i], pages) ? 1 : 0;
        };
        std::vector<std::thread> pool;
        // One fewer than the thread count, because the calling thread runs the same work itself.
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t)
                pool.emplace_back(work);
        } catch (const std::system_error&) {
            // No thread to spare: the ones started and this one do the rest.
        }
        work();
        for (std::thread& t : pool)
            t.join();
    }
    std::vector<bool> out(std::size_t(paths.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = done[slot[i]] != 0;
    return out;
}
