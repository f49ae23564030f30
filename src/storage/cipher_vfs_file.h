#pragma once

// Private to the page-encryption layer (cipher_vfs.cpp, cipher_rekey.cpp).

#include "runtime/secure_buffer.h"
#include "storage/cipher_read_ahead.h"
#include "storage/cipher_settings.h"
#include "storage/page_cipher.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct CipherVfsFile;

// A page image in a run of log bytes: its offset in the log and that of its frame.
struct LogPage {
    long long pos;
    long long frameStart;
};

// What SQLite allocates for each open file of our VFS: its own header, our state, then the
// unix VFS's file object.
struct CipherVfsHandle {
    sqlite3_file base;
    CipherVfsFile* file;
};

struct CipherVfsFile {
    enum class Kind { Main, Wal, Journal, Memory, Other };

    Kind kind = Kind::Other;
    CipherSettings settings;
    sqlite3_file* real = nullptr;  // the unix VFS file (not for Memory)
    sqlite3_vfs* vfs = nullptr;     // our VFS

    // Main files.
    std::string path;
    const char* zName = nullptr;
    std::unique_ptr<PageCipher> cipher;  // null: the file is read and written as it is
    bool layoutApplied = true;
    bool internal = false;
    // A hot journal of this file failed its check and its playback was refused.
    bool journalRefused = false;
    int lockLevel = SQLITE_LOCK_NONE;
    SecureBuffer plain;                  // page scratch
    std::vector<std::uint8_t> raw;       // page scratch
    // Page 1 as last verified: its raw reserve (IV and MAC) and plaintext. Header probes
    // (SQLite reads 16 bytes of page 1 at the start of many transactions) are answered from
    // here while the page on disk still carries the same IV and MAC.
    std::vector<std::uint8_t> page1Tail;
    SecureBuffer page1Plain;
    // The last page image read from this connection's write-ahead log, raw and decrypted. A
    // checkpoint reads a frame and writes the same page to the main file; the verified frame is
    // already a valid page image there, so it is written as it is instead of encrypted anew.
    // Sequential scans: pages ahead are verified on helper threads.
    std::shared_ptr<CipherReadAhead> readAhead;
    std::uint32_t lastReadPgno = 0;
    int sequentialRun = 0;
    std::uint32_t requestedChunkEnd = 0;  // the last page of the chunk the scan last asked for
    std::uint32_t logPagePgno = 0;
    std::vector<std::uint8_t> logPageRaw;
    SecureBuffer logPagePlain;

    // Pages written in rollback mode wait here, in wiped memory, until something could observe
    // the file (a read, a sync, a lock change, a journal step, a file control): then they are
    // encrypted as one batch and written in page order. Until then they are not durable either
    // with the plain unix layer, and the journal restores what a crash leaves half written.
    std::vector<std::uint32_t> stagedPgnos;
    std::unordered_map<std::uint32_t, std::size_t> stagedSlot;
    SecureBuffer stagedData;  // committed by the system as pages are staged
    std::vector<std::uint8_t> flushOut;
    // This connection's open write-ahead log; while it is open, main-file writes (checkpoints)
    // go straight to disk, because a checkpoint's progress is published through shared memory.
    CipherVfsFile* wal = nullptr;
    // Clones of cipher for the threads that share large batches (see CipherWorkers): they share
    // its key material and add only their own contexts.
    std::vector<std::unique_ptr<PageCipher>> workerCiphers;

    // WAL and journal: the main file of the same connection, whose cipher they use.
    CipherVfsFile* owner = nullptr;
    // WAL: frames written and not yet on disk, a contiguous run of the log starting at
    // walStagedStart (-1: none). A commit frame is written through at once.
    long long walStagedStart = -1;
    std::size_t walStagedSize = 0;
    SecureBuffer walStaged;
    SecureBuffer io;               // write assembly buffer (plaintext until encrypted)
    SecureBuffer scratch;          // page scratch for reads
    std::vector<LogPage> logPagesFound;  // reused by every read of the log
    long long lastHeaderOffset = -1;
    std::uint32_t lastHeaderPgno = 0;

    // Memory files.
    SecureBuffer memory;  // its size is the room; the file is its first memorySize bytes
    std::size_t memorySize = 0;

    void retireReadAhead()
    {
        if (readAhead)
            readAhead->shutdown();
        readAhead.reset();
    }
    PageCipher* activeCipher() const { return kind == Kind::Main ? cipher.get() : (owner ? owner->cipher.get() : nullptr); }
    // Called before the cipher is replaced (and when page 1 may have changed).
    void forgetPage1()
    {
        workerCiphers.clear();  // clones of a cipher that may be going
        page1Tail.clear();
        page1Plain.clear();
        retireReadAhead();  // it works with the cipher and clones of it
        requestedChunkEnd = 0;
    }
};

namespace cipher_vfs_internal {
// A cipher (or none) and an "internal" mark for the next open of the main file at this path
// (SQLite's full path form). Internal opens skip the recovery of an interrupted rekey.
void stageOpen(const std::string& fullPath, std::unique_ptr<PageCipher> cipher, bool internal);
void unstageOpen(const std::string& fullPath);
std::string fullPath(sqlite3_vfs* vfs, const std::string& path);
int openMainCount(const std::string& fullPath);
CipherVfsFile* fileOf(sqlite3* db, const char* schema);
// Finishes or discards a rekey that a crash interrupted (see CipherRekey).
void recoverRekey(const std::string& fullPath);
}  // namespace cipher_vfs_internal
