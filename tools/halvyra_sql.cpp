// halvyra-sql: a small SQL shell over the page-encryption layer, for support and for the
// compatibility checks against the SQLCipher program.
//
//   halvyra-sql [--cipher-compat 3|4] FILE  < statements
//
// The key arrives as an ordinary "PRAGMA key = '...';" statement. Each result row is printed as
// the sqlite3 shell prints it by default: values joined by "|", NULL as an empty field. The first
// error goes to standard error as "Error: " and SQLite's message, and the exit status is 1.
//
// Statements are read as the sqlite3 shell reads them: a piece of input at a time, run as soon
// as they are complete (sqlite3_complete), so memory stays flat whatever the script's size. The
// bytes of the script reach SQLite unchanged (keys and text values need not be UTF-8), and
// result values are printed as SQLite holds them. A NUL byte ends the script with an error.
// The text of a key statement never appears in a message, and the input buffer, which may hold
// a key, lives in wiped memory kept out of core files.
//
// The shell itself links SQLite alone. An unencrypted file is served by SQLite's own unix VFS,
// which is what the encryption layer does for such a file; the layer (a module beside the
// shell that brings the application's storage code and Qt) is loaded for everything else: a
// file that is not an unencrypted SQLite file (encrypted, empty or new), one with a rekey's
// files beside it (the layer finishes or clears that rekey), and the statements the layer
// answers (PRAGMA key, rekey and cipher_version, ATTACH). Such a statement met after others
// reopens the file through the layer; when the connection holds state a reopen would lose (an
// open transaction, a PRAGMA setting, a temporary object), it fails instead, asking for it to
// come first.

#include "halvyra_sql_cipher.h"
#include "runtime/process_hardening.h"
#include "runtime/secure_memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Text of the first error, printed after "Error: ".
using Failure = std::optional<std::string>;

void wipe(void* p, std::size_t n)
{
    if (n)
        explicit_bzero(p, n);
}

// A block of memory for text that may hold a key: kept out of core files, zeroed when given
// back (SecureMemory, without the application's byte-array type).
class WipedBlock {
public:
    WipedBlock() = default;
    explicit WipedBlock(std::size_t size) : _data(static_cast<char*>(SecureMemory::allocate(size))), _size(size) {}
    ~WipedBlock() { SecureMemory::release(_data, _size); }
    WipedBlock(WipedBlock&& other) noexcept : _data(other._data), _size(other._size)
    {
        other._data = nullptr;
        other._size = 0;
    }
    WipedBlock& operator=(WipedBlock&& other) noexcept
    {
        if (this != &other) {
            SecureMemory::release(_data, _size);
            _data = std::exchange(other._data, nullptr);
            _size = std::exchange(other._size, 0);
        }
        return *this;
    }
    WipedBlock(const WipedBlock&) = delete;
    WipedBlock& operator=(const WipedBlock&) = delete;

    char* data() noexcept { return _data; }
    char* chars() noexcept { return _data; }
    const char* constChars() const noexcept { return _data; }
    std::size_t size() const noexcept { return _size; }

private:
    char* _data = nullptr;
    std::size_t _size = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Skips white space and SQL comments.
const char* skipBlank(const char* p, const char* end)
{
    while (p < end) {
        if (isSpace(*p)) {
            ++p;
        } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
            while (p < end && *p != '\n')
                ++p;
        } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
            p += 2;
            while (p < end && !(end - p >= 2 && p[0] == '*' && p[1] == '/'))
                ++p;
            p = p < end ? p + 2 : end;
        } else {
            break;
        }
    }
    return p;
}

bool containsNoCase(const char* p, const char* end, const char* word)
{
    const std::size_t n = std::strlen(word);
    for (; std::size_t(end - p) >= n; ++p)
        if (sqlite3_strnicmp(p, word, int(n)) == 0)
            return true;
    return false;
}

bool isPragma(const char* p, const char* end)
{
    p = skipBlank(p, end);
    return end - p >= 6 && sqlite3_strnicmp(p, "PRAGMA", 6) == 0;
}

// A PRAGMA that may carry a key (key, rekey and their spellings): SQLite's messages about it
// can quote its text, the key included. The pragma's name comes before its first ";".
bool mayCarryKey(const char* p, const char* end)
{
    if (!isPragma(p, end))
        return false;
    const void* semicolon = std::memchr(p, ';', std::size_t(end - p));
    return containsNoCase(p, semicolon ? static_cast<const char*>(semicolon) : end, "key");
}

