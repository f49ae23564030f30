#include "storage/cipher_rekey.h"

#include "runtime/debug_log.h"
#include "runtime/secure_random.h"
#include "storage/cipher_key_spec.h"
#include "storage/cipher_vfs.h"
#include "storage/cipher_vfs_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Failure {
    int rc;
    std::string message;
};

std::string readyName(const std::string& path) { return path + "-hvrekey-ready"; }
std::string scratchName(const std::string& path) { return path + "-hvrekey"; }
std::string checkName(const std::string& path) { return path + "-hvrekey-check"; }

// A test may stop a rekey at one of its steps, leaving the files as a kill there would.
std::atomic<int> gStopAt{-1};
bool stopsAt(CipherRekey::Step step) { return gStopAt.load() == int(step); }

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void syncDirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void removeScratch(const std::string& path)
{
    ::unlink(scratchName(path).c_str());
    ::unlink((scratchName(path) + "-journal").c_str());
}

bool preadAll(int fd, void* buf, std::size_t n, off_t off)
{
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
        off += r;
    }
    return true;
}

bool pwriteAll(int fd, const void* buf, std::size_t n, off_t off)
{
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t r = ::pwrite(fd, p, n, off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
        off += r;
    }
    return true;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The head of a database file: its first bytes, which hold page 1 whatever the page size. The
// image is copied over the file head last, so that until then the file's head is still its
// own and tells which database the image was made for.
constexpr std::size_t kHead = 65536;
constexpr std::size_t kDigest = 64;
using Digest = std::array<std::uint8_t, kDigest>;

// SHA-512 of n bytes of fd from offset 0 (false on a read error or a shorter file).
bool digestOf(int fd, std::uint64_t n, Digest& out)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
    std::vector<char> buf(1 << 16);
    for (std::uint64_t off = 0; ok && off < n; off += buf.size()) {
        const std::size_t len = std::size_t(std::min<std::uint64_t>(buf.size(), n - off));
        ok = preadAll(fd, buf.data(), len, off_t(off)) && EVP_DigestUpdate(ctx, buf.data(), len) == 1;
    }
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == kDigest;
    EVP_MD_CTX_free(ctx);
    SecureBuffer::wipe(buf.data(), buf.size());
    return ok;
}

Digest digestOfBytes(const std::uint8_t* data, std::size_t n)
{
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(data, n, out.data(), &len, EVP_sha512(), nullptr);
    return out;
}

// "<db>-hvrekey-check": written and synced before the ready image gets its name, it ties the
// image to the database it was made for and proves it whole. Fixed layout, little-endian.
struct CheckRecord {
    static constexpr char kMagic[8] = {'H', 'V', 'R', 'K', 'C', 'H', 'K', '1'};
    std::uint64_t imageSize = 0;
    Digest imageDigest{};
    std::uint64_t device = 0;  // the database file (the copy keeps its inode)
    std::uint64_t inode = 0;
    std::uint64_t oldHeadSize = 0;  // the database's head before the copy
    Digest oldHeadDigest{};

    static constexpr std::size_t kBody = 8 + 8 + kDigest + 8 + 8 + 8 + kDigest;
    static constexpr std::size_t kSize = kBody + kDigest;  // and the digest of the rest

