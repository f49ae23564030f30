/*
 * Reads, hashes and copies files through POSIX descriptors, and runs checks on several threads
 * while keeping the order of failures predictable. Hash remembers a failed step until finish, so
 * the streaming loops test it once at the end. copyWithSha256 uses sideBySide to run the caller's
 * work during the fsync. Exceptions on threads started here are caught there, kept, and rethrown
 * on the calling thread after the join.
 */
#include "services/backup/clinic_file_digest.h"

#include "runtime/durable_write_hook.h"
#include "runtime/background_lane.h"
#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <exception>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>
#include <openssl/evp.h>
#include <unistd.h>

namespace {
constexpr qsizetype kChunk = 1 << 20;

// ok is sticky: after a failed allocation, init or update, later updates do nothing and finish
// returns nullopt. ctx must stay declared before ok, because members are initialised in
// declaration order and ok uses it.
struct Hash {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    void update(const char* data, qsizetype n) { ok = ok && EVP_DigestUpdate(ctx.get(), data, size_t(n)) == 1; }
    std::optional<QString> finish()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 32)
            return std::nullopt;
        return ByteCodecs::hexEncode(QByteArrayView(reinterpret_cast<const char*>(out), len));
    }
};

// Closes its descriptor on every way out; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// May return fewer bytes than asked for; 0 is the end of the file. Only an interrupted call is
// repeated.
ssize_t readSome(int fd, char* buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// write may accept only part of the data: if 1,000,000 of 1,048,576 bytes are taken, the loop goes
// on with the remaining 48,576.
bool writeAll(int fd, const char* data, qsizetype size)
{
    DurableWriteHook::note();
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}
}  // namespace

ClinicFileDigest::Result ClinicFileDigest::sha256File(const QString& path)
{
    Fd in{::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        throw StateError(QStringLiteral("restore_file_read_failed"));
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Hash hash;
    Result result;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = readSome(in.fd, buffer.data(), size_t(buffer.size()));
        if (n < 0)
            throw StateError(QStringLiteral("restore_file_read_failed"));
        // An empty file ends here on the first read, with 0 bytes and the SHA-256 of empty input.
        if (n == 0)
            break;
        hash.update(buffer.constData(), n);
        result.bytes += n;
    }
    auto digest = hash.finish();
    if (!digest)
        throw StateError(QStringLiteral("restore_file_read_failed"));
    result.sha256 = *digest;
    return result;
}

void ClinicFileDigest::sideBySide(const std::function<void()>& other, const std::function<void()>& here)
{
    // Neither failure may skip the join: destroying a joinable thread, or letting an exception
    // leave its function, ends the process. After the join, otherFailure can be read without a
    // lock.
    std::exception_ptr otherFailure;
    std::thread thread([&] {
        try {
            other();
        } catch (...) {
            otherFailure = std::current_exception();
        }
    });
    std::exception_ptr hereFailure;
    try {
        here();
    } catch (...) {
        hereFailure = std::current_exception();
    }
    thread.join();
    if (hereFailure)
        std::rethrow_exception(hereFailure);
    if (otherFailure)
        std::rethrow_exception(otherFailure);
}

