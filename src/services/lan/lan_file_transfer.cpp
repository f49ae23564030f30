/*
 * Moves files between sessions in chunks: REQUEST_FILE asks for a path, FILE_AVAILABLE offers a
 * file under a token, FILE_FETCH takes the offer up and FILE_CHUNK carries the bytes. An offer
 * goes out from `offerTo`; the receiving side opens a receipt and answers with a fetch, which
 * queues `serve` on the single worker; `onChunk` fills the receipt, checks its hash and stores the
 * file. Offers, receipts, requests and answered tokens share `_mutex`, which is released before a
 * message is sent, a file is read or a media function is called.
 */
#include "services/lan/lan_file_transfer.h"

#include "runtime/base64_lanes.h"
#include "runtime/debug_log.h"
#include "services/storage_path_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr qsizetype kTokenBytes = 16;
constexpr qsizetype kTokenChars = 22;  // 16 bytes, unpadded base64url
// A chunk is handed to the session only while less than this waits in its queue, so that a
// whole file never fills a session's 32 MiB.
constexpr qint64 kQueueRoom = 16 * 1024 * 1024;
// How long `serve` waits for room in the queue, counted anew for each chunk, before it gives the
// file up.
constexpr std::chrono::seconds kQueueWait{60};
constexpr int kMaxRequests = 256;

// A member that is not text reads as empty, which the checks of path, hash and token all refuse.
QString textOf(const JsonObject& m, const char* key)
{
    const JsonValue& v = m.value(QString::fromLatin1(key));
    return v.isString() ? v.toString() : QString();
}

bool isToken(const QString& t)
{
    if (t.size() != kTokenChars)
        return false;
    return std::all_of(t.begin(), t.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_';
    });
}

// A chunk's bytes as its data (padded base64) in `text`, resized to it: whole blocks by vector,
// the rest (a multiple of three bytes behind them, so its symbols and padding are those of the
// whole) by Qt's encoder. The symbols are written once into `symbols` and widened into the
// text's units; both keep their arrays when nobody else holds them, so that serving a file does
// not fault in fresh pages for every chunk.
void chunkText(QByteArrayView bytes, QByteArray& symbols, QString& text)
{
    // Four symbols for every three bytes begun: 5 bytes give (5 + 2) / 3 * 4 = 8 symbols.
    symbols.resize((bytes.size() + 2) / 3 * 4);
    // Counts the bytes taken, a multiple of three: after 48 bytes the rest is written from symbol
    // 48 / 3 * 4 = 64.
    const qsizetype blocks = Base64Lanes::encodeBlocks(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                       symbols.data(), Base64Lanes::Alphabet::Standard);
    QByteArray rest = QByteArray::fromRawData(bytes.data() + blocks, bytes.size() - blocks).toBase64();
    std::memcpy(symbols.data() + blocks / 3 * 4, rest.constData(), std::size_t(rest.size()));
    SecureBuffer::wipe(rest);
    text.resize(symbols.size());
    const auto* from = reinterpret_cast<const unsigned char*>(symbols.constData());
    auto* to = reinterpret_cast<char16_t*>(text.data());
    qsizetype i = 0;
#if defined(__SSE2__)
    // Interleaving with zero bytes makes each symbol a 16-bit unit of the same value, sixteen a
    // pass. The loop below takes what is left, or everything where there is no SSE2.
    for (; i + 16 <= symbols.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
    }
#endif
    for (; i < symbols.size(); ++i)
        to[i] = char16_t(from[i]);
}

