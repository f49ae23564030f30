#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <cstdint>
#include <functional>
#include <optional>

// Reads one HTTP/1.1 response from the bytes of a connection as they arrive: the status line
// and the head (interim 1xx heads are skipped), then the body framed by Transfer-Encoding:
// chunked, by Content-Length, or by the end of the connection. `onHead` runs once the final head
// is read (before any body byte), `onBody` with each run of decoded body bytes; what they throw
// leaves `feed` untouched. A response that breaks the framing (a bad status line or chunk size,
// two different Content-Lengths, a head over 64 KiB) throws RegistryTransportFailure
// "network_error". Bytes after the end of the response are left unread (`feed` returns how many
// it used).
class Http1ResponseParser {
public:
    static constexpr qsizetype MaxHeadBytes = 65'536;

    struct Callbacks {
        std::function<void()> onHead;
        std::function<void(QByteArrayView)> onBody;
    };

    // `bodyless`: the request was a HEAD, whose response has no body whatever its head says.
    Http1ResponseParser(Callbacks callbacks, bool bodyless = false);

    qsizetype feed(QByteArrayView bytes);
    // The connection has ended: true when that completes the response (a body read to the end).
    bool closeCompletes();

    bool headComplete() const noexcept { return _state != State::head; }
    bool complete() const noexcept { return _state == State::done; }
    int status() const noexcept { return _status; }
    // As sent, names in lower case, in order.
    const QList<QPair<QByteArray, QByteArray>>& headers() const noexcept { return _headers; }
    std::optional<std::int64_t> contentLength() const noexcept { return _contentLength; }
    // The connection may carry the next request once this response is complete.
    bool reusable() const noexcept { return _keepAlive && _state == State::done; }

private:
    enum class State { head, fixedBody, chunkSize, chunkData, chunkEnd, trailers, untilClose, done };

    qsizetype feedHead(QByteArrayView bytes);
    void parseHead(QByteArrayView head);
    void startBody();
    // A line of the chunked framing (size, data end, trailer), collected across calls.
    std::optional<QByteArray> takeLine(QByteArrayView bytes, qsizetype& used);

    Callbacks _callbacks;
    bool _bodyless;
    State _state = State::head;
    QByteArray _pending;  // head or framing line bytes not yet complete
    int _status = 0;
    bool _http11 = false;
    bool _keepAlive = false;
    bool _chunked = false;
    QList<QPair<QByteArray, QByteArray>> _headers;
    std::optional<std::int64_t> _contentLength;
    std::int64_t _remaining = 0;  // of the body or of the current chunk
};
