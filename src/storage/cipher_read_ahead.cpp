#include "storage/cipher_read_ahead.h"

#include "storage/page_cipher.h"

#include <openssl/crypto.h>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

namespace {

constexpr std::size_t kMaxSlots = 256;

// The helper threads, shared by every file; they live as long as the program.
class HelperPool {
public:
    static HelperPool& instance()
    {
        static HelperPool* pool = new HelperPool;  // never destroyed: helpers may still be waiting at exit
        return *pool;
    }
    int size() const { return int(_threads.size()); }
    void post(std::function<void(int)> job)
    {
        {
            std::lock_guard lock(_mutex);
            _jobs.push_back(std::move(job));
        }
        _wake.notify_one();
    }

private:
    HelperPool()
    {
        const unsigned cores = std::thread::hardware_concurrency();
        const int n = cores >= 6 ? 4 : (cores >= 4 ? 2 : (cores >= 2 ? 1 : 0));
        for (int i = 0; i < n; ++i)
            _threads.emplace_back([this, i] { loop(i); }).detach();
    }
    void loop(int index)
    {
        for (;;) {
            std::function<void(int)> job;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return !_jobs.empty(); });
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            job(index);
        }
    }
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void(int)>> _jobs;
    std::vector<std::thread> _threads;
};

}  // namespace

int CipherReadAhead::helperCount() { return HelperPool::instance().size(); }

std::shared_ptr<CipherReadAhead> CipherReadAhead::create(sqlite3_file* file, const PageCipher& cipher)
{
    if (helperCount() == 0)
        return nullptr;
    std::shared_ptr<CipherReadAhead> ra(new CipherReadAhead);
    ra->_file = file;
    ra->_pageSize = cipher.pageSize();
    for (int i = 0; i < helperCount(); ++i)
        ra->_ciphers.push_back(cipher.clone());
    ra->_self = ra;
    return ra;
}

CipherReadAhead::~CipherReadAhead() = default;

void CipherReadAhead::shutdown()
{
    std::unique_lock lock(_mutex);
    _closed = true;
    _slots.clear();
    _idle.wait(lock, [this] { return _reading == 0; });
}

void CipherReadAhead::request(std::uint32_t reading, std::uint32_t first, std::uint32_t last)
{
    std::vector<std::uint32_t> pages;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(_mutex);
        generation = _generation;
        // Prepared pages the scan has passed (or jumped away from) are dropped.
        for (auto it = _slots.begin(); it != _slots.end();)
            it = it->second.ready && (it->first <= reading || it->first > last) ? _slots.erase(it) : std::next(it);
        for (std::uint32_t pgno = first; pgno <= last && _slots.size() < kMaxSlots; ++pgno) {
            if (pgno < 2 || _slots.count(pgno))
                continue;
            Slot slot;
            slot.generation = generation;
            _slots.emplace(pgno, std::move(slot));
            pages.push_back(pgno);
        }
    }
    // One job a page: the helpers take them in order, so the pages come ready in order.
    std::weak_ptr<CipherReadAhead> self = _self;
    for (std::uint32_t pgno : pages)
        HelperPool::instance().post([self, pgno, generation](int helper) { prepare(self, pgno, generation, helper); });
}

void CipherReadAhead::prepare(const std::weak_ptr<CipherReadAhead>& weak, std::uint32_t pgno, std::uint64_t generation, int helper)
{
    std::shared_ptr<CipherReadAhead> self = weak.lock();
    if (!self)
        return;  // the file was closed meanwhile
    {
        std::lock_guard lock(self->_mutex);
        if (self->_closed || self->_generation != generation || !self->_slots.count(pgno))
            return;  // dropped meanwhile
        ++self->_reading;
    }
    const std::size_t P = std::size_t(self->_pageSize);
    std::vector<std::uint8_t> raw(P);
    SecureBuffer plain(P);
    bool verified = self->_file->pMethods->xRead(self->_file, raw.data(), int(P), sqlite3_int64(pgno - 1) * sqlite3_int64(P)) == SQLITE_OK;
    verified = verified && self->_ciphers[std::size_t(helper)]->decrypt(pgno, raw.data(), plain.data());
    OPENSSL_cleanse(raw.data(), raw.size());
    std::unique_lock lock(self->_mutex);
    if (--self->_reading == 0 && self->_closed) {
        lock.unlock();
        self->_idle.notify_all();
        return;
    }
    auto it = self->_slots.find(pgno);
    if (it != self->_slots.end() && !it->second.ready && it->second.generation == generation) {
        it->second.ready = true;
        it->second.verified = verified;
        it->second.plain = std::move(plain);
    }
}

bool CipherReadAhead::take(std::uint32_t pgno, std::uint8_t* out)
{
    std::lock_guard lock(_mutex);
    auto it = _slots.find(pgno);
    if (it == _slots.end())
        return false;
    // A page the helpers have not finished is decrypted by the reader itself: waiting for a
    // wake-up costs more than the work, and the helpers go on with the pages further ahead.
    const bool usable = it->second.ready && it->second.verified;
    if (usable)
        std::memcpy(out, it->second.plain.data(), std::size_t(_pageSize));
    _slots.erase(it);
    return usable;
}

void CipherReadAhead::clear()
{
    std::lock_guard lock(_mutex);
    ++_generation;
    _slots.clear();
}