    std::vector<std::uint8_t> encode() const
    {
        std::vector<std::uint8_t> out(kSize);
        std::size_t at = 0;
        auto put = [&](const void* p, std::size_t n) {
            std::memcpy(out.data() + at, p, n);
            at += n;
        };
        auto put64 = [&](std::uint64_t v) {
            for (int i = 0; i < 8; ++i)
                out[at++] = std::uint8_t(v >> (8 * i));
        };
        put(kMagic, 8);
        put64(imageSize);
        put(imageDigest.data(), kDigest);
        put64(device);
        put64(inode);
        put64(oldHeadSize);
        put(oldHeadDigest.data(), kDigest);
        const Digest d = digestOfBytes(out.data(), kBody);
        put(d.data(), kDigest);
        return out;
    }
    static bool decode(const std::vector<std::uint8_t>& in, CheckRecord& r)
    {
        if (in.size() != kSize || std::memcmp(in.data(), kMagic, 8) != 0)
            return false;
        const Digest d = digestOfBytes(in.data(), kBody);
        if (CRYPTO_memcmp(d.data(), in.data() + kBody, kDigest) != 0)
            return false;
        std::size_t at = 8;
        auto get64 = [&] {
            std::uint64_t v = 0;
            for (int i = 0; i < 8; ++i)
                v |= std::uint64_t(in[at + std::size_t(i)]) << (8 * i);
            at += 8;
            return v;
        };
        r.imageSize = get64();
        std::memcpy(r.imageDigest.data(), in.data() + at, kDigest);
        at += kDigest;
        r.device = get64();
        r.inode = get64();
        r.oldHeadSize = get64();
        std::memcpy(r.oldHeadDigest.data(), in.data() + at, kDigest);
        return true;
    }
};

bool readCheck(const std::string& path, CheckRecord& r)
{
    Fd fd(::open(checkName(path).c_str(), O_RDONLY));
    struct stat st;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || std::size_t(st.st_size) != CheckRecord::kSize)
        return false;
    std::vector<std::uint8_t> bytes(CheckRecord::kSize);
    return preadAll(fd.fd, bytes.data(), bytes.size(), 0) && CheckRecord::decode(bytes, r);
}

