#include "storage/cipher_vfs.h"

#include "runtime/debug_log.h"
#include "runtime/durable_write_hook.h"
#include "runtime/secure_random.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_rekey.h"
#include "storage/cipher_vfs_file.h"
#include "storage/cipher_workers.h"

#include <openssl/crypto.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr const char* kVfsName4 = "halvyra-cipher";
constexpr const char* kVfsName3 = "halvyra-cipher-v3";
constexpr const char* kVersion = "4.5.0 halvyra";
constexpr long long kWalHeader = 32;
constexpr long long kWalFrameHeader = 24;

struct VfsData {
    sqlite3_vfs* unix = nullptr;
    CipherSettings settings;
};

struct Staged {
    std::unique_ptr<PageCipher> cipher;
    bool internal = false;
};

struct Registry {
    std::mutex mutex;
    std::map<const char*, CipherVfsFile*> byName;
    std::map<std::string, int> openMain;
    std::map<std::string, Staged> staged;
};

Registry& registry()
{
    static Registry r;
    return r;
}

sqlite3_io_methods gShimMethods;
sqlite3_io_methods gMemoryMethods;
sqlite3_vfs gVfs4;
sqlite3_vfs gVfs3;
VfsData gData4;
VfsData gData3;

CipherVfsFile* self(sqlite3_file* f) { return reinterpret_cast<CipherVfsHandle*>(f)->file; }

std::size_t handleSize() { return (sizeof(CipherVfsHandle) + 15) & ~std::size_t(15); }

std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]; }

bool allZero(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

sqlite3_int64 realSize(CipherVfsFile* f)
{
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK)
        return -1;
    return size;
}

