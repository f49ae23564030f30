#include "storage/cipher_read_ahead.h"

#include "runtime/secure_buffer.h"
#include "runtime/secure_buffer.h"
#include "storage/cipher_workers.h"
#include "storage/page_cipher.h"

#include <sqlite3.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr int K = CipherReadAhead::kChunkPages;
constexpr int W = CipherReadAhead::kWindowChunks;
// A helper's chunk takes some 60 µs on one core; waiting longer means it is not running.
constexpr std::chrono::microseconds kMaxWait{40};

// A chunk's state word: a ticket (raised each time the slot is queued anew, so that a helper's
// job for an earlier use of the slot can never claim a later one) and the state in the low bits.
enum : std::uint32_t { kEmpty = 0, kQueued = 1, kWorking = 2, kReady = 3 };
constexpr std::uint32_t stateOf(std::uint32_t word) { return word & 3u; }
constexpr std::uint32_t withState(std::uint32_t word, std::uint32_t state) { return (word & ~3u) | state; }

int helpersFor(int cores)
{
    // The reader prepares chunks too, and one core is left to the rest of the program: a helper
    // that has to share a core with the reader only delays the chunk it holds.
    return cores >= 4 ? std::min(4, cores - 2) : (cores >= 2 ? 1 : 0);
}

}  // namespace

struct alignas(64) CipherReadAhead::Chunk {
    std::atomic<std::uint32_t> word{0};
    // Set by the reader before it queues the chunk; read by whoever claims it.
    std::uint32_t first = 0;
    int count = 0;
    std::uint64_t generation = 0;
    // Set by whoever prepares the chunk; read by the reader once it is ready.
    bool ok[K] = {};
    bool holdsPlain = false;
    std::vector<std::uint8_t> raw;  // ciphertext as read
    SecureBuffer plain;
};

// The helper threads, shared by every file; they live as long as the program.
class ReadAheadHelpers {
public:
    struct Job {
        std::weak_ptr<CipherReadAhead> owner;
        std::uint32_t slot = 0;
        std::uint32_t word = 0;
    };
    static ReadAheadHelpers& instance()
    {
        static ReadAheadHelpers* pool = new ReadAheadHelpers;  // never destroyed: helpers may still be waiting at exit
        return *pool;
    }
    int size() const { return int(_threads.size()); }
    void post(Job* jobs, std::size_t count)
    {
        int idle = 0;
        {
            std::lock_guard lock(_mutex);
            for (std::size_t i = 0; i < count; ++i)
                _jobs.push_back(std::move(jobs[i]));
            idle = _idle;
        }
        // Busy helpers come back for the queue themselves; only sleeping ones need a wake-up.
        if (std::size_t(idle) >= count && count == 1)
            _wake.notify_one();
        else if (idle > 0)
            _wake.notify_all();
    }

private:
    ReadAheadHelpers()
    {
        const int n = helpersFor(CipherWorkers::usableCores());
        for (int i = 0; i < n; ++i)
            _threads.emplace_back([this, i] { loop(i); }).detach();
    }
    void loop(int index)
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(_mutex);
                ++_idle;
                _wake.wait(lock, [this] { return !_jobs.empty(); });
                --_idle;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            if (std::shared_ptr<CipherReadAhead> owner = job.owner.lock())
                owner->runJob(job.slot, job.word, index);
        }
    }
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    int _idle = 0;
    std::vector<std::thread> _threads;
};

int CipherReadAhead::helperCount() { return ReadAheadHelpers::instance().size(); }

CipherReadAhead::CipherReadAhead() : _chunks(new Chunk[W]) {}

std::shared_ptr<CipherReadAhead> CipherReadAhead::create(sqlite3_file* file, PageCipher& cipher)
{
    std::shared_ptr<CipherReadAhead> ra(new CipherReadAhead);
    ra->_file = file;
    ra->_pageSize = cipher.pageSize();
    for (int i = 0; i < helperCount(); ++i)
        ra->_ciphers.push_back(cipher.clone());
    ra->_readerCipher = &cipher;
    const std::size_t P = std::size_t(ra->_pageSize);
    for (int i = 0; i < W; ++i) {
        ra->_chunks[i].raw.assign(P * K, 0);
        ra->_chunks[i].plain = SecureBuffer(P * K);
    }
    ra->_self = ra;
    return ra;
}

CipherReadAhead::~CipherReadAhead() = default;

void CipherReadAhead::wipe(Chunk& chunk)
{
    if (chunk.holdsPlain)
        SecureBuffer::wipe(chunk.plain.data(), chunk.plain.size());
    chunk.holdsPlain = false;
}

