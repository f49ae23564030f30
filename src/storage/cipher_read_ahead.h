#pragma once

#include "runtime/secure_buffer.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class PageCipher;
struct sqlite3_file;

// Verifies and decrypts pages ahead of a sequential scan on a few helper threads, so that the
// MAC check (most of the cipher's cost) of the next pages overlaps SQLite's work on this one.
// A prepared page is the verified decryption of the file's bytes when the helper read them. The
// file layer drops every prepared page whenever those bytes may have changed since: at each
// lock change (a writer needs a lock, and a WAL checkpoint never rewrites a page under a
// reader's snapshot) and at each write or truncation by its own connection.
class CipherReadAhead {
public:
    // Helpers read through the connection's own unix file: a descriptor of our own would, when
    // closed, drop every POSIX lock this process holds on the database.
    static std::shared_ptr<CipherReadAhead> create(sqlite3_file* file, const PageCipher& cipher);
    ~CipherReadAhead();
    // Stops the helpers and waits for reads in flight; the file may be closed afterwards.
    void shutdown();

    // Asks for pages first..last to be prepared while the reader is at page reading.
    void request(std::uint32_t reading, std::uint32_t first, std::uint32_t last);
    // When page pgno is prepared and verified, copies its plaintext to out.
    bool take(std::uint32_t pgno, std::uint8_t* out);
    // Forgets every prepared page.
    void clear();

    static int helperCount();

private:
    struct Slot {
        bool ready = false;
        bool verified = false;
        std::uint64_t generation = 0;
        SecureBuffer plain;
    };
    CipherReadAhead() = default;
    static void prepare(const std::weak_ptr<CipherReadAhead>& self, std::uint32_t pgno, std::uint64_t generation, int helper);

    sqlite3_file* _file = nullptr;
    int _pageSize = 0;
    bool _closed = false;
    int _reading = 0;
    std::condition_variable _idle;
    std::vector<std::unique_ptr<PageCipher>> _ciphers;  // one per helper thread
    std::mutex _mutex;
    std::unordered_map<std::uint32_t, Slot> _slots;
    // Raised by clear(): a helper's read that started before belongs to an older state of the
    // file and is thrown away.
    std::uint64_t _generation = 1;
    std::weak_ptr<CipherReadAhead> _self;
};