// The unix layer takes at most 128 KiB less one byte in one write; longer runs go in pieces.
int writeRun(CipherVfsFile* f, const std::uint8_t* data, long long amt, sqlite3_int64 off)
{
    constexpr long long kPiece = 64 * 1024;
    for (long long done = 0; done < amt; done += kPiece) {
        const int n = int(std::min(kPiece, amt - done));
        if (int rc = f->real->pMethods->xWrite(f->real, data + done, n, off + done); rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------
// Main file

// Page 1's plaintext as last verified, in the block it already has when the page size is the same.
void keepPage1Plain(CipherVfsFile* f, const std::uint8_t* plain)
{
    const std::size_t P = std::size_t(f->settings.pageSize);
    if (f->page1Plain.size() != P)
        f->page1Plain = SecureBuffer(P);
    std::memcpy(f->page1Plain.data(), plain, P);
}

void ensureScratch(CipherVfsFile* f)
{
    const std::size_t P = std::size_t(f->settings.pageSize);
    if (f->raw.size() != P)
        f->raw.assign(P, 0);
    if (f->plain.size() != P)
        f->plain = SecureBuffer(P);
}

// Only a connection that writes in rollback mode (reserved lock or above) journals pages; a
// reader's scan and a checkpoint in WAL mode keep nothing.
void rememberImage(CipherVfsFile* f, std::uint32_t pgno, const std::uint8_t* image)
{
    if (f->lockLevel >= SQLITE_LOCK_RESERVED)
        f->cipher->remember(pgno, image);
}

// Reads and verifies page pgno into f->plain. SQLITE_OK, SQLITE_IOERR_SHORT_READ (the page lies
// past the end of the file: plain is zero), or an error.
int readPage(CipherVfsFile* f, std::uint32_t pgno)
{
    const int P = f->settings.pageSize;
    const sqlite3_int64 off = sqlite3_int64(pgno - 1) * P;
    int rc = f->real->pMethods->xRead(f->real, f->raw.data(), P, off);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        const sqlite3_int64 size = realSize(f);
        std::memset(f->plain.data(), 0, std::size_t(P));
        if (size >= 0 && size <= off)
            return SQLITE_IOERR_SHORT_READ;
        // A partial page: the file was cut short. Nothing of it can be authenticated.
        return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
    }
    if (rc != SQLITE_OK)
        return rc;
    if (!f->cipher->decrypt(pgno, f->raw.data(), f->plain.data()))
        return pgno == 1 ? SQLITE_NOTADB : SQLITE_CORRUPT;
    rememberImage(f, pgno, f->raw.data());
    if (pgno == 1) {
        const int reserve = f->settings.reserve;
        f->page1Tail.assign(f->raw.end() - reserve, f->raw.end());
        keepPage1Plain(f, f->plain.data());
    }
    return SQLITE_OK;
}

// A read inside page 1 that SQLite makes to look at the header.
bool readHeaderFromCache(CipherVfsFile* f, void* buf, int amt, sqlite3_int64 off)
{
    if (f->page1Tail.empty())
        return false;
    const int P = f->settings.pageSize;
    const int reserve = f->settings.reserve;
    std::uint8_t tail[256];
    if (f->real->pMethods->xRead(f->real, tail, reserve, P - reserve) != SQLITE_OK)
        return false;
    if (std::memcmp(tail, f->page1Tail.data(), std::size_t(reserve)) != 0)
        return false;
    std::memcpy(buf, f->page1Plain.data() + off, std::size_t(amt));
    return true;
}

// A run of reads of consecutive pages (a table or index scan) starts the read-ahead; from then
// on each new chunk the scan enters moves the window on.
void noteSequentialRead(CipherVfsFile* f, std::uint32_t pgno)
{
    constexpr int kRunBeforeReadAhead = 8;
    constexpr std::uint32_t K = CipherReadAhead::kChunkPages;
    const std::uint32_t chunkEnd = (pgno - 1) / K * K + K;  // the last page of pgno's chunk
    if (pgno == f->lastReadPgno + 1)
        ++f->sequentialRun;
    else
        f->sequentialRun = 0;
    f->lastReadPgno = pgno;
    if (f->sequentialRun < kRunBeforeReadAhead || chunkEnd == f->requestedChunkEnd)
        return;
    if (!f->readAhead)
        f->readAhead = CipherReadAhead::create(f->real, *f->cipher);  // retired before the cipher changes
    f->requestedChunkEnd = chunkEnd;
    f->readAhead->request(pgno);
}

int mainRead(CipherVfsFile* f, void* buf, int amt, sqlite3_int64 off)
{
    if (!f->cipher)
        return f->real->pMethods->xRead(f->real, buf, amt, off);
    ensureScratch(f);
    const int P = f->settings.pageSize;
    if (off + amt <= P && amt < P && readHeaderFromCache(f, buf, amt, off))
        return SQLITE_OK;
    auto* out = static_cast<std::uint8_t*>(buf);
    if (amt == P && off % P == 0 && off > 0) {
        // The common case: one whole page, decrypted straight into SQLite's buffer.
        const std::uint32_t pgno = std::uint32_t(off / P) + 1;
        noteSequentialRead(f, pgno);
        if (f->readAhead && f->readAhead->take(pgno, out))
            return SQLITE_OK;
        int rc = f->real->pMethods->xRead(f->real, f->raw.data(), P, off);
        if (rc == SQLITE_OK) {
            if (f->cipher->decrypt(pgno, f->raw.data(), out)) {
                rememberImage(f, pgno, f->raw.data());
                return SQLITE_OK;
            }
            return SQLITE_CORRUPT;
        }
        if (rc != SQLITE_IOERR_SHORT_READ)
            return rc;
        // Past the end or cut short: the general path tells the two apart.
    }
    bool shortRead = false;
    sqlite3_int64 pos = off;
    const sqlite3_int64 end = off + amt;
    while (pos < end) {
        const std::uint32_t pgno = std::uint32_t(pos / P) + 1;
        const sqlite3_int64 pageStart = sqlite3_int64(pgno - 1) * P;
        const sqlite3_int64 from = pos - pageStart;
        const sqlite3_int64 take = std::min<sqlite3_int64>(P - from, end - pos);
        int rc = readPage(f, pgno);
        if (rc == SQLITE_IOERR_SHORT_READ) {
            shortRead = true;
        } else if (rc != SQLITE_OK) {
            std::memset(buf, 0, std::size_t(amt));
            return rc;
        }
        std::memcpy(out + (pos - off), f->plain.data() + from, std::size_t(take));
        pos += take;
    }
    return shortRead ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

void notePage1Written(CipherVfsFile* f, const std::uint8_t* image, const std::uint8_t* plain)
{
    const int P = f->settings.pageSize;
    f->page1Tail.assign(image + P - f->settings.reserve, image + P);
    keepPage1Plain(f, plain);
    std::memset(f->page1Plain.data() + P - f->settings.reserve, 0, std::size_t(f->settings.reserve));
}

int writeEncrypted(CipherVfsFile* f, std::uint32_t pgno, const std::uint8_t* plain)
{
    const int P = f->settings.pageSize;
    f->cipher->encrypt(pgno, plain, f->raw.data());
    int rc = f->real->pMethods->xWrite(f->real, f->raw.data(), P, sqlite3_int64(pgno - 1) * P);
    if (rc == SQLITE_OK)
        rememberImage(f, pgno, f->raw.data());
    if (rc == SQLITE_OK && pgno == 1)
        notePage1Written(f, f->raw.data(), plain);
    return rc;
}

// Pages SQLite skips (freed before they were ever written) would leave holes of zeros that no
// MAC covers: the file, fileEnd bytes long, is filled up to offset at with encrypted empty
// pages, so that every page reads back verified.
int fillUpTo(CipherVfsFile* f, sqlite3_int64& fileEnd, sqlite3_int64 at)
{
    const int P = f->settings.pageSize;
    if (fileEnd >= at)
        return SQLITE_OK;
    const std::vector<std::uint8_t> zero(std::size_t(P), 0);
    for (; fileEnd < at; fileEnd += P)
        if (int rc = writeEncrypted(f, std::uint32_t(fileEnd / P) + 1, zero.data()); rc != SQLITE_OK)
            return rc;
    return SQLITE_OK;
}

void dropPrepared(CipherVfsFile* f)
{
    if (f->readAhead)
        f->readAhead->clear();
    f->requestedChunkEnd = 0;
}

constexpr std::size_t kMaxStagedPages = 1024;  // 4 MiB at 4 KiB pages

// Encrypts a batch under main's cipher, shared with the worker threads when it is large enough
// to repay waking them (a share of 32 pages takes some 70 µs on one core). The workers' copies
// of the cipher (sharing its key material) are kept with main and dropped with every change of
// key (forgetPage1).
void encryptBatch(CipherVfsFile* main, std::size_t n, const std::uint32_t* pgnos, const std::uint8_t* const* in,
                  std::uint8_t* const* out)
{
    PageCipher* c = main->cipher.get();
    constexpr std::size_t kShare = 32;
    const std::size_t parts = std::min<std::size_t>(std::size_t(CipherWorkers::instance().size()) + 1, n / kShare);
    if (parts < 2) {
        c->encryptPages(n, pgnos, in, out);
        return;
    }
    while (main->workerCiphers.size() < parts - 1)
        main->workerCiphers.push_back(c->clone());
    const std::size_t each = (n + parts - 1) / parts;
    CipherWorkers::instance().run(parts, [&](std::size_t part) {
        const std::size_t from = part * each;
        const std::size_t count = std::min(n, from + each) - std::min(n, from);
        if (count == 0)
            return;
        PageCipher* pc = part == 0 ? c : main->workerCiphers[part - 1].get();
        pc->encryptPages(count, pgnos + from, in + from, out + from);
    });
}

void clearStaged(CipherVfsFile* f)
{
    if (!f->stagedPgnos.empty())
        explicit_bzero(f->stagedData.data(), f->stagedPgnos.size() * std::size_t(f->settings.pageSize));
    f->stagedPgnos.clear();
    f->stagedSlot.clear();
}

// Encrypts the staged pages as one batch and writes them in page order, runs of consecutive
// pages in one write each. Whatever happens, nothing stays staged: after a failure SQLite
// treats the transaction as failed and the journal puts the file back.
int flushStaged(CipherVfsFile* f)
{
    if (f->stagedPgnos.empty())
        return SQLITE_OK;
    dropPrepared(f);
    const int P = f->settings.pageSize;
    const std::size_t n = f->stagedPgnos.size();
    const sqlite3_int64 size = realSize(f);
    if (size < 0 || size % P != 0) {
        clearStaged(f);
        return SQLITE_IOERR_WRITE;
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [f](std::size_t a, std::size_t b) { return f->stagedPgnos[a] < f->stagedPgnos[b]; });

    if (f->flushOut.size() < n * std::size_t(P))
        f->flushOut.resize(n * std::size_t(P));
    std::vector<std::uint32_t> pgnos(n);
    std::vector<const std::uint8_t*> in(n);
    std::vector<std::uint8_t*> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        pgnos[k] = f->stagedPgnos[order[k]];
        in[k] = f->stagedData.data() + order[k] * std::size_t(P);
        out[k] = f->flushOut.data() + k * std::size_t(P);
    }
    try {
        encryptBatch(f, pgnos.size(), pgnos.data(), in.data(), out.data());
    } catch (const std::exception&) {
        HV_DEBUG("[DB] ", QStringLiteral("cipher_encrypt_failed"));
        clearStaged(f);
        return SQLITE_IOERR_WRITE;
    }

    int rc = SQLITE_OK;
    sqlite3_int64 fileEnd = size;
    for (std::size_t k = 0; k < n && rc == SQLITE_OK;) {
        const std::uint32_t first = pgnos[k];
        std::size_t run = 1;
        while (k + run < n && pgnos[k + run] == first + run)
            ++run;
        const sqlite3_int64 at = sqlite3_int64(first - 1) * P;
        rc = fillUpTo(f, fileEnd, at);
        if (rc != SQLITE_OK)
            break;
        const std::uint8_t* images = f->flushOut.data() + k * std::size_t(P);
        rc = writeRun(f, images, (long long)run * P, at);
        if (rc == SQLITE_OK) {
            for (std::size_t j = 0; j < run; ++j) {
                const std::uint32_t pgno = first + std::uint32_t(j);
                rememberImage(f, pgno, images + j * std::size_t(P));
                if (pgno == 1)
                    notePage1Written(f, images + j * std::size_t(P), in[k + j]);
            }
            fileEnd = std::max(fileEnd, at + sqlite3_int64(run) * P);
        }
        k += run;
    }
    clearStaged(f);
    return rc;
}

int stagePage(CipherVfsFile* f, std::uint32_t pgno, const std::uint8_t* data)
{
    const std::size_t P = std::size_t(f->settings.pageSize);
    auto it = f->stagedSlot.find(pgno);
    std::size_t slot = 0;
    if (it != f->stagedSlot.end()) {
        slot = it->second;
    } else {
        if (f->stagedPgnos.size() == kMaxStagedPages)
            if (int rc = flushStaged(f); rc != SQLITE_OK)
                return rc;
        if (f->stagedData.size() != kMaxStagedPages * P)
            f->stagedData = SecureBuffer(kMaxStagedPages * P);
        slot = f->stagedPgnos.size();
        f->stagedPgnos.push_back(pgno);
        f->stagedSlot.emplace(pgno, slot);
    }
    std::memcpy(f->stagedData.data() + slot * P, data, P);
    return SQLITE_OK;
}

int mainWrite(CipherVfsFile* f, const void* buf, int amt, sqlite3_int64 off)
{
    dropPrepared(f);
    if (!f->cipher)
        return f->real->pMethods->xWrite(f->real, buf, amt, off);
    ensureScratch(f);
    const int P = f->settings.pageSize;
    // The cipher works on whole pages of the size its settings give; SQLite writes nothing else
    // to a main file laid out for it.
    if (off % P != 0 || amt % P != 0)
        return SQLITE_IOERR_WRITE;
    const auto* in = static_cast<const std::uint8_t*>(buf);
    const bool staging = f->wal == nullptr;
    if (!staging) {
        sqlite3_int64 size = realSize(f);
        if (size < 0 || size % P != 0)
            return SQLITE_IOERR_WRITE;
        if (int rc = fillUpTo(f, size, off); rc != SQLITE_OK)
            return rc;
    }
    for (int i = 0; i < amt; i += P) {
        const std::uint32_t pgno = std::uint32_t((off + i) / P) + 1;
        const std::uint8_t* page = in + i;
        if (pgno == 1) {
            int pageSize = int(page[16]) << 8 | page[17];
            if (pageSize == 1)
                pageSize = 65536;
            if (pageSize != P || page[20] != f->settings.reserve) {
                HV_DEBUG("[DB] ", QStringLiteral("cipher_layout_mismatch"));
                return SQLITE_IOERR_WRITE;
            }
        }
        if (staging) {
            // Staged pages are encrypted with the rest of their batch, which is cheaper than
            // comparing each with the last page read from a log.
            if (int rc = stagePage(f, pgno, page); rc != SQLITE_OK)
                return rc;
            continue;
        }
        if (pgno == f->logPagePgno && pgno != 1 && std::memcmp(page, f->logPagePlain.data(), std::size_t(P)) == 0) {
            f->logPagePgno = 0;
            if (int rc = f->real->pMethods->xWrite(f->real, f->logPageRaw.data(), P, off + i); rc != SQLITE_OK)
                return rc;
            rememberImage(f, pgno, f->logPageRaw.data());
            continue;
        }
        if (int rc = writeEncrypted(f, pgno, page); rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------
// Write-ahead log: header and frame headers stay plain; each frame's page is a page image
// under the main file's cipher, bound to the page number in its frame header.

// The page images inside bytes [off, off + amt) of a log (the log header, and frame headers,
// stay plain): where each starts and where its frame starts. False when the range cuts into a
// page image, which SQLite never does.
bool logPages(long long off, long long amt, long long P, std::vector<LogPage>& out)
{
    const long long frameSize = kWalFrameHeader + P;
    out.clear();
    long long pos = off;
    const long long end = off + amt;
    while (pos < end) {
        if (pos < kWalHeader) {
            pos = std::min(end, kWalHeader);
            continue;
        }
        const long long frameStart = kWalHeader + (pos - kWalHeader) / frameSize * frameSize;
        const long long inFrame = pos - frameStart;
        if (inFrame < kWalFrameHeader) {
            pos = std::min(end, frameStart + kWalFrameHeader);
            continue;
        }
        if (inFrame != kWalFrameHeader || end - pos < P)
            return false;
        out.push_back(LogPage{pos, frameStart});
        pos += P;
    }
    return true;
}

std::uint32_t walFramePgno(CipherVfsFile* f, long long frameStart, const std::uint8_t* bufStart, long long bufOff, long long bufLen)
{
    if (frameStart >= bufOff && frameStart + kWalFrameHeader <= bufOff + bufLen)
        return be32(bufStart + (frameStart - bufOff));
    std::uint8_t hdr[kWalFrameHeader];
    if (f->real->pMethods->xRead(f->real, hdr, int(kWalFrameHeader), frameStart) != SQLITE_OK)
        return 0;
    return be32(hdr);
}

// Writes one run of log bytes, its frames' pages encrypted as one batch.
int walWriteThrough(CipherVfsFile* f, const std::uint8_t* in, long long amt, long long off)
{
    PageCipher* c = f->activeCipher();
    const long long P = c->pageSize();
    if (f->io.size() != std::size_t(amt))
        f->io = SecureBuffer(std::size_t(amt));
    std::memcpy(f->io.data(), in, std::size_t(amt));
    std::vector<std::uint32_t> pgnos;
    std::vector<const std::uint8_t*> pages;
    std::vector<std::uint8_t*> images;
    std::vector<LogPage>& found = f->logPagesFound;
    if (!logPages(off, amt, P, found))
        return SQLITE_IOERR_WRITE;
    for (const LogPage& lp : found) {
        const std::uint32_t pgno = walFramePgno(f, lp.frameStart, in, off, amt);
        if (pgno == 0)
            return SQLITE_IOERR_WRITE;
        const std::uint8_t* page = in + (lp.pos - off);
        // A reserve that is not zero would not survive the round trip and SQLite's frame
        // checksum would then end the log early: refuse loudly instead.
        if (!allZero(page + P - c->settings().reserve, std::size_t(c->settings().reserve)))
            return SQLITE_IOERR_WRITE;
        pgnos.push_back(pgno);
        pages.push_back(page);
        images.push_back(f->io.data() + (lp.pos - off));
    }
    encryptBatch(f->owner, pgnos.size(), pgnos.data(), pages.data(), images.data());
    // A checkpoint soon reads these frames back: kept, their images need no second MAC check.
    for (std::size_t i = 0; i < pgnos.size(); ++i)
        c->remember(pgnos[i], images[i]);
    return writeRun(f, f->io.data(), amt, off);
}

int flushWal(CipherVfsFile* f)
{
    if (f->walStagedStart < 0)
        return SQLITE_OK;
    int rc = SQLITE_IOERR_WRITE;
    try {
        rc = walWriteThrough(f, f->walStaged.data(), (long long)f->walStagedSize, f->walStagedStart);
    } catch (const std::exception&) {
        HV_DEBUG("[DB] ", QStringLiteral("cipher_encrypt_failed"));
    }
    explicit_bzero(f->walStaged.data(), f->walStagedSize);
    f->walStagedStart = -1;
    f->walStagedSize = 0;
    return rc;
}

// Frames are staged until the commit frame of a transaction (written through at once: other
// connections may read the log as soon as SQLite returns) or until anything else touches the
// log, so that a transaction's pages are encrypted together.
int walWrite(CipherVfsFile* f, const void* buf, int amt, sqlite3_int64 off)
{
    PageCipher* c = f->activeCipher();
    if (!c)
        return f->real->pMethods->xWrite(f->real, buf, amt, off);
    const long long P = c->pageSize();
    const long long frameSize = kWalFrameHeader + P;
    const std::size_t capacity = std::size_t(256 * frameSize);
    const auto* in = static_cast<const std::uint8_t*>(buf);
    if (f->walStagedStart >= 0
        && (off != f->walStagedStart + (long long)f->walStagedSize || f->walStagedSize + std::size_t(amt) > capacity))
        if (int rc = flushWal(f); rc != SQLITE_OK)
            return rc;
    if (std::size_t(amt) > capacity)
        return walWriteThrough(f, in, amt, off);
    if (f->walStaged.size() != capacity)
        f->walStaged = SecureBuffer(capacity);
    if (f->walStagedStart < 0)
        f->walStagedStart = off;
    std::memcpy(f->walStaged.data() + f->walStagedSize, in, std::size_t(amt));
    f->walStagedSize += std::size_t(amt);
    // Page data whose frame header is staged with it and marks no commit may wait; anything
    // else (a commit frame, a page rewritten in place without its header) goes to disk now.
    if (off >= kWalHeader + kWalFrameHeader && (off - kWalHeader) % frameSize == kWalFrameHeader) {
        const long long header = off - kWalFrameHeader;
        const bool headerStaged = header >= f->walStagedStart;
        if (!headerStaged || be32(f->walStaged.data() + (header - f->walStagedStart) + 4) != 0)
            return flushWal(f);
    }
    return SQLITE_OK;
}

int walRead(CipherVfsFile* f, void* buf, int amt, sqlite3_int64 off)
{
    PageCipher* c = f->activeCipher();
    int rc = f->real->pMethods->xRead(f->real, buf, amt, off);
    if (!c || rc != SQLITE_OK) {
        if (c && rc == SQLITE_IOERR_SHORT_READ)
            std::memset(buf, 0, std::size_t(amt));
        return rc;
    }
    const long long P = c->pageSize();
    const long long frameSize = kWalFrameHeader + P;
    auto* out = static_cast<std::uint8_t*>(buf);
    if (f->scratch.size() != std::size_t(P))
        f->scratch = SecureBuffer(std::size_t(P));
    std::uint8_t* plain = f->scratch.data();
    std::vector<LogPage>& found = f->logPagesFound;
    if (!logPages(off, amt, P, found)) {
        std::memset(buf, 0, std::size_t(amt));
        return SQLITE_IOERR_READ;
    }
    for (const LogPage& lp : found) {
        const long long pos = lp.pos;
        const long long frameStart = lp.frameStart;
        const bool headerInBuffer = frameStart >= off;
        const std::uint32_t pgno = walFramePgno(f, frameStart, out, off, amt);
        std::uint8_t* page = out + (pos - off);
        if (pgno != 0 && c->decrypt(pgno, page, plain)) {
            if (!headerInBuffer && f->owner) {
                CipherVfsFile* o = f->owner;
                o->logPageRaw.assign(page, page + P);
                if (o->logPagePlain.size() != std::size_t(P))
                    o->logPagePlain = SecureBuffer(std::size_t(P));
                std::memcpy(o->logPagePlain.data(), plain, std::size_t(P));
                o->logPagePgno = pgno;
            }
            std::memcpy(page, plain, std::size_t(P));
        } else if (headerInBuffer) {
            // Read with its frame header, as recovery does: a frame that does not verify (torn by
            // a crash) becomes an empty frame, which ends the log there.
            std::memset(out + (frameStart - off), 0, std::size_t(frameSize));
        } else {
            std::memset(buf, 0, std::size_t(amt));
            return SQLITE_CORRUPT;
        }
    }
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------
// Rollback journal: records are a 4-byte page number, the page, a 4-byte checksum, at offsets
// that put every page image at 4 modulo 8 (headers and record starts sit at multiples of 8).

bool isJournalPage(const PageCipher* c, int amt, sqlite3_int64 off) { return amt == c->pageSize() && off % 8 == 4; }

std::uint32_t journalPgno(CipherVfsFile* f, sqlite3_int64 pageOff)
{
    if (f->lastHeaderOffset == pageOff - 4)
        return f->lastHeaderPgno;
    std::uint8_t b[4];
    if (f->real->pMethods->xRead(f->real, b, 4, pageOff - 4) != SQLITE_OK)
        return 0;
    return be32(b);
}

int journalWrite(CipherVfsFile* f, const void* buf, int amt, sqlite3_int64 off)
{
    PageCipher* c = f->activeCipher();
    if (!c || !isJournalPage(c, amt, off)) {
        if (c && amt == 4) {
            f->lastHeaderOffset = off;
            f->lastHeaderPgno = be32(static_cast<const std::uint8_t*>(buf));
        }
        return f->real->pMethods->xWrite(f->real, buf, amt, off);
    }
    const std::uint32_t pgno = journalPgno(f, off);
    if (pgno == 0)
        return SQLITE_IOERR_WRITE;
    f->io.resize(std::size_t(amt));
    // The old content of a page is nearly always an image the connection last read or wrote.
    if (!c->recall(pgno, static_cast<const std::uint8_t*>(buf), f->io.data()))
        c->encrypt(pgno, static_cast<const std::uint8_t*>(buf), f->io.data());
    return f->real->pMethods->xWrite(f->real, f->io.data(), amt, off);
}

// SQLite's checksum of a journal record: its header's initial value plus every 200th byte of
// the page, counted from the end.
std::uint32_t journalChecksum(std::uint32_t init, const std::uint8_t* page, long long P)
{
    std::uint32_t sum = init;
    for (long long i = P - 200; i > 0; i -= 200)
        sum += page[i];
    return sum;
}

// SQLite syncs a journal's records before it writes their count into the header (synchronous
// FULL, the default), and writes no database page before that: every record within a header's
// count is whole, and SQLite's playback needs every one of them. Before playback starts (SQLite
// reads the first header's record count), all of them are checked: MAC, page number and SQLite's
// own checksum. One that fails (or is missing) means the journal was damaged after it was
// written; playing it back would stop there and keep half a transaction. The playback is refused
// instead, before it has written anything, and the database and journal stay as they are.
// Records past a header's count, a header SQLite never synced (no magic, count 0, or the count
// of a journal kept without syncs) are an unfinished tail: SQLite's own rules end the journal
// there, and a record there that fails its MAC reads as a short read, its end.
int checkSyncedRecords(CipherVfsFile* f, PageCipher* c)
{
    static const std::uint8_t kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    const sqlite3_io_methods* m = f->real->pMethods;
    sqlite3_int64 size = 0;
    if (int rc = m->xFileSize(f->real, &size); rc != SQLITE_OK)
        return rc;
    const long long P = c->pageSize();
    const long long recordSize = P + 8;
    if (f->scratch.size() != std::size_t(P))
        f->scratch = SecureBuffer(std::size_t(P));
    std::vector<std::uint8_t> record(static_cast<std::size_t>(recordSize));
    long long sector = 0;
    bool sound = true;
    for (long long hdr = 0; sound && hdr + 28 <= size;) {
        std::uint8_t h[28];
        if (int rc = m->xRead(f->real, h, 28, hdr); rc != SQLITE_OK)
            return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
        if (std::memcmp(h, kMagic, sizeof kMagic) != 0)
            break;
        const std::uint32_t count = be32(h + 8);
        const std::uint32_t checksumInit = be32(h + 12);
        if (hdr == 0) {
            sector = be32(h + 20);
            if (sector < 32 || sector > 65536 || (sector & (sector - 1)) != 0 || be32(h + 24) != std::uint32_t(P))
                break;  // SQLite stops at such a header too (or plays back pages this cipher does not hold)
        }
        if (count == 0xffffffffu)
            break;  // kept without syncs: SQLite counts its records from the file's size
        const long long first = hdr + sector;
        for (std::uint32_t i = 0; i < count; ++i) {
            const long long at = first + (long long)i * recordSize;
            if (at + recordSize > size) {
                sound = false;
                break;
            }
            if (int rc = m->xRead(f->real, record.data(), int(recordSize), at); rc != SQLITE_OK)
                return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
            const std::uint32_t pgno = be32(record.data());
            if (pgno == 0 || !c->decrypt(pgno, record.data() + 4, f->scratch.data())
                || journalChecksum(checksumInit, f->scratch.data(), P) != be32(record.data() + 4 + P)) {
                sound = false;
                break;
            }
        }
        const long long end = first + (long long)count * recordSize;
        hdr = (end + sector - 1) / sector * sector;
    }
    explicit_bzero(f->scratch.data(), f->scratch.size());
    if (sound)
        return SQLITE_OK;
    // Under a wrong key nothing verifies: the file's own page 1 tells that case apart.
    CipherVfsFile* main = f->owner;
    if (main)
        ensureScratch(main);
    if (main && readPage(main, 1) == SQLITE_NOTADB)
        return SQLITE_NOTADB;
    HV_DEBUG("[DB] ", QStringLiteral("cipher_journal_record_unauthenticated"));
    if (main)
        main->journalRefused = true;
    return SQLITE_CORRUPT;
}

int journalRead(CipherVfsFile* f, void* buf, int amt, sqlite3_int64 off)
{
    PageCipher* c = f->activeCipher();
    if (c && off == 8 && amt == 4) {
        // The first header's record count: SQLite is about to play the journal back.
        if (int rc = checkSyncedRecords(f, c); rc != SQLITE_OK) {
            std::memset(buf, 0, std::size_t(amt));
            return rc;
        }
    }
    int rc = f->real->pMethods->xRead(f->real, buf, amt, off);
    if (!c || !isJournalPage(c, amt, off) || rc != SQLITE_OK)
        return rc;
    const std::uint32_t pgno = journalPgno(f, off);
    if (f->scratch.size() != std::size_t(amt))
        f->scratch = SecureBuffer(std::size_t(amt));
    std::uint8_t* plain = f->scratch.data();
    const bool ok = pgno != 0 && c->decrypt(pgno, static_cast<std::uint8_t*>(buf), plain);
    if (ok)
        std::memcpy(buf, plain, std::size_t(amt));
    explicit_bzero(plain, std::size_t(amt));
    if (!ok) {
        // Only records of an unfinished tail get here (the synced ones were checked before the
        // playback began): SQLite reads a short read as the end of the journal.
        std::memset(buf, 0, std::size_t(amt));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------
// PRAGMA key and cipher_version

int keyFile(CipherVfsFile* f, const char* value, std::string* error)
{
    auto keySpec = CipherKeySpec::parse(QByteArrayView(value ? value : ""));
    if (!keySpec) {
        *error = "an empty key is not accepted";
        return SQLITE_ERROR;
    }
    QByteArray salt;
    const sqlite3_int64 size = realSize(f);
    if (size < 0)
        return SQLITE_IOERR_FSTAT;
    if (keySpec->kind() == CipherKeySpec::Kind::RawKeyWithSalt) {
        salt = keySpec->salt();
    } else if (size > 0) {
        salt = QByteArray(CipherSettings::saltSize, '\0');
        int rc = f->real->pMethods->xRead(f->real, salt.data(), CipherSettings::saltSize, 0);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            return rc;
    } else {
        salt = SecureRandom::bytes(CipherSettings::saltSize);
    }
    f->forgetPage1();
    f->cipher = PageCipher::create(f->settings, *keySpec, salt);
    f->layoutApplied = size > 0;
    return SQLITE_OK;
}

bool pragmaIs(const char* name, const char* want) { return name && sqlite3_stricmp(name, want) == 0; }

void wipeValue(char* value)
{
    if (value)
        SecureBuffer::wipe(value, std::strlen(value));
}

int mainFileControl(CipherVfsFile* f, int op, void* arg)
{
    switch (op) {
    case SQLITE_FCNTL_PRAGMA: {
        char** a = static_cast<char**>(arg);
        if (pragmaIs(a[1], "cipher_version")) {
            a[0] = sqlite3_mprintf("%s", kVersion);
            return SQLITE_OK;
        }
        const bool isKey = pragmaIs(a[1], "key");
        const bool isRekey = pragmaIs(a[1], "rekey");
        if (!isKey && !isRekey)
            return f->real->pMethods->xFileControl(f->real, op, arg);
        std::string error;
        int rc = isKey ? keyFile(f, a[2], &error) : CipherRekey::run(f, a[2], &error);
        wipeValue(a[2]);
        if (rc != SQLITE_OK) {
            a[0] = sqlite3_mprintf("%s", error.empty() ? sqlite3_errstr(rc) : error.c_str());
            HV_DEBUG("[DB] ", QStringLiteral("cipher_pragma_failed code=%1").arg(rc));
            return rc;
        }
        a[0] = sqlite3_mprintf("ok");
        return SQLITE_OK;
    }
    case SQLITE_FCNTL_SIZE_HINT:
    case SQLITE_FCNTL_CHUNK_SIZE:
    case SQLITE_FCNTL_MMAP_SIZE:
        // Pre-extending the file would leave unauthenticated zero pages, and memory mapping
        // would bypass decryption; both are declined for every file of this layer.
        if (op == SQLITE_FCNTL_MMAP_SIZE)
            *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    default:
        return f->real->pMethods->xFileControl(f->real, op, arg);
    }
}

// ---------------------------------------------------------------------------------------------
// io methods

// Puts on disk whatever this connection staged that the coming operation could observe.
int settle(CipherVfsFile* f)
{
    switch (f->kind) {
    case CipherVfsFile::Kind::Main: {
        int rc = flushStaged(f);
        if (f->wal) {
            const int walRc = flushWal(f->wal);
            rc = rc == SQLITE_OK ? walRc : rc;
        }
        return rc;
    }
    case CipherVfsFile::Kind::Wal: return flushWal(f);
    case CipherVfsFile::Kind::Journal: return f->owner ? flushStaged(f->owner) : SQLITE_OK;
    default: return SQLITE_OK;
    }
}

int xClose(sqlite3_file* file)
{
    CipherVfsFile* f = self(file);
    int rc = settle(f);
    f->retireReadAhead();  // no helper may read the unix file once it is closed
    if (f->kind != CipherVfsFile::Kind::Memory && f->real->pMethods) {
        const int closeRc = f->real->pMethods->xClose(f->real);
        rc = rc == SQLITE_OK ? closeRc : rc;
    }
    if (f->kind == CipherVfsFile::Kind::Wal && f->owner && f->owner->wal == f)
        f->owner->wal = nullptr;
    if (f->kind == CipherVfsFile::Kind::Main) {
        std::lock_guard lock(registry().mutex);
        registry().byName.erase(f->zName);
        if (--registry().openMain[f->path] <= 0)
            registry().openMain.erase(f->path);
    }
    if (!f->raw.empty())
        SecureBuffer::wipe(f->raw.data(), f->raw.size());
    delete f;  // the cipher, and its key material with its last clone, go with it
    reinterpret_cast<CipherVfsHandle*>(file)->file = nullptr;
    return rc;
}

int xRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off)
{
    CipherVfsFile* f = self(file);
    if (int rc = settle(f); rc != SQLITE_OK)
        return rc;
    // No exception may cross SQLite's C frames: a failure of the crypto library is an I/O error.
    try {
        switch (f->kind) {
        case CipherVfsFile::Kind::Main: return mainRead(f, buf, amt, off);
        case CipherVfsFile::Kind::Wal: return walRead(f, buf, amt, off);
        case CipherVfsFile::Kind::Journal: return journalRead(f, buf, amt, off);
        default: return f->real->pMethods->xRead(f->real, buf, amt, off);
        }
    } catch (const std::exception&) {
        HV_DEBUG("[DB] ", QStringLiteral("cipher_decrypt_failed"));
        std::memset(buf, 0, std::size_t(amt));
        return SQLITE_IOERR_READ;
    }
}

int writeTo(CipherVfsFile* f, const void* buf, int amt, sqlite3_int64 off)
{
    switch (f->kind) {
    case CipherVfsFile::Kind::Main: return mainWrite(f, buf, amt, off);
    case CipherVfsFile::Kind::Wal: return walWrite(f, buf, amt, off);
    case CipherVfsFile::Kind::Journal: {
        if (int rc = settle(f); rc != SQLITE_OK)
            return rc;
        return journalWrite(f, buf, amt, off);
    }
    default: return f->real->pMethods->xWrite(f->real, buf, amt, off);
    }
}

int xWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off)
{
    DurableWriteHook::note();
    try {
        return writeTo(self(file), buf, amt, off);
    } catch (const std::exception&) {
        HV_DEBUG("[DB] ", QStringLiteral("cipher_encrypt_failed"));
        return SQLITE_IOERR_WRITE;
    }
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    CipherVfsFile* f = self(file);
    if (int rc = settle(f); rc != SQLITE_OK)
        return rc;
    if (f->kind == CipherVfsFile::Kind::Main) {
        dropPrepared(f);
        if (size < f->settings.pageSize)
            f->forgetPage1();
    }
    return f->real->pMethods->xTruncate(f->real, size);
}
int xSync(sqlite3_file* file, int flags)
{
    DurableWriteHook::note();
    if (int rc = settle(self(file)); rc != SQLITE_OK)
        return rc;
    return self(file)->real->pMethods->xSync(self(file)->real, flags);
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    if (int rc = settle(self(file)); rc != SQLITE_OK)
        return rc;
    return self(file)->real->pMethods->xFileSize(self(file)->real, size);
}
int xLock(sqlite3_file* file, int level)
{
    CipherVfsFile* f = self(file);
    if (int rc = settle(f); rc != SQLITE_OK)
        return rc;
    if (f->kind == CipherVfsFile::Kind::Main)
        dropPrepared(f);
    int rc = f->real->pMethods->xLock(f->real, level);
    if (rc == SQLITE_OK)
        f->lockLevel = level;
    return rc;
}
int xUnlock(sqlite3_file* file, int level)
{
    CipherVfsFile* f = self(file);
    // Staged pages reach the file before another connection may read it. The lock goes even
    // when that fails: the journal left behind puts the file back for whoever opens it next.
    const int settled = settle(f);
    if (f->kind == CipherVfsFile::Kind::Main)
        dropPrepared(f);
    int rc = f->real->pMethods->xUnlock(f->real, level);
    if (rc == SQLITE_OK)
        f->lockLevel = level;
    return settled != SQLITE_OK ? settled : rc;
}
int xCheckReservedLock(sqlite3_file* file, int* out) { return self(file)->real->pMethods->xCheckReservedLock(self(file)->real, out); }
int xFileControl(sqlite3_file* file, int op, void* arg)
{
    CipherVfsFile* f = self(file);
    // Among others, SQLITE_FCNTL_SYNC arrives here at every commit, also when synchronous=OFF
    // leaves out the sync itself.
    if (int rc = settle(f); rc != SQLITE_OK)
        return rc;
    if (f->kind == CipherVfsFile::Kind::Main)
        return mainFileControl(f, op, arg);
    if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE)
        return SQLITE_OK;
    return f->real->pMethods->xFileControl(f->real, op, arg);
}
int xSectorSize(sqlite3_file* file) { return self(file)->real->pMethods->xSectorSize(self(file)->real); }
int xDeviceCharacteristics(sqlite3_file* file)
{
    // Atomic-write claims would let SQLite skip the journal for a page the cipher rewrites whole.
    const int flags = self(file)->real->pMethods->xDeviceCharacteristics(self(file)->real);
    return flags & ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K
                     | SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K
                     | SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_BATCH_ATOMIC);
}
int xShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out)
{
    if (int rc = settle(self(file)); rc != SQLITE_OK)
        return rc;
    return self(file)->real->pMethods->xShmMap(self(file)->real, page, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    // A WAL read transaction starts or ends, or a writer or checkpointer takes over.
    if (int rc = settle(self(file)); rc != SQLITE_OK)
        return rc;
    dropPrepared(self(file));
    return self(file)->real->pMethods->xShmLock(self(file)->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) { self(file)->real->pMethods->xShmBarrier(self(file)->real); }
int xShmUnmap(sqlite3_file* file, int deleteFlag)
{
    const int settled = settle(self(file));
    const int rc = self(file)->real->pMethods->xShmUnmap(self(file)->real, deleteFlag);
    return settled != SQLITE_OK ? settled : rc;
}
int xFetch(sqlite3_file*, sqlite3_int64, int, void** pp)
{
    *pp = nullptr;  // never a mapping: every page passes through decryption
    return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Memory files (temporary databases, statement and sort journals): never on disk.
int memRead(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off)
{
    CipherVfsFile* f = self(file);
    const auto size = sqlite3_int64(f->memorySize);
    if (off >= size) {
        std::memset(buf, 0, std::size_t(amt));
        return SQLITE_IOERR_SHORT_READ;
    }
    const sqlite3_int64 n = std::min<sqlite3_int64>(amt, size - off);
    std::memcpy(buf, f->memory.data() + off, std::size_t(n));
    if (n < amt) {
        std::memset(static_cast<char*>(buf) + n, 0, std::size_t(amt - n));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}
int memWrite(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off)
{
    CipherVfsFile* f = self(file);
    const std::size_t need = std::size_t(off + amt);
    if (need > f->memory.size()) {
        // Grown by doubling; the old block is wiped as it is released.
        SecureBuffer bigger(std::max(need, f->memory.size() * 2));
        if (f->memorySize)
            std::memcpy(bigger.data(), f->memory.data(), f->memorySize);
        f->memory = std::move(bigger);
    }
    f->memorySize = std::max(f->memorySize, need);
    std::memcpy(f->memory.data() + off, buf, std::size_t(amt));
    return SQLITE_OK;
}
int memTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    CipherVfsFile* f = self(file);
    if (std::size_t(size) < f->memorySize) {
        // What is cut off is wiped, so the room beyond the file reads as zeros.
        SecureBuffer::wipe(f->memory.data() + size, f->memorySize - std::size_t(size));
        f->memorySize = std::size_t(size);
    }
    return SQLITE_OK;
}
int memSync(sqlite3_file*, int) { return SQLITE_OK; }
int memFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    *size = sqlite3_int64(self(file)->memorySize);
    return SQLITE_OK;
}
int memLock(sqlite3_file*, int) { return SQLITE_OK; }
int memCheckReservedLock(sqlite3_file*, int* out)
{
    *out = 0;
    return SQLITE_OK;
}
int memFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int memSectorSize(sqlite3_file*) { return 4096; }
int memDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL | SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

// ---------------------------------------------------------------------------------------------
// VFS

VfsData* data(sqlite3_vfs* vfs) { return static_cast<VfsData*>(vfs->pAppData); }

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename zName, sqlite3_file* file, int flags, int* outFlags)
{
    VfsData* d = data(vfs);
    auto* handle = reinterpret_cast<CipherVfsHandle*>(file);
    handle->base.pMethods = nullptr;
    auto* f = new CipherVfsFile;
    f->settings = d->settings;
    f->vfs = vfs;
    handle->file = f;
    const int temporary = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
    if ((flags & temporary) || !zName) {
        f->kind = CipherVfsFile::Kind::Memory;
        handle->base.pMethods = &gMemoryMethods;
        if (outFlags)
            *outFlags = flags;
        return SQLITE_OK;
    }
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + handleSize());
    if (flags & SQLITE_OPEN_MAIN_DB) {
        f->kind = CipherVfsFile::Kind::Main;
        f->path = zName;
        f->zName = zName;
        {
            std::lock_guard lock(registry().mutex);
            auto it = registry().staged.find(f->path);
            if (it != registry().staged.end()) {
                f->cipher = std::move(it->second.cipher);
                f->internal = it->second.internal;
                if (f->cipher)
                    f->settings = f->cipher->settings();
                registry().staged.erase(it);
            }
        }
        if (!f->internal)
            cipher_vfs_internal::recoverRekey(f->path);
    } else if (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) {
        f->kind = (flags & SQLITE_OPEN_WAL) ? CipherVfsFile::Kind::Wal : CipherVfsFile::Kind::Journal;
        const char* main = sqlite3_filename_database(zName);
        std::lock_guard lock(registry().mutex);
        auto it = registry().byName.find(main);
        if (it != registry().byName.end()) {
            f->owner = it->second;
        } else if (main) {
            for (auto& [ptr, candidate] : registry().byName)
                if (candidate->path == main)
                    f->owner = candidate;
        }
        if (!f->owner) {
            // Without its main file the log's cipher is unknown: refuse rather than write
            // page images in the clear.
            delete f;
            handle->file = nullptr;
            return SQLITE_CANTOPEN;
        }
    }
    if (f->kind == CipherVfsFile::Kind::Wal && f->owner->cipher) {
        // A key that does not open page 1 must never reach the log: its frames would all read
        // as unfinished, so the log's recovery would find it empty and closing would fold that
        // empty log into the file and delete it, with every transaction it held. (A page 1 being
        // rewritten by another connection's checkpoint is read again before it counts.)
        ensureScratch(f->owner);
        int checked = SQLITE_NOTADB;
        for (int attempt = 0; attempt < 3 && checked == SQLITE_NOTADB; ++attempt)
            checked = readPage(f->owner, 1);
        if (checked == SQLITE_NOTADB) {
            delete f;
            handle->file = nullptr;
            return SQLITE_NOTADB;
        }
    }
    int rc = d->unix->xOpen(d->unix, zName, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        delete f;
        handle->file = nullptr;
        return rc;
    }
    if (f->kind == CipherVfsFile::Kind::Wal) {
        // From now on the main file's writes are checkpoints and go straight to disk.
        if (int settled = flushStaged(f->owner); settled != SQLITE_OK) {
            f->real->pMethods->xClose(f->real);
            delete f;
            handle->file = nullptr;
            return settled;
        }
        f->owner->wal = f;
    }
    if (f->kind == CipherVfsFile::Kind::Main) {
        if (f->cipher && realSize(f) == 0)
            f->layoutApplied = false;
        std::lock_guard lock(registry().mutex);
        registry().byName[f->zName] = f;
        ++registry().openMain[f->path];
    }
    handle->base.pMethods = &gShimMethods;
    return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) { return data(vfs)->unix->xDelete(data(vfs)->unix, name, syncDir); }
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) { return data(vfs)->unix->xAccess(data(vfs)->unix, name, flags, out); }
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out)
{
    return data(vfs)->unix->xFullPathname(data(vfs)->unix, name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) { return data(vfs)->unix->xDlOpen(data(vfs)->unix, name); }
void vfsDlError(sqlite3_vfs* vfs, int n, char* out) { data(vfs)->unix->xDlError(data(vfs)->unix, n, out); }
void (*vfsDlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) { return data(vfs)->unix->xDlSym(data(vfs)->unix, h, sym); }
void vfsDlClose(sqlite3_vfs* vfs, void* h) { data(vfs)->unix->xDlClose(data(vfs)->unix, h); }
int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return data(vfs)->unix->xRandomness(data(vfs)->unix, n, out); }
int vfsSleep(sqlite3_vfs* vfs, int us) { return data(vfs)->unix->xSleep(data(vfs)->unix, us); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) { return data(vfs)->unix->xCurrentTime(data(vfs)->unix, out); }
int vfsGetLastError(sqlite3_vfs* vfs, int n, char* out) { return data(vfs)->unix->xGetLastError(data(vfs)->unix, n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) { return data(vfs)->unix->xCurrentTimeInt64(data(vfs)->unix, out); }

void fillVfs(sqlite3_vfs& vfs, VfsData& d, const char* name, sqlite3_vfs* unix, int compat)
{
    d.unix = unix;
    d.settings = CipherSettings::forCompat(compat);
    std::memset(&vfs, 0, sizeof vfs);
    vfs.iVersion = 2;
    vfs.szOsFile = int(handleSize()) + unix->szOsFile;
    vfs.mxPathname = unix->mxPathname;
    vfs.zName = name;
    vfs.pAppData = &d;
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

void CipherVfs::registerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        sqlite3_vfs* unix = sqlite3_vfs_find("unix");
        gShimMethods = sqlite3_io_methods{3,        xClose,      xRead,       xWrite,   xTruncate,          xSync,
                                          xFileSize, xLock,      xUnlock,     xCheckReservedLock, xFileControl,
                                          xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier,
                                          xShmUnmap, xFetch,     xUnfetch};
        gMemoryMethods = sqlite3_io_methods{1,           xClose,       memRead, memWrite, memTruncate,
                                            memSync,     memFileSize,  memLock, memLock,  memCheckReservedLock,
                                            memFileControl, memSectorSize, memDeviceCharacteristics,
                                            nullptr,     nullptr,      nullptr, nullptr,  nullptr,
                                            nullptr};
        fillVfs(gVfs4, gData4, kVfsName4, unix, 4);
        fillVfs(gVfs3, gData3, kVfsName3, unix, 3);
        sqlite3_vfs_register(&gVfs4, 0);
        sqlite3_vfs_register(&gVfs3, 0);
    });
}