// A chunk's data (padded base64) decoded into `out`, which has room for `room` bytes: the number
// of bytes, or none when Qt's strict decoder refuses it or it holds more than the room. Whole
// blocks of the plain alphabet straight from the text's units (never the last group, so the
// blocks' stores stay within the room), and from the first block that holds anything else (its
// padding at the end, or a symbol it refuses) Qt's decoder over the rest. The blocks end on a
// group of four, where that decoder holds no bits, so the rest is read exactly as the whole
// text would be.
std::optional<qsizetype> chunkBytesInto(const QString& text, char* out, qsizetype room)
{
    // Leaves the last four units to Qt's decoder: of 12 units at most 8 are decoded as blocks,
    // giving 6 bytes. That size is compared with the room beforehand, because the block decoder is
    // not told the room.
    const qsizetype whole = std::max<qsizetype>(0, text.size() - 4);
    if (whole / 4 * 3 > room)
        return std::nullopt;
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype blocks =
        Base64Lanes::decodeBlocks(units, whole, reinterpret_cast<unsigned char*>(out), Base64Lanes::Alphabet::Standard);
    QByteArray encoded = QStringView(text).sliced(blocks).toLatin1();
    auto rest = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    SecureBuffer::wipe(encoded);
    // Here `blocks` counts symbols, not bytes as in `chunkText`: 64 symbols have given 48 bytes.
    const qsizetype head = blocks / 4 * 3;
    const bool fits = rest && head + rest.decoded.size() <= room;
    if (fits)
        std::memcpy(out + head, rest.decoded.constData(), std::size_t(rest.decoded.size()));
    SecureBuffer::wipe(rest.decoded);
    // The blocks may already be written to `out` by now, so after a refusal its contents must not
    // be used; `onChunk` drops the whole receipt.
    if (!fits)
        return std::nullopt;
    return head + rest.decoded.size();
}

// Lower case only, because the digests are later compared as text with `toHex`, which writes lower
// case.
bool isContentHash(const QString& h)
{
    if (h.size() != 64)
        return false;
    return std::all_of(h.begin(), h.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
    });
}

std::optional<qint64> integerOf(const JsonObject& m, const char* key)
{
    const JsonValue& v = m.value(QString::fromLatin1(key));
    if (!v.isInteger())
        return std::nullopt;
    return v.toInteger();
}

QString sessionKey(quint64 session, const QString& token)
{
    return QString::number(session) + u'|' + token;
}

}  // namespace

LanFileTransfer::LanFileTransfer(Dependencies deps) : _d(std::move(deps))
{
    // One thread, so posted steps run one at a time and two files are never served side by side.
    _worker.setMaxThreadCount(1);
    _worker.setObjectName(QStringLiteral("lan-file-transfer"));
}

void LanFileTransfer::configureMedia(Media m)
{
    std::lock_guard lock(_mediaMutex);
    _media = std::move(m);
}

LanFileTransfer::Media LanFileTransfer::media() const
{
    // Returns a copy, so that the functions run without this lock and `configureMedia` can replace
    // them meanwhile; a step under way keeps the set it began with.
    std::lock_guard lock(_mediaMutex);
    return _media;
}

void LanFileTransfer::post(std::function<void()> task)
{
    // A failure on the worker ends that transfer step, never the program.
    _worker.start([this, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            log(QStringLiteral("lan_file_worker_failed"));
        }
    });
}

LanFileTransfer::~LanFileTransfer()
{
    // Emptying the tables does not stop a `serve` already queued, which has its own copy of the
    // offer. Posted steps use `this`, so the worker must finish before the members go.
    reset();
    _worker.waitForDone();
}

// Backslashes are turned first, so that the checks judge the path in the form in which it is kept.
// Requests and receipts are matched by this form, and "a\b" and "a/b" count as one file.
std::optional<QString> LanFileTransfer::safePath(const QString& raw)
{
    QString p = raw;
    p.replace(u'\\', u'/');
    if (p.isEmpty() || p.contains(QChar(0)) || !StoragePathManager::isPathSafe(p)
        || StoragePathManager::isProtectedApplicationPath(p))
        return std::nullopt;
    return p;
}

// The default is a steady clock, so that a change of the system time neither ends nor prolongs a
// deadline.
std::int64_t LanFileTransfer::now() const
{
    return _d.steadyMs ? _d.steadyMs()
                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
}

void LanFileTransfer::log(const QString& code) const
{
    if (_d.log)
        _d.log(code);
    HV_DEBUG("", QStringLiteral("LanSync: file transfer [") + code + u']');
}

QString LanFileTransfer::token()
{
    QByteArray raw = _d.randomBytes ? _d.randomBytes(kTokenBytes) : QByteArray();
    // With no random source, or a short answer from it, this throws and no token is made.
    if (raw.size() != kTokenBytes)
        throw std::runtime_error("lan_file_token_unavailable");
    const QString t = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    SecureBuffer::wipe(raw);
    return t;
}