// SQLite quotes the statement text it reports ("near \"...\"", "unrecognized token: \"...\"");
// for a key statement such a message is replaced.
std::string messageFor(sqlite3* db, bool keyStatement)
{
    std::string message = sqlite3_errmsg(db);
    if (keyStatement && message.find_first_of("\"'`[") != std::string::npos)
        return "malformed key statement (its text is not shown)";
    return message;
}

void printValue(sqlite3_stmt* stmt, int i, std::string& line)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL: break;
    case SQLITE_FLOAT: {
        // The shell's own real format, so both programs print the same text.
        char* text = sqlite3_mprintf("%!.15g", sqlite3_column_double(stmt, i));
        line += text;
        sqlite3_free(text);
        break;
    }
    case SQLITE_BLOB: {
        const void* blob = sqlite3_column_blob(stmt, i);
        line.append(static_cast<const char*>(blob), std::size_t(sqlite3_column_bytes(stmt, i)));
        break;
    }
    default: {
        // Integers and text as SQLite writes them, byte for byte.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        if (text)
            line.append(text, std::size_t(sqlite3_column_bytes(stmt, i)));
        break;
    }
    }
}

// The rows printed, gathered into large writes: a write per row cost as much as the scan
// itself. What a statement printed is out before the next statement runs (and before the shell
// waits for more input), so a program feeding the shell one statement at a time reads each
// answer as it is complete.
class RowOutput {
public:
    static constexpr std::size_t kFlushAt = 64 * 1024;

    std::string& buffer() { return _buffer; }
    // After each row: out once a block is full.
    void rowDone()
    {
        if (_buffer.size() >= kFlushAt)
            flush();
    }
    void flush()
    {
        if (!_buffer.empty()) {
            std::fwrite(_buffer.data(), 1, _buffer.size(), stdout);
            _buffer.clear();
        }
        std::fflush(stdout);
    }

private:
    std::string _buffer;
};

bool named(const char* name, const char* want) { return name && sqlite3_stricmp(name, want) == 0; }