void CipherReadAhead::shutdown()
{
    _closed.store(true);
    // A helper counts itself in before it looks at _closed, so none is past that check unseen.
    for (int n = _inFlight.load(); n != 0; n = _inFlight.load())
        _inFlight.wait(n);
    ++_generation;
    for (int i = 0; i < W; ++i) {
        wipe(_chunks[i]);
        _chunks[i].word.store(withState(_chunks[i].word.load(), kEmpty));
    }
}

void CipherReadAhead::clear()
{
    _generation.fetch_add(1, std::memory_order_release);
    _lastRequestChunk = UINT32_MAX;
    _abandonedChunk = UINT32_MAX;
    for (int i = 0; i < W; ++i) {
        Chunk& c = _chunks[i];
        std::uint32_t word = c.word.load(std::memory_order_acquire);
        if (stateOf(word) == kQueued && !c.word.compare_exchange_strong(word, withState(word, kEmpty)))
            continue;  // a helper claimed it just now; its result carries the old generation
        if (stateOf(word) == kWorking)
            continue;  // its helper finds the generation moved on and drops it
        // Only the reader touches an unclaimed or ready chunk.
        wipe(c);
        c.word.store(withState(word, kEmpty), std::memory_order_release);
    }
}

bool CipherReadAhead::claim(Chunk& chunk, std::uint32_t word)
{
    return stateOf(word) == kQueued && chunk.word.compare_exchange_strong(word, withState(word, kWorking), std::memory_order_acq_rel);
}

void CipherReadAhead::prepare(Chunk& c, PageCipher& cipher)
{
    const std::size_t P = std::size_t(_pageSize);
    const int count = c.count;
    // One read for the chunk. A short read (the file shrank) leaves zeros, which do not verify.
    const int rc = _file->pMethods->xRead(_file, c.raw.data(), int(P) * count, sqlite3_int64(c.first - 1) * sqlite3_int64(P));
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) {
        std::uint32_t pgnos[K];
        const std::uint8_t* in[K];
        std::uint8_t* out[K];
        for (int i = 0; i < count; ++i) {
            pgnos[i] = c.first + std::uint32_t(i);
            in[i] = c.raw.data() + std::size_t(i) * P;
            out[i] = c.plain.data() + std::size_t(i) * P;
        }
        try {
            cipher.decryptPages(std::size_t(count), pgnos, in, out, c.ok);
        } catch (...) {
            // A failure of the crypto library itself: nothing is served, and the reader's own
            // decryption of each page meets (and reports) the failure on its own thread.
            SecureBuffer::wipe(c.plain.data(), c.plain.size());
            std::fill(c.ok, c.ok + K, false);
        }
    } else {
        std::fill(c.ok, c.ok + K, false);
    }
    if (c.holdsPlain && count < K)
        SecureBuffer::wipe(c.plain.data() + std::size_t(count) * P, std::size_t(K - count) * P);
    c.holdsPlain = true;
}

void CipherReadAhead::runJob(std::size_t slot, std::uint32_t word, int helper)
{
    _inFlight.fetch_add(1);
    Chunk& c = _chunks[slot];
    if (!_closed.load() && claim(c, word)) {
        if (c.generation == _generation.load(std::memory_order_acquire))
            prepare(c, *_ciphers[std::size_t(helper)]);
        // The file may have changed while it was read: a chunk of an older generation is
        // never served (take() checks), and its plaintext is wiped as soon as it is seen.
        if (c.generation != _generation.load(std::memory_order_acquire)) {
            wipe(c);
            c.word.store(withState(word, kEmpty), std::memory_order_release);
        } else {
            c.word.store(withState(word, kReady), std::memory_order_release);
        }
    }
    if (_inFlight.fetch_sub(1) == 1)
        _inFlight.notify_all();
}

void CipherReadAhead::queue(std::uint32_t chunkNo)
{
    Chunk& c = _chunks[chunkNo % W];
    const std::uint64_t generation = _generation.load(std::memory_order_relaxed);
    const std::uint32_t first = chunkNo * K + 1;
    std::uint32_t word = c.word.load(std::memory_order_acquire);
    if (stateOf(word) == kWorking)
        return;  // still a helper's: the reader reads those pages itself
    if (stateOf(word) != kEmpty && c.first == first && c.generation == generation)
        return;  // queued or prepared already
    if (stateOf(word) == kQueued && !c.word.compare_exchange_strong(word, withState(word, kEmpty)))
        return;
    if (first > _knownPages)
        return;
    if (c.generation != generation)
        wipe(c);
    c.first = first;
    c.count = int(std::min<std::uint32_t>(K, _knownPages - first + 1));
    c.generation = generation;
    word = withState(word + 4, kQueued);
    c.word.store(word, std::memory_order_release);
    _pending[_pendingCount++] = std::uint32_t(chunkNo % W);
    _pendingWords[_pendingCount - 1] = word;
}