// The caller holds `_mutex`. An entry ends at its deadline itself, not one tick after it.
void LanFileTransfer::expireLocked(std::int64_t at)
{
    std::erase_if(_offers, [at](const auto& e) { return e.second.expiresMs <= at; });
    // A receipt whose session closed will get no more chunks.
    std::erase_if(_receipts, [at](const auto& e) {
        return e.second.deadlineMs <= at || (e.second.open && !e.second.open());
    });
    std::erase_if(_answered, [at](const auto& e) { return e.second <= at; });
}

void LanFileTransfer::offerTo(const QList<Session>& sessions, const QString& path, const QString& hash, qint64 size)
{
    for (const Session& s : sessions) {
        if (!s.send)
            continue;
        QString t;
        {
            // Each session gets a token of its own, bound to its id and peer. The offer is
            // recorded before the message goes out, because the fetch may arrive before `send`
            // returns; a failed send takes it back.
            std::lock_guard lock(_mutex);
            expireLocked(now());
            t = token();
            _offers[t] = Offer{s.peerId, s.id, path, hash, size, now() + TokenLifetimeMs};
        }
        const JsonObject m{{QStringLiteral("type"), JsonValue(QStringLiteral("FILE_AVAILABLE"))},
                           {QStringLiteral("path"), JsonValue(path)},
                           {QStringLiteral("content_hash"), JsonValue(hash)},
                           {QStringLiteral("size"), JsonValue(size)},
                           {QStringLiteral("token"), JsonValue(t)}};
        if (!s.send(m)) {
            std::lock_guard lock(_mutex);
            _offers.erase(t);
        }
    }
}

void LanFileTransfer::offerRead(const QString& path, const std::optional<QString>& expectedHash, bool queueBackup)
{
    const Media m = media();
    // Checked again on the worker, since the lease may have ended after the step was posted.
    if (!_d.lease || !_d.lease() || !m.readServable || !m.contentHash)
        return;
    std::optional<SecureBuffer> plain;
    try {
        plain = m.readServable(path);
    } catch (...) {
        plain.reset();
    }
    if (!plain) {
        log(QStringLiteral("lan_file_not_served"));
        return;
    }
    const qint64 size = qint64(plain->size());
    if (size < 1 || size > MaxFileBytes) {
        log(QStringLiteral("lan_file_size_refused"));
        return;
    }
    const QString hash = m.contentHash(plain->view());
    // Only the size and hash are needed from here on, so the plain bytes are dropped before
    // anything is sent; `serve` reads the file again.
    plain->clear();
    if (expectedHash && *expectedHash != hash) {
        log(QStringLiteral("lan_file_changed"));
        return;
    }
    // Comes before the sessions are asked for, so the backup is queued even when no peer is
    // connected.
    if (queueBackup && m.queueBackup)
        m.queueBackup(path, hash);
    offerTo(_d.sessions ? _d.sessions() : QList<Session>{}, path, hash, size);
}

void LanFileTransfer::offerFileData(const QString& path, const QString& contentHash)
{
    const std::optional<QString> safe = safePath(path);
    if (!safe || !isContentHash(contentHash)) {
        log(QStringLiteral("lan_file_offer_refused"));
        return;
    }
    if (!_d.lease || !_d.lease())
        return;
    // Called inside the media publication: the file is read and offered on the worker.
    post([this, p = *safe, contentHash] { offerRead(p, contentHash, false); });
}

void LanFileTransfer::broadcastFileData(const QString& path)
{
    const std::optional<QString> safe = safePath(path);
    if (!safe) {
        log(QStringLiteral("lan_file_offer_refused"));
        return;
    }
    if (!_d.lease || !_d.lease())
        return;
    // Unlike `offerFileData` this has no hash to hold the file to: it offers whatever the file
    // contains when the worker reads it, and has the backup queued.
    post([this, p = *safe] { offerRead(p, std::nullopt, true); });
}

// Keeps no record of the token: it only lets the answering side tell a repeated request, and the
// offer that comes back carries a token of its own. An unsent request is not reported, as `tick`
// asks again.
void LanFileTransfer::sendRequest(const QString& path)
{
    const QList<Session> sessions = _d.sessions ? _d.sessions() : QList<Session>{};
    for (const Session& s : sessions) {
        if (!s.send)
            continue;
        QString t;
        {
            std::lock_guard lock(_mutex);
            t = token();
        }
        s.send(JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("REQUEST_FILE"))},
                          {QStringLiteral("path"), JsonValue(path)},
                          {QStringLiteral("token"), JsonValue(t)}});
    }
}