void writeCheck(const std::string& path, const CheckRecord& r)
{
    const std::vector<std::uint8_t> bytes = r.encode();
    Fd fd(::open(checkName(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.fd < 0 || !pwriteAll(fd.fd, bytes.data(), bytes.size(), 0) || ::fsync(fd.fd) != 0)
        throw Failure{SQLITE_IOERR_WRITE, "could not write the check of the new image"};
}

// Where the image goes: the database file, through the connection's own unix file during a
// rekey (a descriptor of our own would drop the connection's locks when closed) or through a
// descriptor at recovery.
struct ImageTarget {
    virtual ~ImageTarget() = default;
    virtual bool write(const char* data, std::size_t n, off_t off) = 0;
    virtual bool truncate(off_t size) = 0;
    virtual bool sync() = 0;
};

// Copies the image (size bytes of in) over the target: everything past the head first, synced,
// then the head, then the file is cut to the image's size and synced. stop (may be null) lets a
// test end the copy after a step.
bool copyImage(int in, off_t size, ImageTarget& out, const std::function<bool(CipherRekey::Step)>& stop)
{
    std::vector<char> buf(1 << 16);
    bool ok = true;
    const off_t head = std::min<off_t>(off_t(kHead), size);
    for (off_t off = head; ok && off < size; off += off_t(buf.size())) {
        const std::size_t n = std::size_t(std::min<off_t>(off_t(buf.size()), size - off));
        ok = preadAll(in, buf.data(), n, off) && out.write(buf.data(), n, off);
        if (ok && stop && off == head && stop(CipherRekey::Step::TailPartlyCopied))
            return false;
    }
    ok = ok && out.sync();
    if (ok && stop && stop(CipherRekey::Step::TailCopied))
        return false;
    ok = ok && preadAll(in, buf.data(), std::size_t(head), 0) && out.write(buf.data(), std::size_t(head), 0);
    SecureBuffer::wipe(buf.data(), buf.size());
    if (ok && stop && stop(CipherRekey::Step::HeadWritten))
        return false;
    return ok && out.truncate(size) && out.sync();
}

struct FdTarget : ImageTarget {
    int fd;
    explicit FdTarget(int f) : fd(f) {}
    bool write(const char* data, std::size_t n, off_t off) override { return pwriteAll(fd, data, n, off); }
    bool truncate(off_t size) override { return ::ftruncate(fd, size) == 0; }
    bool sync() override { return ::fsync(fd) == 0; }
};

// True when the ready image is the complete re-keyed copy of the database at path: the check
// record is sound, names this very file, and the image has the size and digest it gives; and the
// file's head is either still its own from before the copy or already the image's.
bool readyBelongsHere(const std::string& path)
{
    CheckRecord check;
    if (!readCheck(path, check))
        return false;
    Fd ready(::open(readyName(path).c_str(), O_RDONLY));
    Fd db(::open(path.c_str(), O_RDONLY));
    struct stat readySt, dbSt;
    if (ready.fd < 0 || db.fd < 0 || ::fstat(ready.fd, &readySt) != 0 || ::fstat(db.fd, &dbSt) != 0)
        return false;
    if (check.imageSize == 0 || std::uint64_t(readySt.st_size) != check.imageSize || std::uint64_t(dbSt.st_dev) != check.device
        || std::uint64_t(dbSt.st_ino) != check.inode)
        return false;
    Digest d;
    if (!digestOf(ready.fd, check.imageSize, d) || CRYPTO_memcmp(d.data(), check.imageDigest.data(), kDigest) != 0)
        return false;
    if (std::uint64_t(dbSt.st_size) >= check.oldHeadSize && digestOf(db.fd, check.oldHeadSize, d)
        && CRYPTO_memcmp(d.data(), check.oldHeadDigest.data(), kDigest) == 0)
        return true;  // the copy had not reached the head
    const std::size_t head = std::size_t(std::min<std::uint64_t>(kHead, check.imageSize));
    if (std::uint64_t(dbSt.st_size) < head)
        return false;
    std::vector<std::uint8_t> a(head), b(head);
    return preadAll(db.fd, a.data(), head, 0) && preadAll(ready.fd, b.data(), head, 0) && a == b;
}

// A ready image that cannot be shown to belong here keeps its bytes under a new name; the
// database is opened as it is.
void setAside(const std::string& path)
{
    const std::string base = readyName(path) + ".set-aside-" + std::to_string(::time(nullptr));
    std::string target = base;
    for (int n = 1; exists(target); ++n)
        target = base + "-" + std::to_string(n);
    if (::rename(readyName(path).c_str(), target.c_str()) == 0) {
        syncDirectoryOf(path);
        HV_DEBUG("[DB] ", QStringLiteral("rekey_ready_set_aside"));
    }
}

// Copies the ready image over the database file, in place.
bool rollForward(const std::string& path)
{
    Fd in(::open(readyName(path).c_str(), O_RDONLY));
    if (in.fd < 0)
        return false;
    Fd out(::open(path.c_str(), O_RDWR));
    struct stat st;
    if (out.fd < 0 || ::fstat(in.fd, &st) != 0)
        return false;
    FdTarget target(out.fd);
    if (!copyImage(in.fd, st.st_size, target, nullptr))
        return false;
    ::unlink(readyName(path).c_str());
    ::unlink(checkName(path).c_str());
    syncDirectoryOf(path);
    return true;
}

std::string quoteIdent(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

struct Connection {
    sqlite3* db = nullptr;
    ~Connection()
    {
        if (db)
            sqlite3_close_v2(db);
    }
};

void exec(sqlite3* db, const std::string& sql)
{
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Failure{rc, message};
    }
}

std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql, const std::string& bind = std::string())
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        throw Failure{rc, sqlite3_errmsg(db)};
    if (!bind.empty())
        sqlite3_bind_text(stmt, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::vector<std::string>> out;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            row.emplace_back(t ? t : "");
        }
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        throw Failure{rc, message};
    }
    sqlite3_finalize(stmt);
    return out;
}

long long scalar(sqlite3* db, const std::string& sql, const std::string& bind = std::string())
{
    auto r = rows(db, sql, bind);
    return r.empty() || r[0].empty() ? 0 : std::stoll(r[0][0]);
}

