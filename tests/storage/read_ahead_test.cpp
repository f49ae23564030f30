#include "storage_test_support.h"

#include "storage/cipher_key_spec.h"
#include "storage/cipher_read_ahead.h"
#include "storage/cipher_settings.h"
#include "storage/page_cipher.h"
#include "storage/sql_error.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace storage_test;

// Scans read pages verified ahead on helper threads; a page changed by another connection or by
// the scanning connection itself must never be served from what was prepared before.
TEST(ReadAhead, ScansSeeEveryChange)
{
    for (const char* mode : {"WAL", "DELETE"}) {
        QTemporaryDir dir;
        DatabaseFactory factory;
        const QString path = dir.filePath("scan.db");
        auto reader = factory.open(path, keyed(rawKeyPragma()));
        reader->execute(QStringLiteral("PRAGMA journal_mode = %1").arg(mode));
        reader->execute("CREATE TABLE big(id INTEGER PRIMARY KEY, n INTEGER, pad BLOB)");
        reader->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000) "
                        "INSERT INTO big(n, pad) SELECT 1, randomblob(500) FROM c");
        reader->execute("PRAGMA cache_size = 4");
        auto writer = factory.open(path, keyed(rawKeyPragma()));
        writer->execute("PRAGMA cache_size = 4");
        for (int round = 2; round <= 6; ++round) {
            EXPECT_EQ(reader->queryValue("SELECT sum(n) FROM big").integer(), 6000LL * (round - 1)) << mode;
            // A scan that stops half way leaves pages prepared ahead of where it stopped.
            EXPECT_EQ(reader->queryValue("SELECT sum(n) FROM (SELECT n FROM big LIMIT 100)").integer(), 100LL * (round - 1));
            Database& who = round % 2 ? *reader : *writer;  // the change comes from either side
            who.execute("UPDATE big SET n = ?1", {round});
            if (QByteArray(mode) == "WAL" && round == 4)
                writer->execute("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        EXPECT_EQ(reader->queryValue("SELECT sum(n) FROM big").integer(), 6000LL * 6) << mode;
        EXPECT_EQ(writer->queryValue("PRAGMA integrity_check").toText(), "ok") << mode;
    }
}

// Closing a descriptor drops every POSIX lock the process holds on the file; the read-ahead
// must therefore never open (and close) one of its own. While one connection holds a write
// lock, another connection's scan and close must leave that lock in force for other processes.
TEST(ReadAhead, ClosingAScannerKeepsTheProcessLocks)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("locks.db");
    auto writer = factory.open(path, keyed(rawKeyPragma()));
    writer->execute("CREATE TABLE big(id INTEGER PRIMARY KEY, pad BLOB)");
    writer->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
                    "INSERT INTO big(pad) SELECT randomblob(500) FROM c");
    writer->transaction([&](Database& tx) {
        tx.execute("INSERT INTO big(pad) VALUES (x'00')");
        {
            auto scanner = factory.open(path, keyed(rawKeyPragma()));
            scanner->execute("PRAGMA cache_size = 4");
            scanner->query("SELECT count(pad) FROM big");
            scanner->close();
        }
        const auto other = runProgram(shellPath(), {path},
                                      "PRAGMA key = \"" + rawKeyPragma() + "\";\nINSERT INTO big(pad) VALUES (x'01');\n");
        EXPECT_EQ(other.exitCode, 1);
        EXPECT_EQ(other.err, "Error: database is locked\n");
    });
    EXPECT_EQ(writer->queryValue("SELECT count(*) FROM big").integer(), 3001);
}

// ---------------------------------------------------------------------------------------------
// The read-ahead on its own, over a file in memory whose reads a test can hold or slow down.

namespace {

constexpr int kPage = 4096;
constexpr int kChunk = CipherReadAhead::kChunkPages;

// Only xRead and xFileSize are used by the read-ahead.
class MemoryPageFile {
public:
    MemoryPageFile()
    {
        _methods.iVersion = 1;
        _methods.xRead = &MemoryPageFile::read;
        _methods.xFileSize = &MemoryPageFile::fileSize;
        _handle.base.pMethods = &_methods;
        _handle.owner = this;
    }
    sqlite3_file* file() { return &_handle.base; }

