/*
 * Plays the part of Drive's v3 HTTPS API for tests, keeping each account's files, change feed and
 * counters in memory and, when a data folder is set, on disk. A request enters at answer(), which
 * logs it, may put it off, checks its bearer token, takes at most one queued fault and passes it
 * to route(), which picks the listing, feed, upload, download or delete handler. An edit to a file
 * is followed by recordChange() and then persist(), so the feed and the saved index keep up with
 * the file list. Test-facing methods and requests share this state under _mutex; the handlers,
 * accountFor() and takeFault() rely on the caller holding it.
 */
#include "support/fake_drive_server.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/security/crypto_primitives.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

#include <stdexcept>

namespace {
// The one space served here: listings and the feed must ask for it in `spaces`, and a new file
// must name it as its single parent.
const QString AppData = QStringLiteral("appDataFolder");

// The status word that stands beside the numeric code in an error body. Codes without a case fall
// back by range: 502 gives INTERNAL, 409 gives FAILED_PRECONDITION.
QByteArray statusText(int status)
{
    switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 410: return "FAILED_PRECONDITION";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    default: return status >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
    }
}

// Google's error body: {"error":{"code","message","errors":[{"message","domain","reason"}],"status"}}.
LocalHttpsResponse googleError(int status, const QString& reason, const QString& message)
{
    JsonObject error{{QStringLiteral("code"), status}, {QStringLiteral("message"), message}};
    // An empty reason leaves the errors list out altogether, so the client sees just code, message
    // and status.
    if (!reason.isEmpty())
        error.insert(QStringLiteral("errors"),
                     JsonArray{JsonObject{{QStringLiteral("message"), message},
                                          {QStringLiteral("domain"), reason.contains(QLatin1String("RateLimit")) ? "usageLimits" : "global"},
                                          {QStringLiteral("reason"), reason}}});
    error.insert(QStringLiteral("status"), QString::fromLatin1(statusText(status)));
    return LocalHttpsResponse::json(status, JsonWriter::write(JsonObject{{QStringLiteral("error"), error}}));
}

// The reason a fault gets when its text is a bare number. 503 gives backendError; a 4xx without a
// case, such as 410, gives an empty string, and googleError() then writes no errors list.
QString defaultReason(int status)
{
    switch (status) {
    case 400: return QStringLiteral("invalid");
    case 401: return QStringLiteral("authError");
    case 403: return QStringLiteral("forbidden");
    case 404: return QStringLiteral("notFound");
    case 429: return QStringLiteral("rateLimitExceeded");
    default: return status >= 500 ? QStringLiteral("backendError") : QString();
    }
}

// Chosen by status alone, so a fault with its own reason still carries the stock message for its
// code.
QString defaultMessage(int status)
{
    switch (status) {
    case 401: return QStringLiteral("Request had invalid authentication credentials.");
    case 403: return QStringLiteral("The user does not have sufficient permissions for this file.");
    case 404: return QStringLiteral("File not found.");
    case 429: return QStringLiteral("Rate Limit Exceeded");
    default: return status >= 500 ? QStringLiteral("Backend Error") : QStringLiteral("Bad Request");
    }
}

LocalHttpsResponse invalidValue(const QString& message)
{
    return googleError(400, QStringLiteral("invalid"), message);
}

// One clause of a listing's q.
struct Clause {
    enum class Kind { Name, Trashed, Property } kind = Kind::Name;
    // Name uses `first` alone; Property keeps the key in `first` and the value in `second`; `flag`
    // is the state a Trashed clause asks for.
    QString first;
    QString second;
    bool flag = false;
};

// Reads a listing's q from left to right with _at as the cursor. The grammar is exact: the spacing
// and lower-case words must match the literals below, and anything else makes the whole query
// invalid rather than being skipped.
class QueryParser {
public:
    explicit QueryParser(const QString& text) : _text(text) {}

    // Gives the clauses, which list() joins with a logical and, or nullopt for text that does not
    // parse. An empty q is valid and gives no clauses, so it matches every file. For "name = 'a'
    // and trashed = false" the first turn reads the name, take() eats the " and ", and the second
    // turn reads the flag and ends at the end of the text.
    std::optional<QList<Clause>> parse()
    {
        QList<Clause> clauses;
        if (_text.isEmpty())
            return clauses;
        for (;;) {
            std::optional<Clause> clause = parseClause();
            if (!clause)
                return std::nullopt;
            clauses.append(*clause);
            // The end is tested only after a clause, so a trailing " and " sends the loop back to
            // parseClause(), which finds nothing and fails the query.
            if (_at == _text.size())
                return clauses;
            if (!take(QStringLiteral(" and ")))
                return std::nullopt;
        }
    }

private:
    // Tries the three forms in turn. A failure after a form's opening words may leave _at moved
    // on; that does no harm, because parse() gives up at the first failure.
    std::optional<Clause> parseClause()
    {
        Clause clause;
        if (take(QStringLiteral("name = "))) {
            std::optional<QString> value = quoted();
            if (!value)
                return std::nullopt;
            // The kind is still Name here, the default of Clause.
            clause.first = *value;
            return clause;
        }
        if (take(QStringLiteral("trashed = "))) {
            clause.kind = Clause::Kind::Trashed;
            if (take(QStringLiteral("false")))
                return clause;
            if (!take(QStringLiteral("true")))
                return std::nullopt;
            clause.flag = true;
            return clause;
        }
        // This form has an " and " of its own between key and value. It is consumed here, so
        // parse() does not take it for the joint between two clauses.
        if (take(QStringLiteral("appProperties has { key="))) {
            clause.kind = Clause::Kind::Property;
            std::optional<QString> key = quoted();
            if (!key || !take(QStringLiteral(" and value=")))
                return std::nullopt;
            std::optional<QString> value = quoted();
            if (!value || !take(QStringLiteral(" }")))
                return std::nullopt;
            clause.first = *key;
            clause.second = *value;
            return clause;
        }
        return std::nullopt;
    }