// The logical copy of hvsrc into main, in one transaction. Returns the tables' names.
std::vector<std::string> copySchemaAndRows(sqlite3* db)
{
    exec(db, "BEGIN");
    const auto tables = rows(db,
                             "SELECT name, sql FROM hvsrc.sqlite_master WHERE type = 'table' AND rootpage > 0 "
                             "AND sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
    std::vector<std::string> names;
    for (const auto& t : tables) {
        exec(db, t[1]);
        names.push_back(t[0]);
    }
    for (const auto& name : names) {
        const std::string q = quoteIdent(name);
        std::string cols;
        bool hasRowidName[3] = {false, false, false};
        const char* rowidNames[3] = {"rowid", "_rowid_", "oid"};
        for (const auto& c : rows(db, "SELECT name FROM pragma_table_xinfo(?1, 'hvsrc') WHERE hidden NOT IN (2, 3) ORDER BY cid", name)) {
            cols += (cols.empty() ? "" : ", ") + quoteIdent(c[0]);
            for (int i = 0; i < 3; ++i)
                hasRowidName[i] = hasRowidName[i] || sqlite3_stricmp(c[0].c_str(), rowidNames[i]) == 0;
        }
        // Rowids are copied as they are: full-text indexes and other tables may refer to them.
        const bool withoutRowid = scalar(db, "SELECT wr FROM pragma_table_list WHERE schema = 'hvsrc' AND name = ?1", name) != 0;
        std::string rowid;
        for (int i = 0; i < 3 && !withoutRowid; ++i)
            if (!hasRowidName[i]) {
                rowid = rowidNames[i];
                break;
            }
        if (!rowid.empty())
            exec(db, "INSERT INTO main." + q + " (" + rowid + ", " + cols + ") SELECT " + rowid + ", " + cols + " FROM hvsrc." + q);
        else
            exec(db, "INSERT INTO main." + q + " (" + cols + ") SELECT " + cols + " FROM hvsrc." + q);
    }
    if (scalar(db, "SELECT count(*) FROM hvsrc.sqlite_master WHERE name = 'sqlite_sequence'") > 0
        && scalar(db, "SELECT count(*) FROM main.sqlite_master WHERE name = 'sqlite_sequence'") > 0) {
        exec(db, "DELETE FROM main.sqlite_sequence");
        exec(db, "INSERT INTO main.sqlite_sequence SELECT * FROM hvsrc.sqlite_sequence");
    }
    for (const auto& idx : rows(db, "SELECT sql FROM hvsrc.sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"))
        exec(db, idx[0]);
    // The planner's statistics, as ANALYZE left them: the tables cannot be created by hand, so
    // ANALYZE of the schema table (which measures nothing) creates them empty for the copy.
    if (scalar(db, "SELECT count(*) FROM hvsrc.sqlite_master WHERE name = 'sqlite_stat1'") > 0) {
        exec(db, "ANALYZE main.sqlite_master");
        for (const char* stat : {"sqlite_stat1", "sqlite_stat4"}) {
            if (scalar(db, "SELECT count(*) FROM hvsrc.sqlite_master WHERE name = ?1", stat) == 0
                || scalar(db, "SELECT count(*) FROM main.sqlite_master WHERE name = ?1", stat) == 0)
                continue;
            exec(db, std::string("DELETE FROM main.") + stat);
            exec(db, std::string("INSERT INTO main.") + stat + " SELECT * FROM hvsrc." + stat);
        }
    }
    exec(db, "PRAGMA writable_schema = ON");
    exec(db, "INSERT INTO main.sqlite_master SELECT * FROM hvsrc.sqlite_master "
             "WHERE type IN ('view', 'trigger') OR (type = 'table' AND rootpage = 0) ORDER BY rowid");
    exec(db, "PRAGMA writable_schema = OFF");
    exec(db, "PRAGMA main.user_version = " + std::to_string(scalar(db, "PRAGMA hvsrc.user_version")));
    exec(db, "PRAGMA main.application_id = " + std::to_string(scalar(db, "PRAGMA hvsrc.application_id")));
    exec(db, "COMMIT");
    return names;
}

void compareCounts(sqlite3* db, const std::vector<std::string>& names)
{
    for (const auto& name : names) {
        const std::string q = quoteIdent(name);
        if (scalar(db, "SELECT count(*) FROM main." + q) != scalar(db, "SELECT count(*) FROM hvsrc." + q))
            throw Failure{SQLITE_ERROR, "rekey copy lost rows of a table"};
    }
}

std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]; }
void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