void LanFileTransfer::requestFileFromPeers(const QString& path)
{
    const std::optional<QString> safe = safePath(path);
    if (!safe) {
        log(QStringLiteral("lan_file_request_refused"));
        return;
    }
    const std::optional<std::uint64_t> lease = _d.lease ? _d.lease() : std::nullopt;
    if (!lease)
        return;
    {
        std::lock_guard lock(_mutex);
        if (_requests.count(*safe))
            return;  // already asked; the tick asks again
        if (int(_requests.size()) >= kMaxRequests) {
            log(QStringLiteral("lan_file_requests_full"));
            return;
        }
        // Holds the lease it was made under, so that `tick` drops it under any other. The next
        // time is set before the first request is posted, which keeps `tick` from asking a second
        // time at once.
        _requests[*safe] = Request{*lease, now() + RequestIntervalMs};
    }
    post([this, p = *safe] { sendRequest(p); });
}

// Collects the due paths under the lock, then looks for the files and sends without it. A request
// lives until its file is present or has been received and stored, its lease is no longer the
// current one, or `reset` clears it.
void LanFileTransfer::tick()
{
    const Media m = media();
    const std::optional<std::uint64_t> lease = _d.lease ? _d.lease() : std::nullopt;
    QStringList due;
    {
        std::lock_guard lock(_mutex);
        const std::int64_t at = now();
        expireLocked(at);
        for (auto it = _requests.begin(); it != _requests.end();) {
            if (!lease || *lease != it->second.lease) {
                it = _requests.erase(it);
                continue;
            }
            if (at >= it->second.nextMs) {
                // Counted from now and not from the time it was due, so a late tick asks once and
                // does not catch up on the intervals missed.
                it->second.nextMs = at + RequestIntervalMs;
                due.append(it->first);
            }
            ++it;
        }
    }
    for (const QString& path : due) {
        bool present = false;
        try {
            // A lookup that fails counts as absent, so the file is asked for once more and the
            // request is kept.
            present = m.present && m.present(path);
        } catch (...) {
            present = false;
        }
        if (present) {
            std::lock_guard lock(_mutex);
            _requests.erase(path);
            continue;
        }
        sendRequest(path);
    }
}

void LanFileTransfer::reset()
{
    std::lock_guard lock(_mutex);
    _offers.clear();
    _receipts.clear();
    _requests.clear();
    _answered.clear();
}

void LanFileTransfer::waitForIdle()
{
    _worker.waitForDone();
}

int LanFileTransfer::openOffers() const
{
    std::lock_guard lock(_mutex);
    return int(_offers.size());
}

int LanFileTransfer::openReceipts() const
{
    std::lock_guard lock(_mutex);
    return int(_receipts.size());
}

int LanFileTransfer::openRequests() const
{
    std::lock_guard lock(_mutex);
    return int(_requests.size());
}

// Gives an empty text when the message was accepted, else the code that is also logged. Accepted
// does not mean finished: fetches and requests are carried out later on the worker, whose failures
// reach the log only.
QString LanFileTransfer::handle(const QString& peerId, quint64 session, const JsonObject& message,
                                const std::function<bool(const JsonObject&)>& reply,
                                const std::function<bool()>& sessionCurrent)
{
    QString code;
    if (!_d.lease || !_d.lease()) {
        code = QStringLiteral("lan_file_no_lease");
    } else {
        const QString type = textOf(message, "type");
        if (type == QLatin1String("FILE_AVAILABLE"))
            code = onAvailable(peerId, session, message, reply, sessionCurrent);
        else if (type == QLatin1String("FILE_FETCH"))
            code = onFetch(peerId, session, message);
        else if (type == QLatin1String("FILE_CHUNK"))
            code = onChunk(peerId, session, message);
        else if (type == QLatin1String("REQUEST_FILE"))
            code = onRequest(peerId, session, message, reply);
        else
            code = QStringLiteral("lan_file_message_unknown");
    }
    if (!code.isEmpty())
        log(code);
    return code;
}