    void setBytes(QByteArray bytes)
    {
        std::lock_guard lock(_mutex);
        _bytes = std::move(bytes);
    }
    void writePage(std::uint32_t pgno, const QByteArray& image)
    {
        std::lock_guard lock(_mutex);
        _bytes.replace(qsizetype(pgno - 1) * kPage, kPage, image);
    }
    // A read starting at page pgno copies its bytes, then waits for release().
    void holdReadOf(std::uint32_t pgno) { _holdOffset = sqlite3_int64(pgno - 1) * kPage; }
    bool waitUntilHeld()
    {
        std::unique_lock lock(_holdMutex);
        _holdCv.wait(lock, [this] { return _held; });
        return true;
    }
    void release()
    {
        {
            std::lock_guard lock(_holdMutex);
            _released = true;
        }
        _holdCv.notify_all();
    }
    void setDelay(std::chrono::milliseconds delay) { _delay = delay; }
    // After close() no read may start or still be running.
    void close() { _closed = true; }
    int readsInProgress() const { return _reading; }
    int reads() const { return _reads; }
    int readsAfterClose() const { return _readsAfterClose; }

private:
    struct Handle {
        sqlite3_file base;
        MemoryPageFile* owner;
    };
    static int read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off)
    {
        MemoryPageFile& self = *reinterpret_cast<Handle*>(f)->owner;
        ++self._reading;
        ++self._reads;
        if (self._closed)
            ++self._readsAfterClose;
        int rc = SQLITE_OK;
        {
            std::lock_guard lock(self._mutex);
            const sqlite3_int64 have = std::clamp<sqlite3_int64>(self._bytes.size() - off, 0, amt);
            std::memcpy(buf, self._bytes.constData() + (have > 0 ? off : 0), std::size_t(have));
            std::memset(static_cast<char*>(buf) + have, 0, std::size_t(amt - have));
            rc = have < amt ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
        }
        if (off == self._holdOffset) {
            std::unique_lock lock(self._holdMutex);
            self._held = true;
            self._holdCv.notify_all();
            self._holdCv.wait(lock, [&] { return self._released; });
        }
        if (const auto delay = self._delay.load(); delay.count() > 0)
            std::this_thread::sleep_for(delay);
        if (self._closed)
            ++self._readsAfterClose;
        --self._reading;
        return rc;
    }
    static int fileSize(sqlite3_file* f, sqlite3_int64* size)
    {
        MemoryPageFile& self = *reinterpret_cast<Handle*>(f)->owner;
        std::lock_guard lock(self._mutex);
        *size = self._bytes.size();
        return SQLITE_OK;
    }

    sqlite3_io_methods _methods{};
    Handle _handle{};
    std::mutex _mutex;
    QByteArray _bytes;
    std::atomic<sqlite3_int64> _holdOffset{-1};
    std::mutex _holdMutex;
    std::condition_variable _holdCv;
    bool _held = false;
    bool _released = false;
    std::atomic<std::chrono::milliseconds> _delay{std::chrono::milliseconds(0)};
    std::atomic<bool> _closed{false};
    std::atomic<int> _reading{0};
    std::atomic<int> _reads{0};
    std::atomic<int> _readsAfterClose{0};
};