struct OldHeader {
    std::uint32_t changeCounter = 0;
    std::uint32_t schemaCookie = 0;
    std::uint8_t writeVersion = 1;
    std::uint8_t readVersion = 1;
};

OldHeader readOldHeader(CipherVfsFile* f)
{
    OldHeader h;
    std::vector<std::uint8_t> raw(std::size_t(f->cipher ? f->settings.pageSize : 100));
    if (f->real->pMethods->xRead(f->real, raw.data(), int(raw.size()), 0) != SQLITE_OK)
        throw Failure{SQLITE_IOERR_READ, "could not read the database header"};
    SecureBuffer plain(raw.size());
    if (f->cipher) {
        if (!f->cipher->decrypt(1, raw.data(), plain.data()))
            throw Failure{SQLITE_NOTADB, "file is not a database"};
    } else {
        std::memcpy(plain.data(), raw.data(), raw.size());
    }
    h.writeVersion = plain.data()[18];
    h.readVersion = plain.data()[19];
    h.changeCounter = get32(plain.data() + 24);
    h.schemaCookie = get32(plain.data() + 40);
    return h;
}

// Gives the new image a change counter and schema cookie the open connection has never seen,
// and the journal mode (rollback or WAL) of the old file.
void patchNewHeader(const std::string& path, PageCipher& cipher, const OldHeader& old)
{
    const int P = cipher.pageSize();
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        throw Failure{SQLITE_CANTOPEN, "could not open the new image"};
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(P));
    SecureBuffer plain(static_cast<std::size_t>(P));
    bool ok = preadAll(fd, raw.data(), raw.size(), 0) && cipher.decrypt(1, raw.data(), plain.data());
    if (ok) {
        std::uint8_t* h = plain.data();
        const std::uint32_t counter = old.changeCounter + 1;
        put32(h + 24, counter);
        put32(h + 92, counter);  // version-valid-for: the in-header page count stays trusted
        const std::uint32_t cookie = std::max(old.schemaCookie, get32(h + 40)) + 1;
        put32(h + 40, cookie);
        h[18] = old.writeVersion;
        h[19] = old.readVersion;
        cipher.encrypt(1, plain.data(), raw.data());
        ok = pwriteAll(fd, raw.data(), raw.size(), 0);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        throw Failure{SQLITE_IOERR_WRITE, "could not finish the new image"};
}

int lockExclusive(CipherVfsFile* f)
{
    const sqlite3_io_methods* m = f->real->pMethods;
    int rc = SQLITE_OK;
    if (f->lockLevel < SQLITE_LOCK_SHARED)
        rc = m->xLock(f->real, SQLITE_LOCK_SHARED);
    if (rc == SQLITE_OK && f->lockLevel < SQLITE_LOCK_RESERVED)
        rc = m->xLock(f->real, SQLITE_LOCK_RESERVED);
    if (rc == SQLITE_OK)
        rc = m->xLock(f->real, SQLITE_LOCK_EXCLUSIVE);
    return rc;
}

void unlockTo(CipherVfsFile* f, int level) { f->real->pMethods->xUnlock(f->real, level); }