const char* CipherVfs::vfsName(int compat) { return compat == 3 ? kVfsName3 : kVfsName4; }

QString CipherVfs::cipherVersion() { return QString::fromLatin1(kVersion); }

int CipherVfs::setKey(sqlite3* db, const char* schema, QByteArrayView keyText, QString* error)
{
    CipherVfsFile* f = cipher_vfs_internal::fileOf(db, schema);
    if (!f) {
        if (error)
            *error = QStringLiteral("the database is not served by the page-encryption layer");
        return SQLITE_MISUSE;
    }
    if (int settled = settle(f); settled != SQLITE_OK)
        return settled;
    std::string text(keyText.data(), std::size_t(keyText.size()));
    std::string message;
    int rc = keyFile(f, text.c_str(), &message);
    SecureBuffer::wipe(text.data(), text.size());
    if (rc != SQLITE_OK && error)
        *error = QString::fromStdString(message.empty() ? sqlite3_errstr(rc) : message);
    if (rc == SQLITE_OK)
        applyNewFileLayouts(db);
    return rc;
}

int CipherVfs::rekey(sqlite3* db, const char* schema, QByteArrayView keyText, QString* error)
{
    CipherVfsFile* f = cipher_vfs_internal::fileOf(db, schema);
    if (!f) {
        if (error)
            *error = QStringLiteral("the database is not served by the page-encryption layer");
        return SQLITE_MISUSE;
    }
    if (int settled = settle(f); settled != SQLITE_OK)
        return settled;
    std::string text(keyText.data(), std::size_t(keyText.size()));
    std::string message;
    int rc = CipherRekey::run(f, text.c_str(), &message);
    SecureBuffer::wipe(text.data(), text.size());
    if (rc != SQLITE_OK && error)
        *error = QString::fromStdString(message.empty() ? sqlite3_errstr(rc) : message);
    if (rc == SQLITE_OK)
        applyNewFileLayouts(db);
    return rc;
}