QString LanFileTransfer::onAvailable(const QString& peerId, quint64 session, const JsonObject& message,
                                     const std::function<bool(const JsonObject&)>& reply,
                                     const std::function<bool()>& open)
{
    const Media m = media();
    const std::optional<QString> path = safePath(textOf(message, "path"));
    const QString hash = textOf(message, "content_hash");
    const QString t = textOf(message, "token");
    const std::optional<qint64> size = integerOf(message, "size");
    if (!path)
        return QStringLiteral("lan_file_path_refused");
    if (!isContentHash(hash) || !isToken(t) || !size || *size < 1 || *size > MaxFileBytes)
        return QStringLiteral("lan_file_offer_malformed");
    {
        std::lock_guard lock(_mutex);
        expireLocked(now());
        if (_receipts.count(t))
            return QStringLiteral("lan_file_token_reused");
        // One receipt for a path at a time, even when the second offer has another hash; several
        // peers may offer the same file.
        for (const auto& [key, r] : _receipts)
            if (r.path == *path)
                return QStringLiteral("lan_file_already_arriving");
        if (int(_receipts.size()) >= MaxReceipts)
            return QStringLiteral("lan_file_busy");
    }
    bool wanted = false;
    try {
        // Asked without the lock, as the answer comes from outside this class. A failure counts as
        // not wanted.
        wanted = m.wants && m.wants(*path, hash);
    } catch (...) {
        wanted = false;
    }
    if (!wanted)
        return QStringLiteral("lan_file_not_wanted");
    {
        std::lock_guard lock(_mutex);
        // The lock was released for the question above, so the token and the number of receipts
        // are checked once more.
        if (_receipts.count(t) || int(_receipts.size()) >= MaxReceipts)
            return QStringLiteral("lan_file_busy");
        Receipt r;
        r.peerId = peerId;
        r.session = session;
        r.path = *path;
        r.hash = hash;
        r.size = *size;
        // Room for the whole file is taken at once, so the size limit and MaxReceipts together
        // bound what arriving files hold in memory.
        r.data = SecureBuffer(std::size_t(*size));
        r.deadlineMs = now() + TokenLifetimeMs;
        r.open = open;
        // In place before the fetch is sent, because the first chunk may arrive before `reply`
        // returns.
        _receipts.emplace(t, std::move(r));
    }
    if (!reply || !reply(JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("FILE_FETCH"))},
                                    {QStringLiteral("token"), JsonValue(t)}})) {
        std::lock_guard lock(_mutex);
        _receipts.erase(t);
        return QStringLiteral("lan_file_send_failed");
    }
    return QString();
}

QString LanFileTransfer::onFetch(const QString& peerId, quint64 session, const JsonObject& message)
{
    const QString t = textOf(message, "token");
    if (!isToken(t))
        return QStringLiteral("lan_file_token_refused");
    Offer offer;
    {
        std::lock_guard lock(_mutex);
        const auto it = _offers.find(t);
        if (it == _offers.end())
            return QStringLiteral("lan_file_token_refused");
        offer = it->second;
        // Used once, whatever comes of it.
        _offers.erase(it);
    }
    // The deadline is compared here because this path does not run `expireLocked`; a lapsed offer
    // may still have been in the table.
    if (offer.session != session || offer.peerId != peerId || offer.expiresMs <= now())
        return QStringLiteral("lan_file_token_refused");
    post([this, offer, t] { serve(offer, t); });
    return QString();
}

