#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class PageCipher;
struct sqlite3_file;

// Verifies and decrypts pages ahead of a sequential scan, so that the MAC check (most of the
// cipher's cost) of the next pages overlaps SQLite's work on this one and is done in batches,
// which the page cipher works over several lanes at once.
//
// The work is cut into chunks of kChunkPages consecutive pages, aligned on page numbers
// (chunk n holds pages n * kChunkPages + 1 onwards): one read of the file and one batch
// decryption each. A window of chunks ahead of the reader is kept queued in a ring of pooled
// buffers; helper threads (shared by every file) and the reader itself claim queued chunks, so
// with few cores, or helpers busy elsewhere, the reader does the batches itself and never waits
// for a helper that is not running.
//
// A prepared page is the verified decryption of the file's bytes when the chunk was read. The
// file layer drops every prepared page whenever those bytes may have changed since: at each
// lock change (a writer needs a lock, and a WAL checkpoint never rewrites a page under a
// reader's snapshot) and at each write or truncation by its own connection (clear(), which
// moves to a new generation: a chunk read before belongs to an older state of the file and is
// never served). A page that did not verify is never served either: the reader reads it itself,
// so that the error it reports is the reader's own.
//
// request(), take(), clear() and shutdown() are called by the connection's thread only.
class CipherReadAhead {
public:
    static constexpr int kChunkPages = 8;
    static constexpr int kWindowChunks = 16;

    // Helpers read through the connection's own unix file: a descriptor of our own would, when
    // closed, drop every POSIX lock this process holds on the database. The reader's own batches
    // use the connection's cipher (same thread; it must outlive the read-ahead or see it shut
    // down first); each helper has a clone, which shares its key material.
    static std::shared_ptr<CipherReadAhead> create(sqlite3_file* file, PageCipher& cipher);
    ~CipherReadAhead();
    // Stops the helpers' work on this file and waits for reads in flight; the file may be closed
    // afterwards. Prepared plaintext is wiped.
    void shutdown();

    // The reader of a sequential scan is at page reading: the chunks from there to the end of
    // the window (and of the file) are queued.
    void request(std::uint32_t reading);
    // When page pgno lies in a queued or prepared chunk and verified, copies its plaintext to out.
    // A chunk not yet claimed by a helper is prepared by the reader on the spot; one a helper is
    // working on is waited for (the reader prepares chunks further ahead meanwhile).
    bool take(std::uint32_t pgno, std::uint8_t* out);
    // Forgets every prepared page and wipes its plaintext.
    void clear();

    static int helperCount();

private:
    struct Chunk;
    friend class ReadAheadHelpers;
    CipherReadAhead();
    void queue(std::uint32_t chunkNo);
    // A helper's turn at the chunk in slot whose state word was word when it was queued.
    void runJob(std::size_t slot, std::uint32_t word, int helper);
    void prepare(Chunk& chunk, PageCipher& cipher);
    bool claim(Chunk& chunk, std::uint32_t word);
    bool helpAhead(std::uint32_t chunkNo);
    void wipe(Chunk& chunk);

    sqlite3_file* _file = nullptr;
    int _pageSize = 0;
    std::vector<std::unique_ptr<PageCipher>> _ciphers;  // one per helper thread
    PageCipher* _readerCipher = nullptr;                 // the connection's: the reader's own batches
    std::unique_ptr<Chunk[]> _chunks;                    // the ring: chunk n lives in slot n % kWindowChunks
    std::atomic<bool> _closed{false};
    std::atomic<int> _inFlight{0};                       // helpers between their claim and its end
    // Raised by clear(): what was read before belongs to an older state of the file.
    std::atomic<std::uint64_t> _generation{1};
    // The reader's side (its thread only).
    std::uint32_t _lastRequestChunk = UINT32_MAX;
    std::uint32_t _abandonedChunk = UINT32_MAX;  // a chunk whose helper the reader stopped waiting for
    std::uint64_t _knownPagesGeneration = 0;
    std::uint32_t _knownPages = 0;  // the file's size in whole pages when last looked at
    std::uint32_t _pending[kWindowChunks] = {};  // chunks queued by this request, for the helpers
    std::uint32_t _pendingWords[kWindowChunks] = {};
    int _pendingCount = 0;
    std::weak_ptr<CipherReadAhead> _self;
};