    // '...' with \' and \\ escaped.
    std::optional<QString> quoted()
    {
        if (!take(QStringLiteral("'")))
            return std::nullopt;
        QString value;
        while (_at < _text.size()) {
            // An " and " or a brace inside the quotes is plain text, since just the quote and the
            // backslash are special here. The text 'it\'s' gives it's.
            const QChar c = _text[_at++];
            if (c == QLatin1Char('\''))
                return value;
            if (c == QLatin1Char('\\')) {
                // A backslash as the last character has nothing to escape, and reading on would
                // pass the end of the text.
                if (_at == _text.size())
                    return std::nullopt;
                value.append(_text[_at++]);
                continue;
            }
            value.append(c);
        }
        // The text ran out before the closing quote.
        return std::nullopt;
    }

    // Moves the cursor past `word` if the text continues with it, and otherwise leaves the cursor
    // where it was, which lets parseClause() try one form after another.
    bool take(const QString& word)
    {
        if (QStringView(_text).mid(_at).startsWith(word)) {
            _at += word.size();
            return true;
        }
        return false;
    }

    // A reference, not a copy: the string must outlive the parser. list() passes a temporary,
    // which lives to the end of the full expression that also calls parse(), and the clauses hold
    // strings of their own.
    const QString& _text;
    qsizetype _at = 0;
};

// The folder name for an account: the first 32 hex digits, 16 bytes, of the SHA-256 of its name.
// Characters such as a slash in the name thus never reach the path. A change here makes folders
// already on disk unfindable.
QString accountKey(const QString& account)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(account.toUtf8())).left(32);
}

// The file resource as replies show it. Parents and size are kept in the store but not sent, and
// appProperties is left out when there are none. Listings leave `trashed` out; single-file and
// feed replies include it.
JsonObject fileJson(const FakeDriveServer::File& file, bool withTrashed)
{
    JsonObject row{{QStringLiteral("kind"), "drive#file"},
                   {QStringLiteral("id"), file.id},
                   {QStringLiteral("name"), file.name},
                   {QStringLiteral("modifiedTime"), file.modifiedTime}};
    if (!file.appProperties.isEmpty()) {
        JsonObject properties;
        for (const auto& [key, value] : file.appProperties)
            properties.insert(key, value);
        row.insert(QStringLiteral("appProperties"), properties);
    }
    if (withTrashed)
        row.insert(QStringLiteral("trashed"), file.trashed);
    return row;
}

// Key and value must match in the same pair, and both comparisons are case-sensitive.
bool hasProperty(const FakeDriveServer::File& file, const QString& key, const QString& value)
{
    for (const auto& [k, v] : file.appProperties)
        if (k == key && v == value)
            return true;
    return false;
}

// Replaces a file as a whole: QSaveFile writes to a temporary file and puts it in place at
// commit(), so a failure on the way leaves the earlier file as it was. Throws on failure.
void writeWhole(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // The owner-only permissions are set before the bytes are written. The chain stops at the
    // first step that fails, so commit() is not reached after a short write.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("drive stand-in: cannot write " + path.toStdString());
}
}  // namespace

// Turns a test's text into a fault: one of the five words, or a status with an optional reason.
// "429" gives status 429 with rateLimitExceeded, "403:quota" gives 403 with quota, and "200",
// "403:a:b" and empty text give nullopt. Method and path prefix are not part of the text and keep
// their defaults.
std::optional<FakeDriveServer::Fault> FakeDriveServer::parseFault(const QString& text)
{
    Fault fault;
    const QString word = text.trimmed();
    if (word == QLatin1String("truncated"))
        fault.kind = FaultKind::TruncatedBody;
    else if (word == QLatin1String("lying-length"))
        fault.kind = FaultKind::LyingLength;
    else if (word == QLatin1String("incomplete"))
        fault.kind = FaultKind::IncompleteSearch;
    else if (word == QLatin1String("repeat-token"))
        fault.kind = FaultKind::RepeatedPageToken;
    else if (word == QLatin1String("hold"))
        fault.kind = FaultKind::Hold;
    else {
        const QStringList parts = word.split(QLatin1Char(':'));
        bool ok = false;
        // Empty text still splits into one empty part, whose toInt() fails and is refused below.
        fault.status = parts.value(0).toInt(&ok);
        if (!ok || parts.size() > 2 || fault.status < 400 || fault.status > 599)
            return std::nullopt;
        // A colon with nothing after it, as in "503:", gives an empty reason on purpose of the
        // text and does not fall back to the default one.
        fault.reason = parts.size() == 2 ? parts[1] : defaultReason(fault.status);
    }
    return fault;
}