// In WAL mode the log index (the "-shm" shared memory of this process's connections) still
// describes the source once the image is in place: SQLite takes the database's size from its
// header over page 1's, and refuses a page 1 that counts more pages (the image is larger), or
// checkpoints up to the source's size with pages that were never written (it is smaller). The
// log itself is empty (checkpointed and truncated before the copy, nothing written since), so
// both copies of the index header are cleared, under the index's write and checkpoint locks:
// the next reader rebuilds the index from the empty log and counts the pages of the file.
int forgetLogIndex(CipherVfsFile* f)
{
    const sqlite3_io_methods* m = f->real->pMethods;
    if (m->iVersion < 2 || !m->xShmMap)
        return SQLITE_OK;
    constexpr int kIndexHeaders = 2 * 48;  // both copies of the header; the checkpoint's record follows
    constexpr int kWriteLock = 0;          // the writer's lock; the checkpointer's is the next one
    void volatile* region = nullptr;
    int rc = m->xShmMap(f->real, 0, 32 * 1024, 0, &region);
    if (rc != SQLITE_OK || !region)
        return rc;  // no index yet: the next reader builds one
    rc = m->xShmLock(f->real, kWriteLock, 2, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
    if (rc != SQLITE_OK)
        return rc;
    std::memset(const_cast<void*>(region), 0, kIndexHeaders);
    m->xShmBarrier(f->real);
    m->xShmLock(f->real, kWriteLock, 2, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    return SQLITE_OK;
}

// A test's stop: the files stay exactly as a kill at this step leaves them.
int stopped(CipherVfsFile* f, int originalLock, std::string* error)
{
    unlockTo(f, originalLock);
    *error = "rekey stopped for a test";
    return SQLITE_IOERR;
}

struct UnixFileTarget : ImageTarget {
    sqlite3_file* real;
    explicit UnixFileTarget(sqlite3_file* r) : real(r) {}
    bool write(const char* data, std::size_t n, off_t off) override
    {
        // The unix layer takes at most 128 KiB less one byte per write.
        for (std::size_t done = 0; done < n; done += 65536) {
            const int len = int(std::min<std::size_t>(65536, n - done));
            if (real->pMethods->xWrite(real, data + done, len, sqlite3_int64(off) + sqlite3_int64(done)) != SQLITE_OK)
                return false;
        }
        return true;
    }
    bool truncate(off_t size) override { return real->pMethods->xTruncate(real, size) == SQLITE_OK; }
    bool sync() override { return real->pMethods->xSync(real, SQLITE_SYNC_FULL) == SQLITE_OK; }
};

// What ties the scratch image to the database: taken under the exclusive lock, before the image
// is named ready.
CheckRecord makeCheck(CipherVfsFile* f, const std::string& scratch)
{
    CheckRecord check;
    Fd image(::open(scratch.c_str(), O_RDONLY));
    struct stat imageSt, dbSt;
    if (image.fd < 0 || ::fstat(image.fd, &imageSt) != 0 || ::stat(f->path.c_str(), &dbSt) != 0)
        throw Failure{SQLITE_IOERR_READ, "could not read the new image"};
    check.imageSize = std::uint64_t(imageSt.st_size);
    if (!digestOf(image.fd, check.imageSize, check.imageDigest))
        throw Failure{SQLITE_IOERR_READ, "could not read the new image"};
    check.device = std::uint64_t(dbSt.st_dev);
    check.inode = std::uint64_t(dbSt.st_ino);
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK)
        throw Failure{SQLITE_IOERR_FSTAT, "could not read the database"};
    check.oldHeadSize = std::uint64_t(std::min<sqlite3_int64>(sqlite3_int64(kHead), size));
    std::vector<std::uint8_t> head(check.oldHeadSize);
    if (!head.empty() && f->real->pMethods->xRead(f->real, head.data(), int(head.size()), 0) != SQLITE_OK)
        throw Failure{SQLITE_IOERR_READ, "could not read the database"};
    check.oldHeadDigest = digestOfBytes(head.data(), head.size());
    SecureBuffer::wipe(head.data(), head.size());  // a plaintext database's schema and rows
    return check;
}

}  // namespace

namespace cipher_vfs_internal {
void recoverRekey(const std::string& fullPath)
{
    // With the file open here, a rekey may be running in this process, and our own descriptor
    // on the file would, when closed, drop that connection's POSIX locks: leave it to the next
    // open that finds the file free.
    if (openMainCount(fullPath) > 0)
        return;
    if (exists(readyName(fullPath))) {
        if (!readyBelongsHere(fullPath)) {
            setAside(fullPath);
        } else if (rollForward(fullPath)) {
            HV_DEBUG("[DB] ", QStringLiteral("rekey_rolled_forward"));
        } else {
            return;  // an I/O error: the image and its check stay for the next open
        }
    }
    // A check without its image: the rekey stopped before its commit point, or after the image
    // was removed.
    ::unlink(checkName(fullPath).c_str());
    if (exists(scratchName(fullPath)))
        removeScratch(fullPath);
}
}  // namespace cipher_vfs_internal