void LanFileTransfer::serve(const Offer& offer, const QString& t)
{
    const Media m = media();
    if (!_d.lease || !_d.lease() || !m.readServable || !m.contentHash)
        return;
    // Looked up anew by id, since the session may have closed while this step waited for the
    // worker.
    std::optional<Session> session;
    for (const Session& s : _d.sessions ? _d.sessions() : QList<Session>{})
        if (s.id == offer.session)
            session = s;
    if (!session || !session->send)
        return log(QStringLiteral("lan_file_session_gone"));
    std::optional<SecureBuffer> plain;
    try {
        plain = m.readServable(offer.path);
    } catch (...) {
        plain.reset();
    }
    // The file must still be the one offered: its size now, its hash over the chunks as they go,
    // and the last chunk only once the whole digest matches. A file that changed is never
    // completed under the old offer (the peer's receipt lapses), without a pass of its own over
    // the file before the first chunk.
    if (!plain || qint64(plain->size()) != offer.size)
        return log(QStringLiteral("lan_file_changed"));
    Sha256Stream digest;
    // The chunks' texts: each array is written again once the session has let go of it.
    QByteArray symbols;
    // The session may still share a text after `send` returns. Up to three are reused in turn;
    // when all are held, the chunk gets a fresh one.
    QString texts[3];
    const auto wipeTexts = [&] {
        SecureBuffer::wipe(symbols);
        // A text still shared is left alone: `data()` would first make a copy of it, and only that
        // copy would be wiped.
        for (QString& pooled : texts)
            if (pooled.isDetached())
                SecureBuffer::wipe(reinterpret_cast<char*>(pooled.data()), std::size_t(pooled.size()) * sizeof(char16_t));
    };
    // Rounds up: with chunks of 100, a file of 250 takes (250 + 99) / 100 = 3 of them, the last
    // with 50 bytes. An offer has at least one byte, so there is a last chunk to carry the end
    // mark.
    const qint64 chunks = (offer.size + SendChunkBytes - 1) / SendChunkBytes;
    for (qint64 i = 0; i < chunks; ++i) {
        if (session->queuedBytes) {
            // The limit starts again with each chunk, so a slow peer that keeps draining the queue
            // is not cut off. The loop also ends when the lease or the session does.
            const auto until = std::chrono::steady_clock::now() + kQueueWait;
            while (session->queuedBytes() > kQueueRoom) {
                if (std::chrono::steady_clock::now() >= until || !_d.lease() || (session->open && !session->open())) {
                    wipeTexts();
                    return log(QStringLiteral("lan_file_send_failed"));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (!_d.lease())
            return wipeTexts();
        const qint64 from = i * SendChunkBytes;
        const qint64 n = std::min(SendChunkBytes, offer.size - from);
        const QByteArrayView bytes(plain->constChars() + from, qsizetype(n));
        digest.update(bytes);
        // The index is compared first, so the digest is finished once, after the last chunk's
        // bytes went into it and before that chunk is sent.
        if (i + 1 == chunks && QString::fromLatin1(digest.finish().toHex()) != offer.hash) {
            wipeTexts();
            return log(QStringLiteral("lan_file_changed"));
        }
        QString* text = nullptr;
        for (QString& pooled : texts) {
            if (pooled.isNull() || pooled.isDetached()) {
                text = &pooled;
                break;
            }
        }
        QString fresh;
        chunkText(bytes, symbols, text ? *text : fresh);
        const bool sent = session->send(JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("FILE_CHUNK"))},
                                                   {QStringLiteral("token"), JsonValue(t)},
                                                   {QStringLiteral("index"), JsonValue(i)},
                                                   {QStringLiteral("data"), JsonValue(text ? *text : fresh)},
                                                   {QStringLiteral("last"), JsonValue(i + 1 == chunks)}});
        // Wiped only if the session kept no share of it; otherwise it is the session that still
        // holds the text.
        if (fresh.isDetached())
            SecureBuffer::wipe(reinterpret_cast<char*>(fresh.data()), std::size_t(fresh.size()) * sizeof(char16_t));
        if (!sent) {
            wipeTexts();
            return log(QStringLiteral("lan_file_send_failed"));
        }
    }
    wipeTexts();
}