// Checks the options and fills in defaults before the server exists, because its handler reads
// them through `this`. Throws if there is no token check or the data folder cannot be made.
FakeDriveServer::FakeDriveServer(const TestCertificateAuthority& authority, Options options)
    : _options(std::move(options))
{
    if (!_options.tokenCheck)
        throw std::invalid_argument("drive stand-in: a token check is required");
    // nowText() uses the clock without a null test, so a missing one is replaced here. A clock
    // passed in is kept by pointer and must outlive this object.
    if (!_options.clock)
        _options.clock = &Clock::system();
    // An empty data folder means memory only: the disk steps further down test for the same
    // condition.
    if (!_options.dataFolder.isEmpty()
        && (!QDir().mkpath(_options.dataFolder)
            || !QFile::setPermissions(_options.dataFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)))
        throw std::runtime_error("drive stand-in: cannot make " + _options.dataFolder.toStdString());
    _server = std::make_unique<LocalHttpsServer>(
        authority, [this](const LocalHttpsRequest& request) { return answer(request); }, _options.port);
}

FakeDriveServer::~FakeDriveServer()
{
    _server.reset();  // stops answering before the files go
}

// Faults queue up in order, and each is used by one request that matches it.
void FakeDriveServer::pushFault(Fault fault)
{
    std::lock_guard lock(_mutex);
    _faults.push_back(std::move(fault));
}

void FakeDriveServer::clearFaults()
{
    std::lock_guard lock(_mutex);
    _faults.clear();
}

// Raises the limit that changes() compares tokens with. With nextChange at 5 the limit becomes 6,
// so a token of 5, the newest handed out so far, is answered with 410. It reaches the accounts
// loaded so far.
void FakeDriveServer::expirePageTokens()
{
    std::lock_guard lock(_mutex);
    for (Account& account : _accounts)
        account.firstValidToken = account.nextChange + 1;
}

void FakeDriveServer::setChangesPageSize(int rows)
{
    std::lock_guard lock(_mutex);
    // At least one row, because with 0 changes() would stop before its first row and name that
    // same row as the next page, and a client would never get further.
    _changesPageSize = std::max(1, rows);
}

// Replaces the observer. answer() copies it under the lock and calls the copy later, so a request
// already under way may still call the earlier one after this returns.
void FakeDriveServer::setRequestObserver(std::function<void(const LocalHttpsRequest&)> observer)
{
    std::lock_guard lock(_mutex);
    _observer = std::move(observer);
}

// A copy of the log, one "METHOD path" line per request, without the query. Requests later
// refused, failed or put off are in it too.
QStringList FakeDriveServer::requestLog() const
{
    std::lock_guard lock(_mutex);
    return _log;
}

int FakeDriveServer::requestCount() const
{
    std::lock_guard lock(_mutex);
    return int(_log.size());
}

QString FakeDriveServer::nowText() const
{
    return _options.clock->now().toIsoString();
}

QString FakeDriveServer::accountFolder(const QString& accountName) const
{
    return _options.dataFolder + QStringLiteral("/") + accountKey(accountName);
}

// The account's state, made on first use, so an unknown name gives an empty account and not an
// error. With a data folder the first use also reads the saved index. The caller holds _mutex and
// keeps the reference no longer than the lock.
FakeDriveServer::Account& FakeDriveServer::accountFor(const QString& name)
{
    Account& account = _accounts[name];
    if (account.loaded)
        return account;
    // Set before the read, so an account without an index is looked for on disk once and then
    // lives on in memory.
    account.loaded = true;
    if (_options.dataFolder.isEmpty())
        return account;
    QFile index(accountFolder(name) + QStringLiteral("/index.json"));
    if (!index.open(QIODevice::ReadOnly))
        return account;
    const JsonObject state = JsonReader::read(index.readAll()).value.toObject();
    for (const JsonValue& value : state.value(QStringLiteral("files")).toArray()) {
        const JsonObject row = value.toObject();
        Stored stored;
        stored.file.id = row.value(QStringLiteral("id")).toString();
        stored.file.name = row.value(QStringLiteral("name")).toString();
        for (const JsonValue& parent : row.value(QStringLiteral("parents")).toArray())
            stored.file.parents.append(parent.toString());
        for (const auto& [key, v] : row.value(QStringLiteral("appProperties")).toObject())
            stored.file.appProperties.append({key, v.toString()});
        stored.file.modifiedTime = row.value(QStringLiteral("modifiedTime")).toString();
        stored.file.trashed = row.value(QStringLiteral("trashed")).toBool();
        // Just the size comes from the index; the bytes stay in the file's .bin until
        // readContent() fetches them.
        stored.file.size = row.value(QStringLiteral("size")).toInteger();
        stored.createdOrder = row.value(QStringLiteral("order")).toInteger();
        account.files.append(stored);
    }
    for (const JsonValue& value : state.value(QStringLiteral("changes")).toArray()) {
        const JsonObject row = value.toObject();
        account.changes.append(Change{row.value(QStringLiteral("n")).toInteger(), row.value(QStringLiteral("id")).toString()});
    }
    // The fallback of 1 matches the lowest token changes() accepts.
    account.nextChange = state.value(QStringLiteral("nextChange")).toInteger(1);
    account.firstValidToken = state.value(QStringLiteral("firstValidToken")).toInteger(1);
    account.nextOrder = state.value(QStringLiteral("nextOrder")).toInteger(0);
    return account;
}