void CipherRekey::stopAtForTesting(int step) { gStopAt.store(step); }

namespace {

// The whole database copied, under the new cipher, into the scratch file beside it (its
// write-ahead log folded into the file first, so that the image and the header read are the
// whole database) and the copy's row counts compared; the old header as read.
OldHeader buildScratchImage(CipherVfsFile* f, const std::string& scratch, const PageCipher& newCipher,
                            const CipherSettings& settings)
{
    const std::string& path = f->path;
    Connection c;
    cipher_vfs_internal::stageOpen(scratch, newCipher.clone(), true);
    int rc = sqlite3_open_v2(scratch.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, CipherVfs::vfsName(settings.compat));
    cipher_vfs_internal::unstageOpen(scratch);
    if (rc != SQLITE_OK)
        throw Failure{rc, c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc)};
    CipherVfs::applyNewFileLayouts(c.db);
    cipher_vfs_internal::stageOpen(path, f->cipher ? f->cipher->clone() : nullptr, true);
    sqlite3_stmt* attach = nullptr;
    rc = sqlite3_prepare_v2(c.db, "ATTACH DATABASE ?1 AS hvsrc", -1, &attach, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(attach, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(attach) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(c.db);
    }
    std::string attachError = sqlite3_errmsg(c.db);
    sqlite3_finalize(attach);
    cipher_vfs_internal::unstageOpen(path);
    if (rc != SQLITE_OK)
        throw Failure{rc, attachError};
    auto ck = rows(c.db, "PRAGMA hvsrc.wal_checkpoint(TRUNCATE)");
    if (!ck.empty() && ck[0][0] != "0")
        throw Failure{SQLITE_BUSY, "database is locked"};
    const auto names = copySchemaAndRows(c.db);
    compareCounts(c.db, names);
    OldHeader old = readOldHeader(f);
    exec(c.db, "DETACH DATABASE hvsrc");
    return old;
}

// Under the exclusive lock, the check of the scratch image beside the database.
void lockAndWriteCheck(CipherVfsFile* f, int originalLock, const std::string& scratch)
{
    if (int rc = lockExclusive(f); rc != SQLITE_OK) {
        unlockTo(f, originalLock);
        throw Failure{rc, "database is locked"};
    }
    try {
        writeCheck(f->path, makeCheck(f, scratch));
    } catch (const Failure&) {
        unlockTo(f, originalLock);
        ::unlink(checkName(f->path).c_str());
        throw;
    }
}

// The commit point: the scratch image renamed to the ready image. From here an interrupted rekey
// is finished, not undone.
void commitImage(CipherVfsFile* f, int originalLock, const std::string& scratch, const std::string& ready)
{
    if (::rename(scratch.c_str(), ready.c_str()) != 0) {
        unlockTo(f, originalLock);
        ::unlink(checkName(f->path).c_str());
        throw Failure{SQLITE_IOERR, "could not commit the new image"};
    }
    syncDirectoryOf(f->path);
}

// The ready image copied over the database in place; false when a test stopped the copy.
bool copyImageInPlace(CipherVfsFile* f, const std::string& ready)
{
    Fd in(::open(ready.c_str(), O_RDONLY));
    struct stat st;
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
        throw Failure{SQLITE_CANTOPEN, "could not read the new image"};
    UnixFileTarget target(f->real);
    bool stoppedHere = false;
    const bool copied = copyImage(in.fd, st.st_size, target, [&](CipherRekey::Step step) { return stoppedHere = stopsAt(step); });
    if (stoppedHere)
        return false;
    if (!copied)
        throw Failure{SQLITE_IOERR_WRITE, "could not write the new image in place"};
    return true;
}

// In WAL mode a connection trusts its page cache while the log index is unchanged: one committed
// frame under the new key changes it.
void touchLogIndex(CipherVfsFile* f, const CipherSettings& settings)
{
    const std::string& path = f->path;
    Connection touch;
    cipher_vfs_internal::stageOpen(path, f->cipher->clone(), true);
    int rc = sqlite3_open_v2(path.c_str(), &touch.db, SQLITE_OPEN_READWRITE, CipherVfs::vfsName(settings.compat));
    cipher_vfs_internal::unstageOpen(path);
    if (rc == SQLITE_OK) {
        const long long v = scalar(touch.db, "PRAGMA user_version");
        exec(touch.db, "PRAGMA user_version = " + std::to_string(v));
    }
}

}  // namespace