// The statements only the encryption layer answers as the program's storage would.
bool isCipherPragma(const char* name)
{
    return named(name, "key") || named(name, "rekey") || named(name, "cipher_version");
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The file the shell was given: served by SQLite alone, or through the encryption layer.
class Connection {
public:
    Connection(const char* path, int compat) : _path(path), _compat(compat) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // An unencrypted SQLite file with no rekey's files beside it is opened by SQLite's unix
    // VFS; anything else through the layer.
    Failure open() { return servedPlain() ? openPlain() : openThroughLayer(); }

    void close()
    {
        if (_db)
            sqlite3_close_v2(_db);  // the layer wipes the page cipher's keys as it closes the files
        _db = nullptr;
    }

    sqlite3* handle() const { return _db; }

    // After a statement failed to prepare: true when it failed because it needs the layer
    // (the plain engine's watch refused it). The file is then open through the layer, or
    // *failure says why it could not be.
    bool movedToLayer(Failure* failure)
    {
        if (!_needsLayer)
            return false;
        _needsLayer = false;
        if (_holdsState || !sqlite3_get_autocommit(_db)) {
            *failure = "this statement needs the encryption layer, which an unencrypted file is reopened "
                       "through; the connection holds a transaction, a setting or a temporary object that "
                       "the reopening would lose: give the statement before those";
            return true;
        }
        close();
        *failure = openThroughLayer();
        return true;
    }

    // After a PRAGMA statement ran.
    void afterPragma()
    {
        if (_afterPragma)
            _afterPragma(_db);
    }

private:
    bool servedPlain() const
    {
        sqlite3_vfs* unix = sqlite3_vfs_find("unix");
        if (!unix)
            return false;
        std::string full(std::size_t(unix->mxPathname) + 1, '\0');
        if (unix->xFullPathname(unix, _path, int(full.size()), full.data()) != SQLITE_OK)
            return false;
        full.resize(std::strlen(full.c_str()));
        // An interrupted rekey is finished or cleared by the layer at its open.
        for (const char* suffix : {"-hvrekey-ready", "-hvrekey", "-hvrekey-check"})
            if (exists(full + suffix))
                return false;
        const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st;
        char header[16];
        const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                           && ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header)
                           && std::memcmp(header, "SQLite format 3", sizeof header) == 0;
        ::close(fd);
        return plain;
    }

    Failure openPlain()
    {
        const int rc = sqlite3_open_v2(_path, &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       "unix");
        if (rc != SQLITE_OK) {
            std::string message = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
            close();
            return message;
        }
        sqlite3_extended_result_codes(_db, 0);
        sqlite3_set_authorizer(_db, &Connection::watchPlain, this);
        return std::nullopt;
    }

    Failure openThroughLayer()
    {
        if (Failure failed = loadLayer())
            return failed;
        char* error = nullptr;
        const int rc = _open(_path, _compat, &_db, &error);
        if (rc != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errstr(rc);
            sqlite3_free(error);
            _db = nullptr;
            return message;
        }
        return std::nullopt;
    }

    // The module beside the shell's own executable.
    Failure loadLayer()
    {
        if (_open)
            return std::nullopt;
        std::string self(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
        if (n <= 0 || std::size_t(n) >= self.size())
            return std::string("cannot find the encryption layer: the shell's own path is unknown");
        self.resize(std::size_t(n));
        const std::string module = self.substr(0, self.rfind('/') + 1) + HALVYRA_SQL_CIPHER_MODULE;
        void* library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return std::string("cannot load the encryption layer: ") + ::dlerror();
        _open = reinterpret_cast<HalvyraSqlCipherOpen>(::dlsym(library, "halvyra_sql_cipher_open"));
        _afterPragma = reinterpret_cast<HalvyraSqlCipherAfterPragma>(::dlsym(library, "halvyra_sql_cipher_after_pragma"));
        if (!_open || !_afterPragma) {
            _open = nullptr;
            _afterPragma = nullptr;
            return std::string("cannot load the encryption layer: ") + module + " lacks its entry points";
        }
        return std::nullopt;  // the module stays loaded for the process's life
    }

    // The plain engine's authorizer: refuses (once, to hand over to the layer) what only the
    // layer answers, and notes what a reopening through it would lose.
    static int watchPlain(void* self, int action, const char* a, const char* b, const char* schema, const char*)
    {
        auto* c = static_cast<Connection*>(self);
        switch (action) {
        case SQLITE_PRAGMA:
            if (isCipherPragma(a)) {
                c->_needsLayer = true;
                return SQLITE_DENY;
            }
            if (b)
                c->_holdsState = true;  // a setting, kept by the connection
            return SQLITE_OK;
        case SQLITE_ATTACH:
            // An attached file is served as the main one is: through the layer.
            c->_needsLayer = true;
            return SQLITE_DENY;
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
            c->_holdsState = true;
            return SQLITE_OK;
        case SQLITE_CREATE_VTABLE:
            if (named(schema, "temp"))
                c->_holdsState = true;
            return SQLITE_OK;
        default: return SQLITE_OK;
        }
    }

    const char* _path;
    int _compat;
    sqlite3* _db = nullptr;
    HalvyraSqlCipherOpen _open = nullptr;
    HalvyraSqlCipherAfterPragma _afterPragma = nullptr;
    bool _needsLayer = false;
    bool _holdsState = false;
};

// Runs every statement of text[0, size) (text[size] is NUL).
Failure runStatements(Connection& connection, const char* text, std::size_t size, RowOutput& output)
{
    std::string& line = output.buffer();
    const char* const end = text + size;
    const char* next = text;
    while (next < end) {
        sqlite3* db = connection.handle();
        const bool keyStatement = mayCarryKey(next, end);
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        // Up to the NUL at text[size] (-1): with a length SQLite would copy the rest of the text
        // for every statement. A key statement is prepared without SQLite keeping its text.
        const int rc = keyStatement ? sqlite3_prepare(db, next, -1, &stmt, &tail)
                                    : sqlite3_prepare_v2(db, next, -1, &stmt, &tail);
        if (rc != SQLITE_OK) {
            Failure moved;
            if (connection.movedToLayer(&moved)) {
                if (moved)
                    return moved;
                continue;  // the same statement again, now through the layer
            }
            return messageFor(db, keyStatement);
        }
        const bool pragma = isPragma(next, tail ? tail : end);
        next = tail ? tail : end;
        if (!stmt)
            continue;  // white space or a comment
        int step;
        while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
            const int n = sqlite3_column_count(stmt);
            for (int i = 0; i < n; ++i) {
                if (i)
                    line += '|';
                printValue(stmt, i, line);
            }
            line += '\n';
            output.rowDone();
        }
        output.flush();  // the statement's rows, before anything else happens
        Failure failed;
        if (step != SQLITE_DONE) {
            sqlite3_reset(stmt);  // the legacy interface reports the real error only here
            failed = messageFor(db, keyStatement);
        }
        sqlite3_finalize(stmt);
        if (failed)
            return failed;
        if (pragma)
            connection.afterPragma();
    }
    return std::nullopt;
}

// The script as it arrives on standard input: the bytes not yet run, in wiped memory.
class ScriptInput {
public:
    static constexpr std::size_t kReadSize = 64 * 1024;

