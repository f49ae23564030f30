/*
 * Turns connection bytes into one response through a state machine that can stop and resume at any
 * byte. The feed loop gives the unread rest to the step for the current state; heads and framing
 * lines gather in one pending buffer, while body bytes go straight to the callback. Once the final
 * head is parsed, its fields choose the body framing and whether the connection can be reused.
 * Framing errors all leave through one helper that throws.
 */
#include "services/registry/http1_response_parser.h"

#include "services/registry/registry_transport_failure.h"

#include <algorithm>

namespace {
constexpr qsizetype MaxLineBytes = 4'096;  // a chunk size or trailer line

[[noreturn]] void malformed()
{
    throw RegistryTransportFailure::unreachable(QStringLiteral("network_error"));
}

// Only the list side is lowercased, so the token must be passed in lower case.
bool hasToken(const QByteArray& list, QByteArrayView token)
{
    for (const QByteArray& part : list.split(','))
        if (part.trimmed().toLower() == token)
            return true;
    return false;
}

std::int64_t parseDecimal(QByteArrayView text)
{
    // Eighteen digits stay below the 64-bit limit, so the loop cannot overflow. Signs and inner
    // spaces are refused as non-digits.
    if (text.isEmpty() || text.size() > 18)
        malformed();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            malformed();
        value = value * 10 + (c - '0');
    }
    return value;
}

std::int64_t parseChunkSize(QByteArrayView line)
{
    // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" gives 1 * 16 + 10 =
    // 26. Fifteen hex digits are 60 bits, which fits the signed result.
    const qsizetype semicolon = line.indexOf(';');
    const QByteArrayView digits = (semicolon < 0 ? line : line.first(semicolon)).trimmed();
    if (digits.isEmpty() || digits.size() > 15)
        malformed();
    std::int64_t value = 0;
    for (const char c : digits) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            malformed();
        value = value * 16 + digit;
    }
    return value;
}
}  // namespace

Http1ResponseParser::Http1ResponseParser(Callbacks callbacks, bool bodyless)
    : _callbacks(std::move(callbacks)), _bodyless(bodyless)
{
}

qsizetype Http1ResponseParser::feed(QByteArrayView bytes)
{
    qsizetype used = 0;
    // Stops at the end of the response even if bytes remain, so the returned count tells the
    // caller where the next data starts.
    while (used < bytes.size() && _state != State::done) {
        const QByteArrayView rest = bytes.sliced(used);
        switch (_state) {
        case State::head:
            used += feedHead(rest);
            break;
        case State::fixedBody:
        case State::chunkData: {
            // Never takes more than the body or chunk still owes; with 10 owed and 4 at hand, 4
            // are delivered and 6 remain.
            const qsizetype n = qsizetype(std::min<std::int64_t>(_remaining, rest.size()));
            if (_callbacks.onBody)
                _callbacks.onBody(rest.first(n));
            used += n;
            _remaining -= n;
            if (_remaining == 0)
                _state = _state == State::fixedBody ? State::done : State::chunkEnd;
            break;
        }
        case State::untilClose:
            if (_callbacks.onBody)
                _callbacks.onBody(rest);
            used += rest.size();
            break;
        case State::chunkSize: {
            const std::optional<QByteArray> line = takeLine(rest, used);
            if (!line)
                break;
            _remaining = parseChunkSize(*line);
            // A chunk of size zero is the last one; what follows is trailer lines, not data.
            _state = _remaining == 0 ? State::trailers : State::chunkData;
            break;
        }
        case State::chunkEnd: {
            const std::optional<QByteArray> line = takeLine(rest, used);
            if (!line)
                break;
            // Chunk data must be followed directly by a line break; any other byte means the sizes
            // and the data disagree.
            if (!line->isEmpty())
                malformed();
            _state = State::chunkSize;
            break;
        }
        case State::trailers: {
            const std::optional<QByteArray> line = takeLine(rest, used);
            // Trailer fields are read and dropped; the first empty line ends the response.
            if (line && line->isEmpty())
                _state = State::done;
            break;
        }
        case State::done:
            break;
        }
    }
    return used;
}

bool Http1ResponseParser::closeCompletes()
{
    // Only a body framed by the close is completed by it. A counted or chunked body that was cut
    // short keeps its state and yields false.
    if (_state == State::untilClose)
        _state = State::done;
    return _state == State::done;
}