// Writes the account's whole index anew after each edit, without the contents. The field names
// must stay in step with those accountFor() reads. The name is passed beside the account because
// the folder is derived from it.
void FakeDriveServer::persist(const QString& accountName, const Account& account) const
{
    if (_options.dataFolder.isEmpty())
        return;
    const QString folder = accountFolder(accountName);
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    JsonArray files;
    for (const Stored& stored : account.files) {
        JsonObject properties;
        for (const auto& [key, value] : stored.file.appProperties)
            properties.insert(key, value);
        JsonArray parents;
        for (const QString& parent : stored.file.parents)
            parents.append(parent);
        files.append(JsonObject{{QStringLiteral("id"), stored.file.id},
                                {QStringLiteral("name"), stored.file.name},
                                {QStringLiteral("parents"), parents},
                                {QStringLiteral("appProperties"), properties},
                                {QStringLiteral("modifiedTime"), stored.file.modifiedTime},
                                {QStringLiteral("trashed"), stored.file.trashed},
                                {QStringLiteral("size"), stored.file.size},
                                {QStringLiteral("order"), stored.createdOrder}});
    }
    JsonArray changes;
    for (const Change& change : account.changes)
        changes.append(JsonObject{{QStringLiteral("n"), change.number}, {QStringLiteral("id"), change.fileId}});
    writeWhole(folder + QStringLiteral("/index.json"),
               JsonWriter::write(JsonObject{{QStringLiteral("files"), files},
                                            {QStringLiteral("changes"), changes},
                                            {QStringLiteral("nextChange"), account.nextChange},
                                            {QStringLiteral("firstValidToken"), account.firstValidToken},
                                            {QStringLiteral("nextOrder"), account.nextOrder}}));
}

// Stores the bytes as <id>.bin beside the index. Callers use it only when a data folder is set,
// and call it before the index names the file.
void FakeDriveServer::writeContent(const QString& accountName, const QString& id, const QByteArray& bytes) const
{
    const QString folder = accountFolder(accountName);
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeWhole(folder + QStringLiteral("/") + id + QStringLiteral(".bin"), bytes);
}