void CipherVfs::applyNewFileLayouts(sqlite3* db)
{
    for (int i = 0;; ++i) {
        const char* schema = sqlite3_db_name(db, i);
        if (!schema)
            break;
        CipherVfsFile* f = cipher_vfs_internal::fileOf(db, schema);
        if (!f || !f->cipher || f->layoutApplied)
            continue;
        if (realSize(f) != 0) {
            f->layoutApplied = true;
            continue;
        }
        QByteArray quoted = QByteArray(schema).replace('"', "\"\"");
        const QByteArray pageSizeSql = "PRAGMA \"" + quoted + "\".page_size = " + QByteArray::number(f->settings.pageSize);
        sqlite3_exec(db, pageSizeSql.constData(), nullptr, nullptr, nullptr);
        int reserve = f->settings.reserve;
        sqlite3_file_control(db, schema, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
        f->layoutApplied = true;
    }
}

bool CipherVfs::journalRefused(sqlite3* db, const char* schema)
{
    CipherVfsFile* f = cipher_vfs_internal::fileOf(db, schema);
    return f && f->journalRefused;
}

bool CipherVfs::isKeyed(sqlite3* db, const char* schema)
{
    CipherVfsFile* f = cipher_vfs_internal::fileOf(db, schema);
    return f && f->cipher;
}

// -------------------------------------------------------------------------------------------------

namespace cipher_vfs_internal {

void stageOpen(const std::string& fullPath, std::unique_ptr<PageCipher> cipher, bool internal)
{
    std::lock_guard lock(registry().mutex);
    registry().staged[fullPath] = Staged{std::move(cipher), internal};
}

void unstageOpen(const std::string& fullPath)
{
    std::lock_guard lock(registry().mutex);
    registry().staged.erase(fullPath);
}

std::string fullPath(sqlite3_vfs* vfs, const std::string& path)
{
    std::vector<char> out(std::size_t(vfs->mxPathname) + 1, 0);
    if (vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, out.data()) != SQLITE_OK)
        return path;
    return std::string(out.data());
}

int openMainCount(const std::string& fullPath)
{
    std::lock_guard lock(registry().mutex);
    auto it = registry().openMain.find(fullPath);
    return it == registry().openMain.end() ? 0 : it->second;
}

CipherVfsFile* fileOf(sqlite3* db, const char* schema)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
        || file->pMethods != &gShimMethods)
        return nullptr;
    CipherVfsFile* f = self(file);
    return f && f->kind == CipherVfsFile::Kind::Main ? f : nullptr;
}

}  // namespace cipher_vfs_internal