void CipherReadAhead::request(std::uint32_t reading)
{
    if (reading < 2 || _closed.load(std::memory_order_relaxed))
        return;
    const std::uint32_t n = (reading - 1) / K;
    if (n == _lastRequestChunk)
        return;
    _lastRequestChunk = n;
    const std::uint64_t generation = _generation.load(std::memory_order_relaxed);
    const std::uint32_t lastWanted = (n + W) * K;
    if (_knownPagesGeneration != generation || lastWanted > _knownPages) {
        // Chunks stop at the end of the file: reading past it would only make pages that fail.
        sqlite3_int64 size = 0;
        if (_file->pMethods->xFileSize(_file, &size) != SQLITE_OK)
            return;
        _knownPages = std::uint32_t(std::min<sqlite3_int64>(size / _pageSize, UINT32_MAX - 2 * W * K));
        _knownPagesGeneration = generation;
    }
    _pendingCount = 0;
    for (std::uint32_t k = n; k < n + W; ++k)
        queue(k);
    if (_pendingCount == 0 || _ciphers.empty())
        return;
    std::array<ReadAheadHelpers::Job, W> jobs;
    for (int i = 0; i < _pendingCount; ++i)
        jobs[std::size_t(i)] = {_self, _pending[i], _pendingWords[i]};
    ReadAheadHelpers::instance().post(jobs.data(), std::size_t(_pendingCount));
}

bool CipherReadAhead::helpAhead(std::uint32_t chunkNo)
{
    const std::uint64_t generation = _generation.load(std::memory_order_relaxed);
    for (std::uint32_t k = chunkNo + 1; k < chunkNo + W; ++k) {
        Chunk& c = _chunks[k % W];
        std::uint32_t word = c.word.load(std::memory_order_acquire);
        if (stateOf(word) != kQueued || c.first != k * K + 1 || c.generation != generation)
            continue;
        if (claim(c, word)) {
            prepare(c, *_readerCipher);
            c.word.store(withState(word, kReady), std::memory_order_release);
            return true;
        }
    }
    return false;
}

bool CipherReadAhead::take(std::uint32_t pgno, std::uint8_t* out)
{
    if (pgno < 2)
        return false;
    const std::uint32_t n = (pgno - 1) / K;
    Chunk& c = _chunks[n % W];
    std::uint32_t word = c.word.load(std::memory_order_acquire);
    if (stateOf(word) == kEmpty || c.first != n * K + 1 || c.generation != _generation.load(std::memory_order_relaxed))
        return false;
    int spins = 0;
    std::chrono::steady_clock::time_point waitStart;
    bool waiting = false;
    while (stateOf(word) != kReady) {
        if (stateOf(word) == kEmpty)
            return false;  // dropped by its helper: the reader reads the page itself
        if (claim(c, word)) {
            // Not yet started: the reader prepares the whole chunk itself, as one batch.
            prepare(c, *_readerCipher);
            word = withState(word, kReady);
            c.word.store(word, std::memory_order_release);
            break;
        }
        if (stateOf(word) == kWorking) {
            // A helper is at it: rather than wait idle, the reader prepares a chunk further on.
            if (!helpAhead(n)) {
                // Nothing left to help with: a helper that runs finishes within a chunk's time;
                // one the system has put aside is not waited for (the reader reads the page
                // itself, and the rest of this chunk's pages too unless they are ready by then).
                if (n == _abandonedChunk)
                    return false;
                if (!waiting) {
                    waiting = true;
                    waitStart = std::chrono::steady_clock::now();
                }
                for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                if (++spins % 8 == 0 && std::chrono::steady_clock::now() - waitStart > kMaxWait) {
                    _abandonedChunk = n;
                    return false;
                }
            }
        }
        word = c.word.load(std::memory_order_acquire);
    }
    const std::uint32_t i = pgno - c.first;
    if (i >= std::uint32_t(c.count) || !c.ok[i])
        return false;  // did not verify: the reader reads it and reports the failure itself
    std::memcpy(out, c.plain.data() + std::size_t(i) * std::size_t(_pageSize), std::size_t(_pageSize));
    return true;
}