int CipherRekey::run(CipherVfsFile* f, const char* keyText, std::string* error)
{
    auto keySpec = CipherKeySpec::parse(QByteArrayView(keyText ? keyText : ""));
    if (!keySpec) {
        *error = "an empty key is not accepted";
        return SQLITE_ERROR;
    }
    sqlite3_int64 size = 0;
    if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK)
        return SQLITE_IOERR_FSTAT;
    const QByteArray salt = keySpec->kind() == CipherKeySpec::Kind::RawKeyWithSalt ? keySpec->salt() : SecureRandom::bytes(CipherSettings::saltSize);
    const CipherSettings settings = f->cipher ? f->cipher->settings() : f->settings;
    if (size == 0) {
        // Nothing written yet: the new key simply becomes the key.
        f->forgetPage1();
        f->cipher = PageCipher::create(settings, *keySpec, salt);
        f->settings = settings;
        f->layoutApplied = false;
        return SQLITE_OK;
    }
    if (f->lockLevel > SQLITE_LOCK_SHARED) {
        *error = "cannot rekey inside a transaction";
        return SQLITE_ERROR;
    }
    if (cipher_vfs_internal::openMainCount(f->path) > 1) {
        *error = "cannot rekey while another connection has the database open";
        return SQLITE_BUSY;
    }

    const std::string& path = f->path;
    const std::string scratch = cipher_vfs_internal::fullPath(f->vfs, scratchName(path));
    const std::string ready = readyName(path);
    ::unlink(ready.c_str());
    removeScratch(path);
    std::unique_ptr<PageCipher> newCipher = PageCipher::create(settings, *keySpec, salt);
    const int originalLock = f->lockLevel;
    bool committed = false;
    try {
        const OldHeader old = buildScratchImage(f, scratch, *newCipher, settings);
        patchNewHeader(scratch, *newCipher, old);
        if (stopsAt(Step::ScratchBuilt))
            return stopped(f, originalLock, error);
        lockAndWriteCheck(f, originalLock, scratch);
        if (stopsAt(Step::CheckWritten))
            return stopped(f, originalLock, error);
        commitImage(f, originalLock, scratch, ready);
        committed = true;
        if (stopsAt(Step::Committed))
            return stopped(f, originalLock, error);
        if (!copyImageInPlace(f, ready))
            return stopped(f, originalLock, error);
        if (old.writeVersion == 2)
            if (int rc = forgetLogIndex(f); rc != SQLITE_OK)
                throw Failure{rc, "could not reset the log index"};
        if (stopsAt(Step::ImageInPlace))
            return stopped(f, originalLock, error);
        ::unlink(ready.c_str());
        if (stopsAt(Step::ReadyRemoved))
            return stopped(f, originalLock, error);
        ::unlink(checkName(path).c_str());
        syncDirectoryOf(path);
        f->forgetPage1();
        f->cipher = std::move(newCipher);
        f->settings = settings;
        f->layoutApplied = true;
        unlockTo(f, originalLock);
        if (old.writeVersion == 2)
            touchLogIndex(f, settings);
    } catch (const Failure& failure) {
        if (!committed) {
            removeScratch(path);
            ::unlink(ready.c_str());
        } else {
            // The image is committed: the next open of the file finishes the copy.
            f->forgetPage1();
            f->cipher = std::move(newCipher);
            unlockTo(f, originalLock);
        }
        *error = failure.message;
        return failure.rc;
    } catch (const std::exception&) {
        if (!committed)
            removeScratch(path);
        *error = "rekey failed";
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}