QString LanFileTransfer::onChunk(const QString& peerId, quint64 session, const JsonObject& message)
{
    const Media m = media();
    const QString t = textOf(message, "token");
    const std::optional<qint64> index = integerOf(message, "index");
    const JsonValue& last = message.value(QStringLiteral("last"));
    const JsonValue& data = message.value(QStringLiteral("data"));
    if (!isToken(t))
        return QStringLiteral("lan_file_token_refused");
    // Held through decoding and hashing, since `r` refers into the table and another thread could
    // erase the receipt.
    std::unique_lock lock(_mutex);
    const auto it = _receipts.find(t);
    if (it == _receipts.end())
        return QStringLiteral("lan_file_token_refused");
    Receipt& r = it->second;
    if (r.session != session || r.peerId != peerId) {
        // Another session's token: that receipt is not touched.
        return QStringLiteral("lan_file_token_refused");
    }
    // Ends the receipt, so one bad chunk ends the whole transfer and later chunks find no token.
    // Neither `r` nor `it` may be used after it.
    const auto refuse = [&](const char* code) {
        _receipts.erase(it);
        return QString::fromLatin1(code);
    };
    if (r.deadlineMs <= now())
        return refuse("lan_file_token_refused");
    // Chunks must come in order, without gap or repeat: that is what makes `received` the place
    // where the next bytes belong.
    if (!index || *index != r.nextIndex || !last.isBool() || !data.isString())
        return refuse("lan_file_chunk_refused");
    const QString text = data.toString();
    // A first bound on the text before it is decoded. For 10 bytes it gives (10 / 3 + 1) * 4 = 16
    // symbols, just what they need; for 9 it gives 16 where 12 would do, and the decoder's room
    // settles the rest.
    if (text.size() > (ChunkBytes / 3 + 1) * 4)
        return refuse("lan_file_chunk_refused");
    // Decoded straight into the file's place.
    const std::optional<qsizetype> decoded =
        chunkBytesInto(text, r.data.chars() + r.received, std::min<qint64>(ChunkBytes, r.size - r.received));
    // None also stands for a chunk running past the announced size: with 200 of 250 bytes received
    // the room is 50. An empty chunk is refused, so each accepted one brings the file forward.
    if (!decoded || *decoded == 0)
        return refuse("lan_file_chunk_refused");
    r.digest.update(QByteArrayView(r.data.constChars() + r.received, *decoded));
    r.received += *decoded;
    ++r.nextIndex;
    // Renewed by every chunk, so the deadline limits the pause between chunks and not the whole
    // transfer.
    r.deadlineMs = now() + TokenLifetimeMs;
    if (!last.toBool())
        return QString();
    if (r.received != r.size)
        return refuse("lan_file_size_mismatch");
    // Moved out and erased under the lock, so the receipt belongs to this call alone and the file
    // can be stored without holding up the other transfers.
    Receipt done = std::move(r);
    _receipts.erase(it);
    lock.unlock();
    // The SHA-256 of every byte taken, in the order they fill the file: the file's own.
    if (!m.contentHash || QString::fromLatin1(done.digest.finish().toHex()) != done.hash)
        return QStringLiteral("lan_file_hash_mismatch");
    bool stored = false;
    try {
        stored = m.receive && m.receive(done.path, done.hash, done.data);
    } catch (...) {
        stored = false;
    }
    done.data.clear();
    if (!stored)
        return QStringLiteral("lan_file_not_stored");
    std::lock_guard again(_mutex);
    // Only a stored file settles the request. After a wrong hash or a failed store it stays, and
    // `tick` asks for the file again.
    _requests.erase(done.path);
    return QString();
}

QString LanFileTransfer::onRequest(const QString& peerId, quint64 session, const JsonObject& message,
                                   const std::function<bool(const JsonObject&)>& reply)
{
    const std::optional<QString> path = safePath(textOf(message, "path"));
    const QString t = textOf(message, "token");
    if (!path)
        return QStringLiteral("lan_file_path_refused");
    if (!isToken(t))
        return QStringLiteral("lan_file_request_malformed");
    {
        std::lock_guard lock(_mutex);
        expireLocked(now());
        // Keyed by session as well, so two sessions may use the same token, while a repeat within
        // one is refused until the entry expires.
        const QString key = sessionKey(session, t);
        if (_answered.count(key))
            return QStringLiteral("lan_file_request_reused");
        _answered[key] = now() + TokenLifetimeMs;
    }
    // Answered to the requester alone, from the worker (the file is read and hashed there).
    const Session requester{peerId, session, reply, {}};
    // Takes `requester` by value, with its `reply` function, which is therefore called after this
    // handler has returned.
    post([this, requester, p = *path] {
        const Media m = media();
        if (!_d.lease || !_d.lease() || !m.readServable || !m.contentHash)
            return;
        std::optional<SecureBuffer> plain;
        try {
            plain = m.readServable(p);
        } catch (...) {
            plain.reset();
        }
        if (!plain)
            return;  // not ours to serve, or not here
        const qint64 size = qint64(plain->size());
        if (size < 1 || size > MaxFileBytes)
            return log(QStringLiteral("lan_file_size_refused"));
        const QString hash = m.contentHash(plain->view());
        plain->clear();
        // Offers to this one session; when its fetch comes, `serve` finds the session by id among
        // the current ones.
        offerTo({requester}, p, hash, size);
    });
    return QString();
}