std::optional<QByteArray> Http1ResponseParser::takeLine(QByteArrayView bytes, qsizetype& used)
{
    const qsizetype newline = bytes.indexOf('\n');
    // Without a newline the whole input is kept and counted as used, so a line may arrive in
    // pieces: "1a\r" and then "\n" gives "1a". The limit is checked before appending, which bounds
    // the buffer.
    if (newline < 0) {
        if (_pending.size() + bytes.size() > MaxLineBytes)
            malformed();
        _pending.append(bytes);
        used += bytes.size();
        return std::nullopt;
    }
    if (_pending.size() + newline > MaxLineBytes)
        malformed();
    QByteArray line = std::exchange(_pending, {});
    line.append(bytes.first(newline));
    used += newline + 1;
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

qsizetype Http1ResponseParser::feedHead(QByteArrayView bytes)
{
    // The head ends at an empty line ("\r\n\r\n", or bare "\n\n" from a lax server); the search
    // resumes just before the bytes already held.
    const qsizetype held = _pending.size();
    _pending.append(bytes);
    qsizetype end = -1;
    // Going back two bytes catches an ending split between calls. If 10 held bytes end in "\n\r"
    // and "\nabc" arrives, the search starts at 8, finds the end at 11 and reports 11 - 10 = 1
    // byte used.
    for (qsizetype i = std::max<qsizetype>(0, held - 2); i < _pending.size(); ++i) {
        if (_pending[i] != '\n')
            continue;
        if (i + 1 < _pending.size() && _pending[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < _pending.size() && _pending[i + 1] == '\r' && _pending[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end < 0) {
        if (_pending.size() > MaxHeadBytes)
            malformed();
        return bytes.size();
    }
    // One large call can bring an oversized head together with its ending, so the limit is checked
    // here as well.
    if (end > MaxHeadBytes)
        malformed();
    const QByteArray head = _pending.first(end);
    // Emptied before parsing because the chunk lines reuse this buffer. Body bytes swept in with
    // the head are not lost: they were not counted as used, so the feed loop presents them again.
    _pending.clear();
    parseHead(head);
    return end - held;
}

void Http1ResponseParser::parseHead(QByteArrayView head)
{
    QList<QByteArray> lines = head.toByteArray().split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // "HTTP/1.1 200 OK": the version, a space, three digits, then a space or nothing.
    const QByteArray& start = lines.value(0);
    if (start.size() < 12 || !start.startsWith("HTTP/1.") || (start[7] != '0' && start[7] != '1') || start[8] != ' '
        || (start.size() > 12 && start[12] != ' '))
        malformed();
    const int status = int(parseDecimal(QByteArrayView(start).sliced(9, 3)));
    // 101 would switch the connection to another protocol, which this parser cannot read.
    if (status < 100 || status > 599 || status == 101)
        malformed();

    QList<QPair<QByteArray, QByteArray>> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.isEmpty())
            continue;
        if (line[0] == ' ' || line[0] == '\t') {  // an old-style folded value
            if (headers.isEmpty())
                malformed();
            headers.last().second += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // Refuses a line with no colon and one whose name is empty.
        if (colon <= 0)
            malformed();
        headers.append({line.first(colon).trimmed().toLower(), line.sliced(colon + 1).trimmed()});
    }
    // Nothing has been stored and the state is still head, so the feed loop goes on to read the
    // next head.
    if (status < 200)
        return;  // interim ("100 Continue"): the real head follows

    _status = status;
    _http11 = start[7] == '1';
    _headers = std::move(headers);
    // Repeated fields are joined into one comma list. The leading comma only adds an empty
    // element, which the later scans pass over.
    QByteArray connection;
    QByteArray transferEncoding;
    for (const auto& [name, value] : _headers) {
        if (name == "connection") {
            connection += ',' + value;
        } else if (name == "transfer-encoding") {
            transferEncoding += ',' + value;
        } else if (name == "content-length") {
            // Repeats of the same length are accepted: "5, 5" counts as 5, while "5, 6" is
            // refused.
            for (const QByteArray& part : value.split(',')) {
                const std::int64_t length = parseDecimal(part.trimmed());
                if (_contentLength && *_contentLength != length)
                    malformed();
                _contentLength = length;
            }
        }
    }
    // An HTTP/1.0 connection is never reused, whatever its Connection field says.
    _keepAlive = _http11 && !hasToken(connection, "close");
    if (!transferEncoding.isEmpty()) {
        const QList<QByteArray> codings = transferEncoding.split(',');
        // The last coding decides the framing: "gzip, chunked" is read as chunks, whose content is
        // passed on still compressed, while "chunked, gzip" is read until the connection closes.
        QByteArray last;
        for (const QByteArray& coding : codings)
            if (!coding.trimmed().isEmpty())
                last = coding.trimmed().toLower();
        _chunked = last == "chunked";
        // A length beside a transfer coding is not to be trusted; the connection ends with this response.
        _contentLength.reset();
        if (!_chunked || hasToken(connection, "close"))
            _keepAlive = false;
        else if (_headers.end() != std::find_if(_headers.begin(), _headers.end(),
                                                [](const auto& h) { return h.first == "content-length"; }))
            _keepAlive = false;
    }
    // Runs while the state is still head: status, headers and length can be read from the
    // callback, but headComplete() is still false.
    if (_callbacks.onHead)
        _callbacks.onHead();
    startBody();
}

void Http1ResponseParser::startBody()
{
    // Comes first because these responses may carry a Content-Length for a body that is never
    // sent; waiting for it would stall.
    if (_bodyless || _status == 204 || _status == 304) {
        _state = State::done;
    } else if (_chunked) {
        _state = State::chunkSize;
    } else if (_contentLength) {
        _remaining = *_contentLength;
        _state = _remaining == 0 ? State::done : State::fixedBody;
    } else {
        // The close itself marks the end of this body, so the connection cannot carry another
        // request.
        _keepAlive = false;
        _state = State::untilClose;
    }
}