    // Reads the next piece; false at the end of the input. Bytes from a NUL on are dropped
    // (nulOffset tells where it was).
    bool readMore(Failure* error)
    {
        reserve(kReadSize);
        ssize_t n;
        do {
            n = ::read(STDIN_FILENO, _buffer.chars() + _length, _buffer.size() - 1 - _length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            *error = std::string("cannot read the statements: ") + std::strerror(errno);
            return false;
        }
        if (n == 0)
            return false;
        char* fresh = _buffer.chars() + _length;
        _newFrom = _length;
        if (void* nul = std::memchr(fresh, 0, std::size_t(n))) {
            const std::size_t at = std::size_t(static_cast<char*>(nul) - fresh);
            _nulOffset = _consumed + _length + at;
            wipe(fresh + at, std::size_t(n) - at);
            n = ssize_t(at);
        }
        _length += std::size_t(n);
        _buffer.chars()[_length] = '\0';
        return true;
    }

    // Length of the longest run of complete statements at the start that ends in one of the
    // bytes just read; 0 when there is none. With onlyLast, only the last ";" is tried (the
    // usual case, one test per piece); otherwise every ";" from the last back.
    std::size_t completePrefix(bool onlyLast)
    {
        char* data = _buffer.chars();
        for (std::size_t i = _length; i > (onlyLast ? _newFrom : 0); --i) {
            if (data[i - 1] != ';')
                continue;
            const char saved = data[i];
            data[i] = '\0';
            const bool complete = sqlite3_complete(data) != 0;
            data[i] = saved;
            if (complete)
                return i;
            if (onlyLast)
                return 0;
        }
        return 0;
    }

    // The first size bytes, NUL-terminated in place for SQLite; restore() undoes that.
    const char* text(std::size_t size)
    {
        _saved = _buffer.chars()[size];
        _buffer.chars()[size] = '\0';
        return _buffer.constChars();
    }
    // Drops the first size bytes (run) and wipes the room they leave.
    void consume(std::size_t size)
    {
        char* data = _buffer.chars();
        data[size] = _saved;
        std::memmove(data, data + size, _length - size);
        wipe(data + _length - size, size);
        _length -= size;
        _consumed += size;
        _newFrom = 0;
        data[_length] = '\0';
    }

    std::size_t length() const { return _length; }
    std::optional<std::size_t> nulOffset() const { return _nulOffset; }

private:
    void reserve(std::size_t room)
    {
        if (_buffer.size() - std::min(_buffer.size(), _length + 1) >= room)
            return;
        WipedBlock bigger(std::max(_buffer.size() * 2, _length + 1 + room));
        if (_length)
            std::memcpy(bigger.data(), _buffer.data(), _length);
        _buffer = std::move(bigger);  // the old block is wiped as it goes
    }

    WipedBlock _buffer;
    std::size_t _length = 0;  // bytes held; _buffer[_length] is NUL
    std::size_t _newFrom = 0;  // where the bytes of the last read begin
    std::size_t _consumed = 0;  // bytes of the script run before the held ones
    char _saved = 0;
    std::optional<std::size_t> _nulOffset;
};

Failure runInput(Connection& connection)
{
    ScriptInput input;
    RowOutput output;
    auto run = [&](std::size_t size) -> Failure {
        const char* text = input.text(size);
        Failure failed = runStatements(connection, text, size, output);
        input.consume(size);
        return failed;
    };
    Failure readError;
    while (input.readMore(&readError)) {
        const bool atNul = input.nulOffset().has_value();
        if (const std::size_t ready = input.completePrefix(!atNul)) {
            if (Failure failed = run(ready))
                return failed;
        }
        if (atNul)
            return "the statements hold a NUL byte (at byte " + std::to_string(*input.nulOffset())
                + "); nothing from there on was run";
    }
    if (readError)
        return readError;
    // The end of the input also ends a last statement without its ";".
    return input.length() ? run(input.length()) : std::nullopt;
}

int usage()
{
    std::fputs("usage: halvyra-sql [--cipher-compat 3|4] FILE < statements\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Keys, derived keys and plaintext pages never go to a core file.
    ProcessHardening::disableCoreDumps();
    int compat = 4;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cipher-compat") == 0 && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "3" && v != "4")
                return usage();
            compat = std::stoi(v);
        } else if (argv[i][0] == '-' || file) {
            return usage();
        } else if (argv[i][0]) {
            file = argv[i];
        }
    }
    if (!file)
        return usage();
    // The encryption layer never maps a file into memory; the plain engine answers
    // PRAGMA mmap_size as it does.
    sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64(0), sqlite3_int64(0));

    Failure failed;
    try {
        Connection connection(file, compat);
        failed = connection.open();
        if (!failed)
            failed = runInput(connection);
    } catch (const std::exception& e) {
        failed = e.what();
    }
    if (failed) {
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", failed->c_str());
        return 1;
    }
    return 0;
}