void ClinicFileDigest::forEachInParallel(qsizetype count, const std::function<void(qsizetype)>& check)
{
    if (count <= 0)
        return;
    // Hashing runs at the memory's pace: a few threads reach it, more only contend.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // hardware_concurrency may return 0, hence the minimum of 1 above. Ten checks on two cores use
    // two threads: one helper and the caller.
    const qsizetype threads = std::min<qsizetype>(count, std::min(4u, cores));
    if (threads <= 1) {
        for (qsizetype i = 0; i < count; ++i)
            check(i);
        return;
    }
    std::atomic<qsizetype> next{0};
    std::mutex mutex;
    qsizetype failedAt = count;  // the lowest failed index, under the mutex
    std::exception_ptr failure;
    const auto work = [&] {
        for (;;) {
            // Indexes are handed out once each in rising order, so when one fails, every lower
            // index has already been taken by some thread. Stopping at a higher index therefore
            // cannot skip a lower one.
            const qsizetype i = next.fetch_add(1);
            if (i >= count)
                return;
            {
                std::lock_guard lock(mutex);
                if (i > failedAt)
                    return;
            }
            try {
                check(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                // If 5 fails and then 3, the failure of 3 replaces it; if 3 fails first, that of 5
                // is dropped.
                if (i < failedAt) {
                    failedAt = i;
                    failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    // Reserved before any thread exists, so running out of memory here cannot leave a joinable
    // thread behind.
    helpers.reserve(size_t(threads - 1));
    try {
        for (qsizetype t = 1; t < threads; ++t)
            helpers.emplace_back(work);
    } catch (...) {
        // No thread to spare: the ones started and this one share the work.
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

ClinicFileDigest::Result ClinicFileDigest::copyWithSha256(const QString& destination, const QString& source,
                                                          const ChunkObserver& observer,
                                                          const std::function<void()>& whileFlushing, Flush flush)
{
    Fd in{::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        throw StateError(QStringLiteral("restore_copy_failed"));
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Opened after the source, so a source that cannot be opened leaves the destination untouched.
    Fd out{::open(QFile::encodeName(destination).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        throw StateError(QStringLiteral("restore_copy_failed"));
    Hash hash;
    Result result;
    // Each chunk is hashed on a lane while this thread writes it and reads the next into the
    // other buffer (a buffer is read into again only once its hash has ended). The lane is
    // declared after the buffers, so every way out waits for its job before they go.
    QByteArray buffers[2] = {QByteArray(kChunk, Qt::Uninitialized), QByteArray(kChunk, Qt::Uninitialized)};
    BackgroundLane hasher(QStringLiteral("restore-copy-digest"));
    // The index alternates 0, 1, 0. Chunk 1 is read into buffer 1 while buffer 0 may still be
    // hashed; the wait before chunk 1's job then frees buffer 0 for chunk 2.
    for (int at = 0;; at ^= 1) {
        QByteArray& buffer = buffers[at];
        const ssize_t n = readSome(in.fd, buffer.data(), size_t(buffer.size()));
        if (n < 0)
            throw StateError(QStringLiteral("restore_copy_failed"));
        if (n == 0)
            break;
        // Also keeps a single job on the hash at a time, in file order, which the digest depends
        // on.
        hasher.wait();
        hasher.start([&hash, data = buffer.constData(), n] { hash.update(data, n); });
        if (!writeAll(out.fd, buffer.constData(), n))
            throw StateError(QStringLiteral("restore_copy_failed"));
        result.bytes += n;
        if (observer)
            observer(result.bytes);
    }
    hasher.wait();
    // Taken here but tested only after the flush and close, so a write failure is reported ahead
    // of a missing digest.
    auto digest = hash.finish();
    if (flush == Flush::scratch) {
        if (whileFlushing)
            whileFlushing();
    } else if (whileFlushing) {
        bool flushed = false;
        const int fd = out.fd;
        std::exception_ptr checkFailure;
        // sideBySide would rethrow a failure of its second function first. The check's exception
        // is therefore held back in checkFailure, so that a failed fsync takes precedence.
        sideBySide([&] { flushed = ::fsync(fd) == 0; },
                   [&] {
                       try {
                           whileFlushing();
                       } catch (...) {
                           checkFailure = std::current_exception();
                       }
                   });
        if (!flushed)
            throw StateError(QStringLiteral("restore_copy_failed"));
        if (checkFailure)
            std::rethrow_exception(checkFailure);
    } else if (::fsync(out.fd) != 0) {
        throw StateError(QStringLiteral("restore_copy_failed"));
    }
    const int fd = out.fd;
    // Given up before the close, so the destructor does not close the same number again, even when
    // close reports an error.
    out.fd = -1;
    if (::close(fd) != 0)
        throw StateError(QStringLiteral("restore_copy_failed"));
    if (!digest)
        throw StateError(QStringLiteral("restore_copy_digest_unavailable"));
    result.sha256 = *digest;
    return result;
}

bool ClinicFileDigest::syncFolder(const QString& folder)
{
    DurableWriteHook::note();
    Fd dir{::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A folder that cannot be opened gives false without reaching fsync.
    return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}