// Takes the bytes from memory or from disk, depending on the data folder. A .bin that cannot be
// opened reads as empty bytes.
QByteArray FakeDriveServer::readContent(const QString& accountName, const Stored& stored) const
{
    if (_options.dataFolder.isEmpty())
        return stored.content;
    QFile file(accountFolder(accountName) + QStringLiteral("/") + stored.file.id + QStringLiteral(".bin"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Gives a pointer into account.files, or null. It holds only until a file is added to or removed
// from that list.
FakeDriveServer::Stored* FakeDriveServer::find(Account& account, const QString& id)
{
    for (Stored& stored : account.files)
        if (stored.file.id == id)
            return &stored;
    return nullptr;
}

void FakeDriveServer::recordChange(Account& account, const QString& id)
{
    // As Drive's feed, a file appears once, at its latest change.
    account.changes.removeIf([&id](const Change& change) { return change.fileId == id; });
    // Numbers rise and new rows go to the end, so the list stays sorted, which changes() needs for
    // its paging. If A has change 3 and B has 4, a new change to A leaves B at 4 and A at 5.
    account.changes.append(Change{account.nextChange++, id});
}

QList<FakeDriveServer::File> FakeDriveServer::files(const QString& account) const
{
    std::lock_guard lock(_mutex);
    QList<File> result;
    // The const is cast away because accountFor() may create the account or load its index, even
    // for a read.
    for (const Stored& stored : const_cast<FakeDriveServer*>(this)->accountFor(account).files)
        result.append(stored.file);
    return result;
}

std::optional<QByteArray> FakeDriveServer::content(const QString& account, const QString& id) const
{
    std::lock_guard lock(_mutex);
    auto* self = const_cast<FakeDriveServer*>(this);
    const Stored* stored = self->find(self->accountFor(account), id);
    if (!stored)
        return std::nullopt;
    return readContent(account, *stored);
}

// Adds a file straight into the store, as if another device had uploaded it: it gets a fresh id
// and a row in the feed. Names need not be unique, so a second call with the same name makes a
// second file.
QString FakeDriveServer::putFile(const QString& accountName, const QString& name,
                                 const QList<QPair<QString, QString>>& appProperties, const QByteArray& content)
{
    std::lock_guard lock(_mutex);
    Account& account = accountFor(accountName);
    Stored stored;
    // 24 random bytes make 32 base64url characters without padding, so an id has 33 with the
    // leading 1. That alphabet has no slash, which matters because the id becomes a file name and
    // the tail of a URL path.
    stored.file.id = QStringLiteral("1") + ByteCodecs::base64UrlEncode(SecureRandom::bytes(24), ByteCodecs::Padding::Unpadded);
    stored.file.name = name;
    stored.file.parents = {AppData};
    stored.file.appProperties = appProperties;
    stored.file.modifiedTime = nowText();
    stored.file.size = content.size();
    stored.createdOrder = account.nextOrder++;
    if (_options.dataFolder.isEmpty())
        stored.content = content;
    else
        writeContent(accountName, stored.file.id, content);
    account.files.append(stored);
    recordChange(account, stored.file.id);
    persist(accountName, account);
    return stored.file.id;
}

// Trashing keeps the file and its content, and the feed then shows it as changed, not as removed.
// An id that is not found changes nothing.
void FakeDriveServer::setTrashed(const QString& accountName, const QString& id, bool trashed)
{
    std::lock_guard lock(_mutex);
    Account& account = accountFor(accountName);
    if (Stored* stored = find(account, id)) {
        stored->file.trashed = trashed;
        stored->file.modifiedTime = nowText();
        recordChange(account, id);
        persist(accountName, account);
    }
}

// Each prefix puts off one request: answer() removes it at the first match. An empty prefix
// matches the next request whatever its path.
void FakeDriveServer::deferNext(QByteArray pathPrefix)
{
    std::lock_guard lock(_mutex);
    _deferPrefixes.append(std::move(pathPrefix));
}

void FakeDriveServer::answerDeferred()
{
    // Called without _mutex, since answer() takes that lock for itself.
    _server->answerDeferred();
}

// Takes the first queued fault that fits the request out of the queue. An empty method or path
// prefix fits anything, so a general fault placed ahead of a specific one is used first. Faults
// that do not fit keep their places.
std::optional<FakeDriveServer::Fault> FakeDriveServer::takeFault(const LocalHttpsRequest& request)
{
    const QByteArray path = request.path();
    for (auto it = _faults.begin(); it != _faults.end(); ++it) {
        if ((it->method.isEmpty() || it->method == request.method)
            && (it->pathPrefix.isEmpty() || path.startsWith(it->pathPrefix))) {
            Fault fault = *it;
            _faults.erase(it);
            return fault;
        }
    }
    return std::nullopt;
}

// The server's handler for each request. The order matters: log and observer, deferral, token,
// fault, then the real work. A request refused for its token therefore uses up no fault, and a
// deferred one has its token checked when it comes back.
LocalHttpsResponse FakeDriveServer::answer(const LocalHttpsRequest& request)
{
    std::optional<Fault> fault;
    std::optional<Bearer> bearer;
    std::function<void(const LocalHttpsRequest&)> observer;
    bool defer = false;
    // A request that comes back after deferral is not logged or shown to the observer a second
    // time, and cannot be put off again by another prefix.
    if (!request.deferred) {
        std::lock_guard lock(_mutex);
        _log.append(QString::fromLatin1(request.method + ' ' + request.path()));
        observer = _observer;
        // Leaves the loop as soon as one prefix matches, so two equal prefixes put off two
        // requests.
        for (qsizetype i = 0; i < _deferPrefixes.size() && !defer; ++i) {
            defer = request.path().startsWith(_deferPrefixes[i]);
            if (defer)
                _deferPrefixes.removeAt(i);
        }
    }
    // Runs after the lock is released, so an observer may call the methods here that take it, such
    // as pushFault(), and a fault pushed that way can still hit this same request.
    if (observer)
        observer(request);
    if (defer) {
        LocalHttpsResponse response;
        response.delivery = LocalHttpsResponse::Delivery::Deferred;
        return response;
    }
    const QByteArray authorization = request.header("authorization");
    if (authorization.startsWith("Bearer "))
        bearer = _options.tokenCheck(QString::fromLatin1(authorization.mid(7)));
    // No Bearer header and a token the check turns down look the same to the client.
    if (!bearer)
        return googleError(401, QStringLiteral("authError"), defaultMessage(401));
    if (!bearer->appDataScope)
        return googleError(403, QStringLiteral("insufficientPermissions"),
                           QStringLiteral("Request had insufficient authentication scopes."));
    // Held to the end of the request, so requests work on the accounts one at a time, disk writes
    // included.
    std::lock_guard lock(_mutex);
    fault = takeFault(request);
    if (fault) {
        switch (fault->kind) {
        // Status, PlainStatus and Hold end here, before route(), so a failed upload or delete has
        // changed nothing.
        case FaultKind::Status: {
            LocalHttpsResponse response = googleError(fault->status, fault->reason, defaultMessage(fault->status));
            return response;
        }
        case FaultKind::PlainStatus: {
            LocalHttpsResponse response;
            response.status = fault->status;
            response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
            response.body = fault->text;
            return response;
        }
        case FaultKind::Hold: {
            LocalHttpsResponse response;
            response.delivery = LocalHttpsResponse::Delivery::Hold;
            return response;
        }
        // The other kinds need a real reply to spoil, either below or in list() and changes().
        default:
            break;
        }
    }
    // The work is done in full before the reply is damaged: an upload hit by TruncatedBody is
    // stored although the client cannot read the answer.
    LocalHttpsResponse response = route(request, bearer->account, fault);
    if (fault && fault->kind == FaultKind::TruncatedBody) {
        // The length is taken before the cut: a body of 100 bytes is declared as 100 and sent as
        // 50. An empty body stays as it is.
        response.declaredLength = response.body.size();
        response.body.truncate(response.body.size() / 2);
    } else if (fault && fault->kind == FaultKind::LyingLength) {
        // One byte more than is sent, so a client that trusts the length waits for a byte that
        // does not come.
        response.declaredLength = response.body.size() + 1;
    }
    return response;
}

// Picks the handler by method and decoded path; a path or method without one gets 404. Runs under
// the lock taken in answer().
LocalHttpsResponse FakeDriveServer::route(const LocalHttpsRequest& request, const QString& accountName,
                                          const std::optional<Fault>& fault)
{
    // The target holds only path and query, so a made-up host is put in front to let QUrl take it
    // apart. Nothing connects to it.
    const QUrl url(QStringLiteral("https://drive.invalid") + QString::fromUtf8(request.target));
    const QUrlQuery query(url);
    const QString path = url.path(QUrl::FullyDecoded);
    Account& account = accountFor(accountName);
    static const QString files = QStringLiteral("/drive/v3/files");
    static const QString uploads = QStringLiteral("/upload/drive/v3/files");
    if (request.method == "GET" && path == files)
        return list(account, query, fault);
    if (request.method == "GET" && path == QLatin1String("/drive/v3/changes/startPageToken"))
        return LocalHttpsResponse::json(
            200, JsonWriter::write(JsonObject{{QStringLiteral("kind"), "drive#startPageToken"},
                                              {QStringLiteral("startPageToken"), QString::number(account.nextChange)}}));
    // The feed and its start token are compared as whole paths, so their order does not matter.
    if (request.method == "GET" && path == QLatin1String("/drive/v3/changes"))
        return changes(account, query, fault);
    if (request.method == "POST" && path == uploads) {
        if (query.queryItemValue(QStringLiteral("uploadType")) != QLatin1String("multipart"))
            return invalidValue(QStringLiteral("Invalid value for: uploadType"));
        return upload(account, accountName, request, QString());
    }
    if (path.startsWith(uploads + QLatin1Char('/')) && request.method == "PATCH") {
        if (query.queryItemValue(QStringLiteral("uploadType")) != QLatin1String("multipart"))
            return invalidValue(QStringLiteral("Invalid value for: uploadType"));
        // The part after the slash is the id: /upload/drive/v3/files/1abc gives 1abc. An empty id
        // would mean a new file to upload().
        return upload(account, accountName, request, path.mid(uploads.size() + 1));
    }
    if (path.startsWith(files + QLatin1Char('/'))) {
        const QString id = path.mid(files.size() + 1);
        if (request.method == "GET") {
            // The same path serves both the content and the metadata; alt=media asks for the
            // content.
            if (query.queryItemValue(QStringLiteral("alt")) == QLatin1String("media"))
                return media(account, accountName, id);
            const Stored* stored = find(account, id);
            if (!stored)
                return googleError(404, QStringLiteral("notFound"), QStringLiteral("File not found: ") + id + QStringLiteral("."));
            return LocalHttpsResponse::json(200, JsonWriter::write(fileJson(stored->file, true)));
        }
        if (request.method == "DELETE")
            return remove(account, accountName, id);
    }
    return googleError(404, QStringLiteral("notFound"), QStringLiteral("Not Found"));
}

// One page of the files that meet each clause of q, in the order they were added. Without a
// trashed clause, trashed files are listed too.
LocalHttpsResponse FakeDriveServer::list(Account& account, const QUrlQuery& query, const std::optional<Fault>& fault)
{
    // A missing `spaces` is refused like a wrong one.
    if (query.queryItemValue(QStringLiteral("spaces")) != AppData)
        return googleError(403, QStringLiteral("insufficientScopes"),
                           QStringLiteral("The granted scopes do not allow use of the Drive space."));
    int pageSize = 100;
    if (query.hasQueryItem(QStringLiteral("pageSize"))) {
        bool ok = false;
        pageSize = query.queryItemValue(QStringLiteral("pageSize")).toInt(&ok);
        if (!ok || pageSize < 1 || pageSize > 1000)
            return invalidValue(QStringLiteral("Invalid value for: pageSize"));
    }
    const std::optional<QList<Clause>> clauses =
        QueryParser(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded)).parse();
    if (!clauses)
        return invalidValue(QStringLiteral("Invalid Value"));
    qsizetype offset = 0;
    const QString pageToken = query.queryItemValue(QStringLiteral("pageToken"), QUrl::FullyDecoded);
    if (!pageToken.isEmpty()) {
        bool ok = false;
        // A token is the letter o and the offset of the page's first match: with 250 matches and
        // 100 a page, the tokens are o100 and o200, and the third page names none. An offset past
        // the end gives an empty page.
        offset = pageToken.mid(1).toLongLong(&ok);
        if (!pageToken.startsWith(QLatin1Char('o')) || !ok || offset < 0)
            return invalidValue(QStringLiteral("Invalid Value"));
    }
    // Pointers into account.files, good for this call because the list is not altered before the
    // rows are written.
    QList<const Stored*> matches;
    for (const Stored& stored : account.files) {
        bool keep = true;
        for (const Clause& clause : *clauses) {
            switch (clause.kind) {
            case Clause::Kind::Name: keep = keep && stored.file.name == clause.first; break;
            case Clause::Kind::Trashed: keep = keep && stored.file.trashed == clause.flag; break;
            case Clause::Kind::Property: keep = keep && hasProperty(stored.file, clause.first, clause.second); break;
            }
        }
        if (keep)
            matches.append(&stored);
    }
    JsonArray rows;
    for (qsizetype i = offset; i < matches.size() && i < offset + pageSize; ++i)
        rows.append(fileJson(matches[i]->file, false));
    JsonObject reply{{QStringLiteral("kind"), "drive#fileList"}};
    const bool incomplete = fault && fault->kind == FaultKind::IncompleteSearch;
    reply.insert(QStringLiteral("incompleteSearch"), incomplete);
    if (fault && fault->kind == FaultKind::RepeatedPageToken) {
        if (pageToken.isEmpty()) {
            // The first page names a token whose page names it again.
            reply.insert(QStringLiteral("nextPageToken"), "o0");
            // This request used the fault up, so a copy goes to the front of the queue to catch
            // the request that brings o0 back. It is pushed directly because pushFault() would
            // take the lock that answer() already holds.
            Fault again = *fault;
            again.method = "GET";
            again.pathPrefix = "/drive/v3/files";
            _faults.push_front(again);
        } else {
            // No further copy is queued, so the repeat lasts for one follow-up request.
            reply.insert(QStringLiteral("nextPageToken"), pageToken);
        }
    } else if (offset + pageSize < matches.size()) {
        reply.insert(QStringLiteral("nextPageToken"), QStringLiteral("o%1").arg(offset + pageSize));
    }
    reply.insert(QStringLiteral("files"), rows);
    return LocalHttpsResponse::json(200, JsonWriter::write(reply));
}

// Creates a file when `id` is empty and otherwise updates that one. The body must be
// multipart/related with a JSON part first and the content second; the reply gives the file's id
// and name.
LocalHttpsResponse FakeDriveServer::upload(Account& account, const QString& accountName, const LocalHttpsRequest& request,
                                           const QString& id)
{
    const QByteArray type = request.header("content-type");
    static const QByteArray prefix = "multipart/related; boundary=";
    if (!type.startsWith(prefix))
        return invalidValue(QStringLiteral("Media type is not multipart/related."));
    QByteArray boundary = type.mid(prefix.size());
    // The boundary may come in quotes, which are not part of it.
    if (boundary.startsWith('"') && boundary.endsWith('"') && boundary.size() >= 2)
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray& body = request.body;
    const QByteArray open = "--" + boundary + "\r\n";
    const QByteArray middle = "\r\n--" + boundary + "\r\n";
    QByteArray close = "\r\n--" + boundary + "--";
    // `end` is where the closing mark ends, leaving out one optional line break after it.
    qsizetype end = body.size();
    if (body.endsWith("\r\n"))
        end -= 2;
    // The min() keeps last() within a body shorter than the closing mark; the comparison then
    // fails and the upload is refused.
    if (boundary.isEmpty() || !body.startsWith(open) || QByteArrayView(body).first(end).last(std::min<qsizetype>(end, close.size())) != close)
        return invalidValue(QStringLiteral("Malformed multipart body."));
    const qsizetype split = body.indexOf(middle, open.size());
    // The second part must begin no later than the closing mark. With the boundary b, `open` has 5
    // bytes and `middle` and `close` 7 each: a split at 60 in 200 bytes gives a first part of 55
    // bytes and a second from 67 to 193, so 126 bytes.
    if (split < 0 || split + middle.size() > end - close.size())
        return invalidValue(QStringLiteral("Malformed multipart body."));
    const QByteArray first = body.mid(open.size(), split - open.size());
    const QByteArray second = body.mid(split + middle.size(), end - close.size() - split - middle.size());
    const qsizetype firstHead = first.indexOf("\r\n\r\n");
    const qsizetype secondHead = second.indexOf("\r\n\r\n");
    // Each part needs a blank line after its headers. Just the first part's type is checked; the
    // content may be declared as anything.
    if (firstHead < 0 || secondHead < 0 || !first.left(firstHead).toLower().contains("content-type: application/json"))
        return invalidValue(QStringLiteral("Malformed multipart body."));
    // The 4 skips the blank line's two line breaks.
    const JsonReader::Result metadata = JsonReader::read(QByteArrayView(first).sliced(firstHead + 4));
    if (!metadata.ok() || !metadata.value.isObject())
        return invalidValue(QStringLiteral("Invalid metadata."));
    const QByteArray content = second.mid(secondHead + 4);
    const JsonObject& meta = metadata.value.toObject();

    Stored created;
    // Points at the new file or at the stored one, so the steps below serve both cases. A new file
    // stays in `created` until everything is accepted.
    Stored* target = nullptr;
    if (id.isEmpty()) {
        const JsonValue& parents = meta.value(QStringLiteral("parents"));
        if (!parents.isArray() || parents.toArray().size() != 1 || parents.toArray().at(0).toString() != AppData)
            return googleError(403, QStringLiteral("insufficientScopes"),
                               QStringLiteral("The granted scopes do not allow use of the Drive space."));
        created.file.id = QStringLiteral("1") + ByteCodecs::base64UrlEncode(SecureRandom::bytes(24), ByteCodecs::Padding::Unpadded);
        created.file.parents = {AppData};
        // The counter moves on only when the file is added, so a refused upload uses up no order
        // number.
        created.createdOrder = account.nextOrder;
        target = &created;
    } else {
        target = find(account, id);
        if (!target)
            return googleError(404, QStringLiteral("notFound"), QStringLiteral("File not found: ") + id + QStringLiteral("."));
        // Even an unchanged list of parents is refused; its mere presence counts.
        if (meta.contains(QStringLiteral("parents")))
            return googleError(403, QStringLiteral("fieldNotWritable"),
                               QStringLiteral("The resource body includes fields which are not directly writable."));
    }
    if (const JsonValue* name = meta.find(QStringLiteral("name"))) {
        if (!name->isString())
            return invalidValue(QStringLiteral("Invalid metadata."));
        // An update without a name keeps the old one; a new file without a name gets a stock one
        // below.
        target->file.name = name->toString();
    } else if (id.isEmpty()) {
        target->file.name = QStringLiteral("Untitled");
    }
    if (const JsonValue* properties = meta.find(QStringLiteral("appProperties"))) {
        if (!properties->isObject())
            return invalidValue(QStringLiteral("Invalid metadata."));
        // Properties are merged, not replaced: keys the request does not mention keep their
        // values, and a null value deletes its key, or does nothing if the key is not there.
        for (const auto& [key, value] : properties->toObject()) {
            qsizetype at = -1;
            for (qsizetype i = 0; i < target->file.appProperties.size(); ++i)
                if (target->file.appProperties[i].first == key)
                    at = i;
            if (value.isNull()) {
                if (at >= 0)
                    target->file.appProperties.removeAt(at);
                continue;
            }
            // Key and value count together, in UTF-8 bytes and not in characters: a key of 6 bytes
            // leaves 118 for the value, and an é takes two of them.
            if (!value.isString() || key.toUtf8().size() + value.toString().toUtf8().size() > 124)
                return invalidValue(QStringLiteral("The property is too large."));
            if (at >= 0)
                target->file.appProperties[at].second = value.toString();
            else
                target->file.appProperties.append({key, value.toString()});
        }
    }
    target->file.modifiedTime = nowText();
    target->file.size = content.size();
    // The content is on disk before the index names the object.
    if (_options.dataFolder.isEmpty())
        target->content = content;
    else
        writeContent(accountName, target->file.id, content);
    if (id.isEmpty()) {
        ++account.nextOrder;
        // The append copies `created`, and `target` goes on pointing at the local one, which is
        // why the reply's values can still be read from it.
        account.files.append(created);
    }
    const QString written = target->file.id;
    const QString name = target->file.name;
    recordChange(account, written);
    persist(accountName, account);
    return LocalHttpsResponse::json(200, JsonWriter::write(JsonObject{{QStringLiteral("kind"), "drive#file"},
                                                                      {QStringLiteral("id"), written},
                                                                      {QStringLiteral("name"), name}}));
}

// The raw bytes of a file. A trashed file is still served; a deleted one gives 404.
LocalHttpsResponse FakeDriveServer::media(Account& account, const QString& accountName, const QString& id)
{
    const Stored* stored = find(account, id);
    if (!stored)
        return googleError(404, QStringLiteral("notFound"), QStringLiteral("File not found: ") + id + QStringLiteral("."));
    LocalHttpsResponse response;
    response.status = 200;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    response.body = readContent(accountName, *stored);
    return response;
}

LocalHttpsResponse FakeDriveServer::remove(Account& account, const QString& accountName, const QString& id)
{
    for (qsizetype i = 0; i < account.files.size(); ++i) {
        if (account.files[i].file.id != id)
            continue;
        account.files.removeAt(i);
        // The feed row outlives the file: changes() finds no file for its id and reports it as
        // removed.
        recordChange(account, id);
        persist(accountName, account);  // unlisted before its content goes
        // The result is not checked. A .bin left behind is not in the index, so it is not served.
        if (!_options.dataFolder.isEmpty())
            QFile::remove(accountFolder(accountName) + QStringLiteral("/") + id + QStringLiteral(".bin"));
        LocalHttpsResponse response;
        response.status = 204;
        return response;
    }
    return googleError(404, QStringLiteral("notFound"), QStringLiteral("File not found: ") + id + QStringLiteral("."));
}

// A page of the feed from the token on. A token is the number of the first change wanted, so the
// current nextChange is valid and gives an empty page with the same number as the new start.
LocalHttpsResponse FakeDriveServer::changes(Account& account, const QUrlQuery& query, const std::optional<Fault>& fault)
{
    if (query.queryItemValue(QStringLiteral("spaces")) != AppData)
        return googleError(403, QStringLiteral("insufficientScopes"),
                           QStringLiteral("The granted scopes do not allow use of the Drive space."));
    const QString token = query.queryItemValue(QStringLiteral("pageToken"), QUrl::FullyDecoded);
    bool ok = false;
    const qint64 from = token.toLongLong(&ok);
    // A missing token fails the conversion and gets 400, as does one beyond nextChange. The age
    // test comes after, so 410 is kept for numbers in range that have expired.
    if (!ok || from < 1 || from > account.nextChange)
        return invalidValue(QStringLiteral("Invalid Value"));
    if (from < account.firstValidToken)
        return googleError(410, QStringLiteral("invalid"), QStringLiteral("The page token is no longer valid."));
    const bool includeRemoved = query.queryItemValue(QStringLiteral("includeRemoved")) != QLatin1String("false");
    JsonArray rows;
    qint64 next = account.nextChange;
    int taken = 0;
    for (const Change& change : account.changes) {
        if (change.number < from)
            continue;
        // The first change that does not fit becomes the next token. With 2 a page, changes 3, 4
        // and 7 and nextChange at 8, token 3 gives 3 and 4 and names 7; token 7 gives 7 and the
        // new start 8.
        if (taken == _changesPageSize) {
            next = change.number;
            break;
        }
        // Counted before the removed row may be skipped, so with includeRemoved=false a page can
        // hold fewer rows than its size, or none, and still name a next page.
        ++taken;
        const Stored* stored = find(account, change.fileId);
        if (!stored && !includeRemoved)
            continue;
        JsonObject row{{QStringLiteral("kind"), "drive#change"},
                       {QStringLiteral("changeType"), "file"},
                       {QStringLiteral("fileId"), change.fileId},
                       {QStringLiteral("removed"), stored == nullptr}};
        if (stored)
            row.insert(QStringLiteral("file"), fileJson(stored->file, true));
        rows.append(row);
    }
    JsonObject reply{{QStringLiteral("kind"), "drive#changeList"}};
    // Names the page just read as the next one, to show whether a client notices that it is not
    // moving on.
    if (fault && fault->kind == FaultKind::RepeatedPageToken)
        reply.insert(QStringLiteral("nextPageToken"), token);
    else if (next < account.nextChange)
        reply.insert(QStringLiteral("nextPageToken"), QString::number(next));
    else
        reply.insert(QStringLiteral("newStartPageToken"), QString::number(account.nextChange));
    reply.insert(QStringLiteral("changes"), rows);
    return LocalHttpsResponse::json(200, JsonWriter::write(reply));
}