class ReadAheadChunks : public ::testing::Test {
protected:
    ReadAheadChunks()
        : _cipher(PageCipher::create(CipherSettings::forCompat(4), *CipherKeySpec::parse(rawKeyPragma()),
                                     QByteArray(16, '\x5a')))
    {
    }
    // Page pgno's plaintext in a given version (the reserve is zero, as decryption leaves it).
    static QByteArray plainPage(std::uint32_t pgno, int version)
    {
        QByteArray page(kPage, 0);
        for (int i = 0; i < kPage - 80; ++i)
            page[i] = char((pgno * 31 + std::uint32_t(version) * 7 + std::uint32_t(i)) & 0xff);
        return page;
    }
    QByteArray image(std::uint32_t pgno, int version)
    {
        const QByteArray plain = plainPage(pgno, version);
        QByteArray out(kPage, 0);
        _cipher->encrypt(pgno, reinterpret_cast<const std::uint8_t*>(plain.constData()), reinterpret_cast<std::uint8_t*>(out.data()));
        return out;
    }
    QByteArray fileOf(int pages)
    {
        QByteArray bytes;
        for (int p = 1; p <= pages; ++p)
            bytes += image(std::uint32_t(p), 1);
        return bytes;
    }
    // What take() gives for pgno: the plaintext, or an empty array when the reader must read
    // the page itself. A page whose chunk a helper holds is retried until the chunk is done (the
    // reader stops waiting for a slow helper, which a loaded machine can make of any helper);
    // there is no deadline: a chunk that never ends is a hang, for ctest's limit to report.
    QByteArray takeSettled(CipherReadAhead& ra, std::uint32_t pgno, bool waitForChunk = true)
    {
        QByteArray out(kPage, 0);
        do {
            if (ra.take(pgno, reinterpret_cast<std::uint8_t*>(out.data())))
                return out;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } while (waitForChunk);
        return QByteArray();
    }
    // Like takeSettled, for a page whose chunk may still be in the hands of a helper from before
    // a clear(): request() skips such a chunk, so it is requested again (after a request
    // elsewhere, since a request of the chunk last requested does nothing) until it is served.
    QByteArray takeEventually(CipherReadAhead& ra, std::uint32_t pgno)
    {
        QByteArray out(kPage, 0);
        const std::uint32_t elsewhere = (pgno - 1) / kChunk == 0 ? kChunk + 1 : 2;
        for (;;) {
            ra.request(elsewhere);
            ra.request(pgno);
            if (ra.take(pgno, reinterpret_cast<std::uint8_t*>(out.data())))
                return out;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::unique_ptr<PageCipher> _cipher;
};

}  // namespace

// Chunks stop at the end of the file: a last chunk of fewer pages serves each of them, and
// nothing past the end is ever served (the reader's own read tells a short file).
TEST_F(ReadAheadChunks, ServeEveryPageUpToTheEndOfTheFile)
{
    for (int pages : {9, 24, 27, 61}) {
        MemoryPageFile file;
        file.setBytes(fileOf(pages));
        auto ra = CipherReadAhead::create(file.file(), *_cipher);
        for (std::uint32_t pgno = 2; pgno <= std::uint32_t(pages); ++pgno) {
            ra->request(pgno);
            EXPECT_EQ(takeSettled(*ra, pgno), plainPage(pgno, 1)) << pages << " pages, page " << pgno;
        }
        for (std::uint32_t past : {std::uint32_t(pages + 1), std::uint32_t(pages / kChunk * kChunk + kChunk)}) {
            ra->request(past);
            EXPECT_TRUE(takeSettled(*ra, past, false).isEmpty()) << pages << " pages, page " << past;
        }
        ra->shutdown();
    }
}

// A page that does not verify is never served, and the pages around it in its chunk are: the
// reader reads that one page itself and reports the failure.
TEST_F(ReadAheadChunks, ATamperedPageInsideAChunkIsLeftToTheReader)
{
    MemoryPageFile file;
    QByteArray bytes = fileOf(40);
    bytes[12 * kPage + 100] = char(bytes[12 * kPage + 100] ^ 0x01);  // page 13, inside chunk 9..16
    file.setBytes(bytes);
    auto ra = CipherReadAhead::create(file.file(), *_cipher);
    ra->request(9);
    EXPECT_EQ(takeSettled(*ra, 12), plainPage(12, 1));
    EXPECT_TRUE(takeSettled(*ra, 13, false).isEmpty());
    EXPECT_EQ(takeSettled(*ra, 14), plainPage(14, 1));
    ra->shutdown();
}

// A chunk read before clear() (the file changed since) is never served, even when its helper
// finishes afterwards; what is served after it is the file's new content.
TEST_F(ReadAheadChunks, AChunkInFlightAtClearIsNeverServed)
{
    if (CipherReadAhead::helperCount() == 0)
        GTEST_SKIP() << "no helper threads on this machine";
    MemoryPageFile file;
    file.setBytes(fileOf(64));
    file.holdReadOf(17);  // chunk 17..24: its helper holds the old bytes
    auto ra = CipherReadAhead::create(file.file(), *_cipher);
    ra->request(2);
    ASSERT_TRUE(file.waitUntilHeld());
    for (std::uint32_t pgno = 17; pgno <= 24; ++pgno)
        file.writePage(pgno, image(pgno, 2));
    ra->clear();
    file.release();
    // Whatever is served is the new content, at once (a page the reader reads itself is skipped
    // here) and once every helper from before has let go of its chunk.
    for (std::uint32_t pgno = 2; pgno <= 64; ++pgno) {
        ra->request(pgno);
        const QByteArray got = takeSettled(*ra, pgno, false);
        if (!got.isEmpty()) {
            EXPECT_EQ(got, plainPage(pgno, pgno >= 17 && pgno <= 24 ? 2 : 1)) << "page " << pgno;
        }
    }
    for (std::uint32_t pgno = 2; pgno <= 64; ++pgno)
        EXPECT_EQ(takeEventually(*ra, pgno), plainPage(pgno, pgno >= 17 && pgno <= 24 ? 2 : 1)) << "page " << pgno;
    ra->shutdown();
}

// shutdown() returns only when no helper reads the file any more, and none starts later, even
// with chunks queued and in flight; the read-ahead may be released while helpers hold jobs.
TEST_F(ReadAheadChunks, ShutdownWaitsForChunksInFlight)
{
    if (CipherReadAhead::helperCount() == 0)
        GTEST_SKIP() << "no helper threads on this machine";
    for (int round = 0; round < 5; ++round) {
        MemoryPageFile file;
        file.setBytes(fileOf(200));
        file.setDelay(std::chrono::milliseconds(2));
        auto ra = CipherReadAhead::create(file.file(), *_cipher);
        ra->request(2);
        while (file.reads() == 0)
            std::this_thread::yield();
        ra->shutdown();
        file.close();
        EXPECT_EQ(file.readsInProgress(), 0);
        ra.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(file.readsAfterClose(), 0) << "round " << round;
    }
}

// A page tampered with in the middle of a long scan fails the scan as corruption.
TEST(ReadAhead, ATamperedPageFailsTheScanAsCorruption)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const QString path = dir.filePath("tamper.db");
    {
        auto db = factory.open(path, keyed(rawKeyPragma()));
        db->execute("CREATE TABLE big(id INTEGER PRIMARY KEY, pad BLOB)");
        db->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000) "
                    "INSERT INTO big(pad) SELECT randomblob(500) FROM c");
        db->close();
    }
    QByteArray bytes = readFile(path);
    const int pages = int(bytes.size() / kPage);
    ASSERT_GT(pages, 400);
    const int victim = pages / 2 + 3;  // well inside the scan, not on a chunk boundary
    bytes[(victim - 1) * kPage + 1000] = char(bytes[(victim - 1) * kPage + 1000] ^ 0x20);
    writeFile(path, bytes);
    auto db = factory.open(path, keyed(rawKeyPragma()));
    db->execute("PRAGMA cache_size = 4");
    try {
        db->query("SELECT count(pad) FROM big");
        ADD_FAILURE() << "a scan over a tampered page succeeded";
    } catch (const SqlError& e) {
        EXPECT_EQ(e.sqliteCode(), SQLITE_CORRUPT);
    }
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM big WHERE id < 100").integer(), 99);
}
