// The LAN file transfer between two devices, joined here by an in-process wire that carries each
// message to the other side's session as the LAN service would: offers, fetches and chunks with
// tokens bound to one session, path and hash; requests repeated until the file arrives; and
// every way a peer's message may be refused without anything reaching the media side.

#include "services/lan/lan_file_transfer.h"

#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSet>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Both the tests and the contentHash hook in Wire::make use this, so a hash a test puts in an
// offer is the one the transfer computes from the same bytes.
QString hashOf(QByteArrayView bytes) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(bytes)); }

// The values repeat every 251 bytes, because 251 is prime and does not divide 31. A 1 MiB chunk is
// not a multiple of that (1048576 mod 251 is 149), so neighbouring chunks differ and a swapped or
// shifted one shows up in a comparison. Two different seeds give buffers that differ in every
// byte.
QByteArray patterned(qsizetype size, char seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char(seed + (i * 31) % 251);
    return b;
}

// One device's side: its transfer, the files it holds and may serve, what it wants, what it
// received, and the messages it sent, by session.
struct Side {
    explicit Side(QString peer) : id(std::move(peer)) {}

    QString id;
    // The clock stands still unless a test advances it, so expiry and repeat intervals can be
    // checked to the millisecond. It is atomic, like the two lease fields below, because the
    // transfer may read it from its worker while a test writes it.
    std::atomic<std::int64_t> nowMs{1'000'000};
    std::atomic<bool> leased{true};
    // The lease hook hands this number out while `leased` is true. Changing it stands for a new
    // lease without any gap in between.
    std::atomic<std::uint64_t> generation{1};
    // Taken by the media and log hooks around the containers below, since those hooks may run on
    // the transfer's worker.
    std::mutex mutex;
    QHash<QString, QByteArray> servable;
    QSet<QString> wanted;
    QHash<QString, QByteArray> received;
    QList<std::pair<QString, QString>> backups;
    QStringList logs;
    // Declared last so that it is destroyed first: its hooks hold a reference to this Side and use
    // the mutex and containers above.
    std::unique_ptr<LanFileTransfer> transfer;
};

// Two sides on one session each way; every message sent is kept and carried on when pumped.
class Wire {
public:
    static constexpr quint64 kSession = 7;

    // The hooks are made in the body, once both sides and the private members exist, because each
    // side's hooks refer to the other side and to this Wire.
    Wire() : a(QStringLiteral("DEVA1234")), b(QStringLiteral("DEVB5678"))
    {
        make(a, b);
        make(b, a);
    }
    // The queue, the log and their mutex are declared after the sides and so are destroyed before
    // them. A worker still sending at that point would lock a dead mutex, so both must be idle
    // first. One wait for each is enough, because sending only queues a message and gives the
    // other side no work.
    ~Wire()
    {
        a.transfer->waitForIdle();
        b.transfer->waitForIdle();
    }

    struct Sent {
        Side* to;
        Side* from;
        JsonObject message;
    };

    // Carries every message until none is left and neither worker has work, within a deadline.
    // A message for which `drop` answers true is lost on the way.
    bool pump(const std::function<bool(const JsonObject&)>& drop = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The waits come before the look at the queue. With both workers idle, nothing more
            // can be added except by a delivery made here, so an empty queue really means the
            // exchange has ended. Looking first could miss a reply still being prepared.
            a.transfer->waitForIdle();
            b.transfer->waitForIdle();
            std::optional<Sent> next;
            {
                // The lock covers only taking the message out. It must be free again before
                // handle() runs, because a reply sent from inside handle() goes through sender(),
                // which locks the same non-recursive mutex.
                std::lock_guard lock(_mutex);
                if (!_queue.empty()) {
                    next = _queue.front();
                    _queue.pop_front();
                }
            }
            if (!next)
                return true;
            // Tested only while a message is waiting, so two sides that keep answering each other
            // make pump fail instead of looping for ever.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // The filter runs on this thread with no lock held, so tests also use it to capture
            // messages. A dropped message stays in the log and is still found by sentBy.
            if (drop && drop(next->message))
                continue;
            // The reply sender runs the opposite way to the message: what the receiver answers is
            // queued for the side that sent it.
            next->to->transfer->handle(next->from->id, kSession, next->message, sender(*next->to, *next->from));
        }
    }

    // Returns copies in the order of sending, counting messages that were dropped or are still
    // queued. It tells what a side tried to send, not what arrived.
    QList<JsonObject> sentBy(Side& s, const QString& type)
    {
        std::lock_guard lock(_mutex);
        QList<JsonObject> out;
        for (const auto& [from, m] : _log)
            if (from == &s && m.value(QStringLiteral("type")).toString() == type)
                out.append(m);
        return out;
    }

    // The returned function only records and queues; delivery waits for pump. It captures the
    // sides and this Wire by reference, so it must not outlive them.
    std::function<bool(const JsonObject&)> sender(Side& from, Side& to)
    {
        return [this, &from, &to](const JsonObject& m) {
            std::lock_guard lock(_mutex);
            if (!_open)
                return false;
            // Log and queue are written under one lock, so the order in which sentBy lists
            // messages is the order in which pump delivers them.
            _log.append({&from, m});
            _queue.push_back(Sent{&to, &from, m});
            return true;
        };
    }

    void close()
    {
        std::lock_guard lock(_mutex);
        _open = false;
    }

    Side a;
    Side b;

private:
    void make(Side& self, Side& other)
    {
        LanFileTransfer::Dependencies d;
        // Each side sees exactly one session, under the same number on both sides. Tests use
        // kSession + 1 as a session that was never opened.
        d.sessions = [this, &self, &other] {
            return QList<LanFileTransfer::Session>{{other.id, kSession, sender(self, other), [] { return qint64(0); }}};
        };
        d.lease = [&self]() -> std::optional<std::uint64_t> {
            if (!self.leased)
                return std::nullopt;
            return self.generation.load();
        };
        d.steadyMs = [&self] { return self.nowMs.load(); };
        // Fresh system randomness for each call, so tokens differ from one message to the next;
        // the request test relies on that when it compares two of them.
        d.randomBytes = [](qsizetype n) {
            QByteArray r(n, Qt::Uninitialized);
            QRandomGenerator::system()->generate(r.begin(), r.end());
            return r;
        };
        d.log = [&self](const QString& code) {
            std::lock_guard lock(self.mutex);
            self.logs.append(code);
        };
        // The transfer has to exist before configureMedia can be called on it below, and the
        // dependencies are moved away here, so `d` must not be used afterwards.
        self.transfer = std::make_unique<LanFileTransfer>(std::move(d));
        LanFileTransfer::Media m;
        m.readServable = [&self](const QString& path) -> std::optional<SecureBuffer> {
            std::lock_guard lock(self.mutex);
            // A missing path gives nullopt, while a path held with no bytes gives an empty buffer.
            // The two must stay apart: the backup test offers an empty file that does exist.
            if (!self.servable.contains(path))
                return std::nullopt;
            return SecureBuffer(QByteArrayView(self.servable.value(path)));
        };
        m.wants = [&self](const QString& path, const QString&) {
            std::lock_guard lock(self.mutex);
            // A path stops being wanted once it has been received, so a further offer of the same
            // file does not count as a wanted one.
            return self.wanted.contains(path) && !self.received.contains(path);
        };
        m.receive = [&self](const QString& path, const QString&, const SecureBuffer& plain) {
            std::lock_guard lock(self.mutex);
            // Reached only with what the transfer hands over as a complete file, so an empty
            // `received` is how the tests show that nothing got through to the media side.
            self.received.insert(path, plain.toByteArray());
            return true;
        };
        m.queueBackup = [&self](const QString& path, const QString& hash) {
            std::lock_guard lock(self.mutex);
            self.backups.append({path, hash});
        };
        m.present = [&self](const QString& path) {
            std::lock_guard lock(self.mutex);
            return self.received.contains(path);
        };
        m.contentHash = [](QByteArrayView bytes) { return hashOf(bytes); };
        self.transfer->configureMedia(std::move(m));
    }

    std::mutex _mutex;
    bool _open = true;
    // Messages not yet delivered; pump takes them from the front.
    std::deque<Sent> _queue;
    // Everything sent since the Wire was made, with its sender. Nothing is removed, so a test can
    // take an old message from here and deliver it again as a replay.
    QList<std::pair<Side*, JsonObject>> _log;
};

// Written with forward slashes, the form in which the transfer reports paths to its hooks; the
// backup test passes the same path with backslashes and expects this one back.
const QString kPhoto = QStringLiteral("patients/P-1/photos/visit.jpg");

// Takes the message by value, so the captured original stays as it was and can still be delivered
// unaltered afterwards.
JsonObject withMember(JsonObject m, const QString& key, JsonValue value)
{
    m.insert(key, std::move(value));
    return m;
}

}  // namespace

TEST(LanFileTransfer, AnOfferedPhotoArrivesInChunksVerifiedAndItsTokenServesOnce)
{
    Wire w;
    // Five bytes past a whole number of chunks, so the last chunk is a short one and an error in
    // the final length would show.
    const QByteArray photo = patterned(12 * 1024 * 1024 + 5, 'p');
    w.a.servable.insert(kPhoto, photo);
    w.b.wanted.insert(kPhoto);

    w.a.transfer->offerFileData(kPhoto, hashOf(photo));
    ASSERT_TRUE(w.pump());

    ASSERT_EQ(w.b.received.value(kPhoto), photo);
    const QList<JsonObject> chunks = w.sentBy(w.a, QStringLiteral("FILE_CHUNK"));
    // An ASSERT, because the loop below indexes the list and computes slices from the chunk
    // number.
    ASSERT_EQ(chunks.size(), 13);  // twelve of 1 MiB and 5 bytes
    for (int i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].value(QStringLiteral("index")).toInteger(), i);
        EXPECT_EQ(chunks[i].value(QStringLiteral("last")).toBool(), i == 12);
        EXPECT_EQ(QByteArray::fromBase64(chunks[i].value(QStringLiteral("data")).toString().toLatin1()),
                  photo.sliced(i * LanFileTransfer::SendChunkBytes).first(i == 12 ? 5 : LanFileTransfer::SendChunkBytes));
    }
    const QList<JsonObject> offers = w.sentBy(w.a, QStringLiteral("FILE_AVAILABLE"));
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers[0].value(QStringLiteral("size")).toInteger(), photo.size());
    // Sixteen bytes are 128 bits, which take 22 base64 symbols of 6 bits each when the padding is
    // left off.
    EXPECT_EQ(offers[0].value(QStringLiteral("token")).toString().size(), 22);  // 128 bits
    EXPECT_EQ(w.a.transfer->openOffers(), 0);
    EXPECT_EQ(w.b.transfer->openReceipts(), 0);

    // The fetch again, as a replay: the token has been used.
    const JsonObject fetch = w.sentBy(w.b, QStringLiteral("FILE_FETCH")).value(0);
    // Called directly instead of through the wire, so the returned code can be read. The pump that
    // follows gives any wrongly started work time to finish before the chunks are counted again.
    EXPECT_EQ(w.a.transfer->handle(w.b.id, Wire::kSession, fetch, w.sender(w.a, w.b)),
              QStringLiteral("lan_file_token_refused"));
    ASSERT_TRUE(w.pump());
    EXPECT_EQ(w.sentBy(w.a, QStringLiteral("FILE_CHUNK")).size(), 13);
}

// A peer may send chunks of up to 4 MiB, more than this side serves: they are taken the same,
// and one byte more than that is refused.
TEST(LanFileTransfer, ChunksOfUpTo4MiBFromAPeerAreTaken)
{
    // The limit itself and one byte above it. The photo is 8 MiB + 7 bytes, so at the limit it
    // goes in parts of 4 MiB, 4 MiB and 7 bytes, while the larger size already fails on its first
    // part.
    for (const qint64 size : {LanFileTransfer::ChunkBytes, LanFileTransfer::ChunkBytes + 1}) {
        SCOPED_TRACE(size);
        Wire w;
        const QByteArray photo = patterned(2 * LanFileTransfer::ChunkBytes + 7, 'q');
        w.a.servable.insert(kPhoto, photo);
        w.b.wanted.insert(kPhoto);
        w.a.transfer->offerFileData(kPhoto, hashOf(photo));
        QString token;
        // A's own chunks are all lost here, which leaves B with an open receipt that has taken
        // nothing. The token read from them lets the test play the peer and fill that receipt from
        // index 0.
        ASSERT_TRUE(w.pump([&](const JsonObject& m) {
            if (m.value(QStringLiteral("type")).toString() != QLatin1String("FILE_CHUNK"))
                return false;
            token = m.value(QStringLiteral("token")).toString();
            return true;  // the peer's own chunks go instead
        }));
        ASSERT_FALSE(token.isEmpty());
        QString code;
        // An empty code means the chunk was taken. The loop ends at the first refusal, so `code`
        // holds the answer that matters and is not overwritten by a later chunk.
        for (qint64 from = 0, index = 0; from < photo.size() && code.isEmpty(); from += size, ++index) {
            const QByteArray part = photo.sliced(from).first(std::min<qint64>(size, photo.size() - from));
            const JsonObject chunk{{QStringLiteral("type"), JsonValue(QStringLiteral("FILE_CHUNK"))},
                                   {QStringLiteral("token"), JsonValue(token)},
                                   {QStringLiteral("index"), JsonValue(index)},
                                   {QStringLiteral("data"), JsonValue(QString::fromLatin1(part.toBase64()))},
                                   {QStringLiteral("last"), JsonValue(from + size >= photo.size())}};
            code = w.b.transfer->handle(w.a.id, Wire::kSession, chunk, w.sender(w.b, w.a));
        }
        if (size == LanFileTransfer::ChunkBytes) {
            EXPECT_EQ(code, QString());
            EXPECT_EQ(w.b.received.value(kPhoto), photo);
        } else {
            EXPECT_EQ(code, QStringLiteral("lan_file_chunk_refused"));
            EXPECT_TRUE(w.b.received.isEmpty());
        }
    }
}

// The wire is not pumped in this test, so B never sees the offers and cannot use up a token. Every
// fetch is made by hand and its code read directly.
TEST(LanFileTransfer, ATokenServesOnlyItsSessionAndPeerAndOnlyWithin120Seconds)
{
    Wire w;
    const QByteArray photo = patterned(1000, 'x');
    w.a.servable.insert(kPhoto, photo);
    w.b.wanted.insert(kPhoto);
    const auto offer = [&] {
        w.a.transfer->offerFileData(kPhoto, hashOf(photo));
        // Waiting makes sure that the new offer is in the log; otherwise last() could return the
        // token of an earlier one.
        w.a.transfer->waitForIdle();
        return w.sentBy(w.a, QStringLiteral("FILE_AVAILABLE")).last().value(QStringLiteral("token")).toString();
    };
    const auto fetch = [&](const QString& token, const QString& peer, quint64 session) {
        return w.a.transfer->handle(peer, session,
                                    JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("FILE_FETCH"))},
                                               {QStringLiteral("token"), JsonValue(token)}},
                                    w.sender(w.a, w.b));
    };
    const QString refused = QStringLiteral("lan_file_token_refused");

    EXPECT_EQ(fetch(offer(), w.b.id, Wire::kSession + 1), refused);  // another session
    EXPECT_EQ(fetch(offer(), QStringLiteral("DEVC9999"), Wire::kSession), refused);  // another peer
    const QString late = offer();
    // Exactly the lifetime, not a millisecond more: an offer made at 1,000,000 is already refused
    // at 1,120,000, so the limit itself is outside the valid span.
    w.a.nowMs += LanFileTransfer::TokenLifetimeMs;
    EXPECT_EQ(fetch(late, w.b.id, Wire::kSession), refused);  // expired at 120 s
    // This one has the right length but was never issued, while the next has the wrong length.
    // Both get the same code, so a peer cannot tell the two apart.
    EXPECT_EQ(fetch(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), w.b.id, Wire::kSession), refused);  // never made
    EXPECT_EQ(fetch(QStringLiteral("short"), w.b.id, Wire::kSession), refused);
    w.a.transfer->waitForIdle();
    EXPECT_TRUE(w.sentBy(w.a, QStringLiteral("FILE_CHUNK")).isEmpty());

    // A file that changed since it was offered is not served under the old offer.
    const QString changed = offer();
    // The same length with every byte different, so a comparison of sizes alone would not notice.
    w.a.servable.insert(kPhoto, patterned(1000, 'y'));
    // The token is valid, so the fetch itself is accepted with an empty code. The change is found
    // later, when the worker reads the file, and shows only in the log and in the absence of
    // chunks.
    EXPECT_EQ(fetch(changed, w.b.id, Wire::kSession), QString());
    w.a.transfer->waitForIdle();
    EXPECT_TRUE(w.sentBy(w.a, QStringLiteral("FILE_CHUNK")).isEmpty());
    EXPECT_TRUE(w.a.logs.contains(QStringLiteral("lan_file_changed")));

    // A file of several chunks whose last byte changed: the chunks stop before the last one, so
    // the old offer never completes.
    const QByteArray large = patterned(2 * LanFileTransfer::SendChunkBytes + 9, 'z');
    w.a.servable.insert(kPhoto, large);
    w.a.transfer->offerFileData(kPhoto, hashOf(large));
    w.a.transfer->waitForIdle();
    const QString largeOffer = w.sentBy(w.a, QStringLiteral("FILE_AVAILABLE")).last().value(QStringLiteral("token")).toString();
    QByteArray edited = large;
    // Writing through the non-const operator detaches this copy, so `large` and the hash offered
    // for it stay as they were.
    edited[edited.size() - 1] = char(edited[edited.size() - 1] ^ 1);
    w.a.servable.insert(kPhoto, edited);
    EXPECT_EQ(fetch(largeOffer, w.b.id, Wire::kSession), QString());
    w.a.transfer->waitForIdle();
    const QList<JsonObject> sent = w.sentBy(w.a, QStringLiteral("FILE_CHUNK"));
    // The file of 2 MiB + 9 bytes makes three chunks and the change lies in the third. The first
    // two go out without the `last` flag, so the receiver has nothing it could take for a complete
    // file.
    EXPECT_EQ(sent.size(), 2);
    for (const JsonObject& chunk : sent)
        EXPECT_FALSE(chunk.value(QStringLiteral("last")).toBool());
    // One entry from the small file above and one from this one.
    EXPECT_EQ(w.a.logs.count(QStringLiteral("lan_file_changed")), 2);
}

TEST(LanFileTransfer, UnsafeOrProtectedPathsAreNeitherRequestedServedNorFetched)
{
    Wire w;
    const QByteArray bytes = patterned(64, 'd');
    const QStringList unsafe{QStringLiteral("../x"),          QStringLiteral("patients/../../etc/passwd"),
                             QStringLiteral("..\\x"),         QStringLiteral("/etc/passwd"),
                             QStringLiteral("C:/clinic/a"),   QStringLiteral("clinic_local.db"),
                             QStringLiteral("clinic_local.db-wal"), QStringLiteral("")};
    for (const QString& path : unsafe) {
        SCOPED_TRACE(path.toStdString());
        // The path is made servable on one side and wanted on the other on purpose: a refusal can
        // then come only from the check of the path, not from a failed lookup.
        w.a.servable.insert(path, bytes);
        w.b.wanted.insert(path);
        EXPECT_FALSE(LanFileTransfer::safePath(path));
        w.b.transfer->requestFileFromPeers(path);
        w.a.transfer->offerFileData(path, hashOf(bytes));
        w.a.transfer->broadcastFileData(path);
        // A peer naming such a path in a request or an offer is refused.
        const QString token = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBB");
        EXPECT_EQ(w.a.transfer->handle(w.b.id, Wire::kSession,
                                       JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("REQUEST_FILE"))},
                                                  {QStringLiteral("path"), JsonValue(path)},
                                                  {QStringLiteral("token"), JsonValue(token)}},
                                       w.sender(w.a, w.b)),
                  QStringLiteral("lan_file_path_refused"));
        EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession,
                                       JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("FILE_AVAILABLE"))},
                                                  {QStringLiteral("path"), JsonValue(path)},
                                                  {QStringLiteral("content_hash"), JsonValue(hashOf(bytes))},
                                                  {QStringLiteral("size"), JsonValue(qint64(bytes.size()))},
                                                  {QStringLiteral("token"), JsonValue(token)}},
                                       w.sender(w.b, w.a)),
                  QStringLiteral("lan_file_path_refused"));
    }
    // Offers and requests may be prepared by a worker, so their absence means something only after
    // both sides have gone idle.
    ASSERT_TRUE(w.pump());
    EXPECT_TRUE(w.sentBy(w.a, QStringLiteral("FILE_AVAILABLE")).isEmpty());
    EXPECT_TRUE(w.sentBy(w.b, QStringLiteral("REQUEST_FILE")).isEmpty());
    EXPECT_TRUE(w.sentBy(w.b, QStringLiteral("FILE_FETCH")).isEmpty());
    EXPECT_TRUE(w.b.received.isEmpty());

    // An unknown path (nothing this device may serve) is requested but never offered.
    w.b.wanted.insert(kPhoto);
    w.b.transfer->requestFileFromPeers(kPhoto);
    ASSERT_TRUE(w.pump());
    EXPECT_EQ(w.sentBy(w.b, QStringLiteral("REQUEST_FILE")).size(), 1);
    EXPECT_TRUE(w.sentBy(w.a, QStringLiteral("FILE_AVAILABLE")).isEmpty());
}

// Each case alters the one chunk of a 100-byte file and expects a particular code, which fixes the
// stage that catches it: the chunk's own form, the total size at the end, or the hash of the whole
// file.
TEST(LanFileTransfer, AFileWhoseChunksDoNotMatchItsOfferNeverReachesTheMediaSide)
{
    struct Case {
        const char* name;
        std::function<JsonObject(JsonObject chunk)> alter;
        const char* code;
    };
    const QString data = QString::fromLatin1(patterned(100, 'c').toBase64());
    const QList<Case> cases{
        {"a flipped byte", [](JsonObject c) {
             QByteArray raw = QByteArray::fromBase64(c.value(QStringLiteral("data")).toString().toLatin1());
             // The length stays at 100 and the base64 stays valid, so only the hash can reveal it.
             raw[10] = char(raw[10] ^ 0x01);
             return withMember(c, QStringLiteral("data"), JsonValue(QString::fromLatin1(raw.toBase64())));
         }, "lan_file_hash_mismatch"},
        {"fewer bytes than offered", [](JsonObject c) {
             QByteArray raw = QByteArray::fromBase64(c.value(QStringLiteral("data")).toString().toLatin1());
             // With 99 of 100 bytes the chunk is acceptable in itself; the shortfall is known only
             // because the chunk is marked as the last.
             raw.chop(1);
             return withMember(c, QStringLiteral("data"), JsonValue(QString::fromLatin1(raw.toBase64())));
         }, "lan_file_size_mismatch"},
        {"more bytes than offered", [](JsonObject c) {
             QByteArray raw = QByteArray::fromBase64(c.value(QStringLiteral("data")).toString().toLatin1());
             // Byte 101 goes past the offered size, so the chunk is refused at once, before size
             // or hash are compared at the end.
             raw.append('z');
             return withMember(c, QStringLiteral("data"), JsonValue(QString::fromLatin1(raw.toBase64())));
         }, "lan_file_chunk_refused"},
        {"an index out of order", [](JsonObject c) { return withMember(c, QStringLiteral("index"), JsonValue(1)); },
         "lan_file_chunk_refused"},
        {"data that is not base64", [](JsonObject c) {
             return withMember(c, QStringLiteral("data"), JsonValue(QStringLiteral("!!not base64!!")));
         }, "lan_file_chunk_refused"},
        // A refused symbol in the first blocks of the data, among those read by vector.
        {"data with a base64url symbol in its first block", [](JsonObject c) {
             QString text = c.value(QStringLiteral("data")).toString();
             // '-' belongs to the URL alphabet of base64, not to the standard one, and a lenient
             // decoder might take it or skip it.
             text[5] = u'-';
             return withMember(c, QStringLiteral("data"), JsonValue(text));
         }, "lan_file_chunk_refused"},
        {"data with padding in its middle", [](JsonObject c) {
             QString text = c.value(QStringLiteral("data")).toString();
             // The 100 bytes encode to 136 symbols with padding at the end only, so a '=' at 40
             // stands where data must be.
             text[40] = u'=';
             return withMember(c, QStringLiteral("data"), JsonValue(text));
         }, "lan_file_chunk_refused"},
        {"data with a unit that is a symbol in its low byte", [](JsonObject c) {
             QString text = c.value(QStringLiteral("data")).toString();
             // The first three bytes, 63 82 A1 in hex, encode to "Y4Kh", so 'h' (0x68) becomes
             // 0x0168. A decoder that narrowed each unit to its low byte would read 'h' again and
             // accept it.
             text[3] = QChar(char16_t(0x0100 + text[3].unicode()));
             return withMember(c, QStringLiteral("data"), JsonValue(text));
         }, "lan_file_chunk_refused"},
        {"last that is not a flag", [](JsonObject c) { return withMember(c, QStringLiteral("last"), JsonValue(1)); },
         "lan_file_chunk_refused"},
    };
    (void)data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh wire for each case, since a refusal closes the receipt and uses up its token.
        Wire w;
        const QByteArray photo = patterned(100, 'c');
        w.a.servable.insert(kPhoto, photo);
        w.b.wanted.insert(kPhoto);
        w.a.transfer->offerFileData(kPhoto, hashOf(photo));
        std::optional<JsonObject> chunk;
        ASSERT_TRUE(w.pump([&](const JsonObject& m) {
            if (m.value(QStringLiteral("type")).toString() != QLatin1String("FILE_CHUNK"))
                return false;
            chunk = m;
            return true;  // held back, altered below
        }));
        ASSERT_TRUE(chunk);
        EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession, c.alter(*chunk), w.sender(w.b, w.a)),
                  QString::fromLatin1(c.code));
        EXPECT_TRUE(w.b.received.isEmpty());
        // A refusal discards the whole receipt instead of waiting for a better chunk, which is why
        // the true chunk is answered below as an unknown token.
        EXPECT_EQ(w.b.transfer->openReceipts(), 0);
        // The true chunk cannot finish the refused receipt afterwards.
        EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession, *chunk, w.sender(w.b, w.a)),
                  QStringLiteral("lan_file_token_refused"));
        EXPECT_TRUE(w.b.received.isEmpty());
    }

    // A file of several chunks with a byte of its first chunk altered on the way: every chunk
    // is taken, and the last one finds the file's hash wrong.
    {
        Wire w;
        // Three chunks: two full ones and one of 1000 bytes. The first two must be taken without
        // complaint, because no single chunk can be checked against the hash of the whole file.
        const QByteArray photo = patterned(2 * LanFileTransfer::SendChunkBytes + 1000, 'm');
        w.a.servable.insert(kPhoto, photo);
        w.b.wanted.insert(kPhoto);
        w.a.transfer->offerFileData(kPhoto, hashOf(photo));
        QList<JsonObject> chunks;
        ASSERT_TRUE(w.pump([&](const JsonObject& m) {
            if (m.value(QStringLiteral("type")).toString() != QLatin1String("FILE_CHUNK"))
                return false;
            chunks.append(m);
            return true;  // held back, delivered below
        }));
        ASSERT_EQ(chunks.size(), 3);
        QByteArray first = QByteArray::fromBase64(chunks[0].value(QStringLiteral("data")).toString().toLatin1());
        first[100] = char(first[100] ^ 0x01);
        chunks[0] = withMember(chunks[0], QStringLiteral("data"), JsonValue(QString::fromLatin1(first.toBase64())));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession, chunks[i], w.sender(w.b, w.a)), QString()) << i;
        EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession, chunks[2], w.sender(w.b, w.a)),
                  QStringLiteral("lan_file_hash_mismatch"));
        EXPECT_TRUE(w.b.received.isEmpty());
        EXPECT_EQ(w.b.transfer->openReceipts(), 0);
    }

    // A chunk that names another session's receipt leaves that receipt as it was.
    Wire w;
    const QByteArray photo = patterned(100, 'c');
    w.a.servable.insert(kPhoto, photo);
    w.b.wanted.insert(kPhoto);
    w.a.transfer->offerFileData(kPhoto, hashOf(photo));
    std::optional<JsonObject> chunk;
    ASSERT_TRUE(w.pump([&](const JsonObject& m) {
        const bool isChunk = m.value(QStringLiteral("type")).toString() == QLatin1String("FILE_CHUNK");
        if (isChunk)
            chunk = m;
        return isChunk;
    }));
    ASSERT_TRUE(chunk);
    // Token and peer are right and only the session is wrong. Unlike the altered chunks above,
    // this must not close the receipt, or a message on one session could end a transfer on
    // another; the next call proves that it still completes.
    EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession + 1, *chunk, w.sender(w.b, w.a)),
              QStringLiteral("lan_file_token_refused"));
    EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession, *chunk, w.sender(w.b, w.a)), QString());
    EXPECT_EQ(w.b.received.value(kPhoto), photo);
}

TEST(LanFileTransfer, ARequestIsRepeatedEvery20SecondsUntilTheFileArrivesOrTheLeaseChanges)
{
    Wire w;
    const QByteArray photo = patterned(3000, 'r');
    w.b.wanted.insert(kPhoto);
    w.b.transfer->requestFileFromPeers(kPhoto);
    w.b.transfer->requestFileFromPeers(kPhoto);  // already asked: one request
    ASSERT_TRUE(w.pump());
    ASSERT_EQ(w.sentBy(w.b, QStringLiteral("REQUEST_FILE")).size(), 1);

    // One millisecond short of the interval, so the tick must send nothing; the single millisecond
    // added further down makes the request due.
    w.b.nowMs += LanFileTransfer::RequestIntervalMs - 1;
    w.b.transfer->tick();
    ASSERT_TRUE(w.pump());
    EXPECT_EQ(w.sentBy(w.b, QStringLiteral("REQUEST_FILE")).size(), 1);

    // A has the file now: the next request is answered to B alone, B fetches it.
    w.a.servable.insert(kPhoto, photo);
    w.b.nowMs += 1;
    w.b.transfer->tick();
    ASSERT_TRUE(w.pump());
    const QList<JsonObject> requests = w.sentBy(w.b, QStringLiteral("REQUEST_FILE"));
    ASSERT_EQ(requests.size(), 2);
    // Each repeat carries a new token. With the old one, the peer would refuse it as reused, as
    // the replay below shows.
    EXPECT_NE(requests[0].value(QStringLiteral("token")), requests[1].value(QStringLiteral("token")));
    EXPECT_EQ(w.b.received.value(kPhoto), photo);
    EXPECT_EQ(w.b.transfer->openRequests(), 0);
    // A request token is answered once.
    EXPECT_EQ(w.a.transfer->handle(w.b.id, Wire::kSession, requests[1], w.sender(w.a, w.b)),
              QStringLiteral("lan_file_request_reused"));
    // A whole interval passes again, so a request still open would be due. The count staying at 2
    // shows that the arrival ended it.
    w.b.nowMs += LanFileTransfer::RequestIntervalMs;
    w.b.transfer->tick();
    ASSERT_TRUE(w.pump());
    EXPECT_EQ(w.sentBy(w.b, QStringLiteral("REQUEST_FILE")).size(), 2);

    // Another lease ends the requests of the last one; so does a reset.
    const QString other = QStringLiteral("patients/P-2/photos/x.jpg");
    w.b.transfer->requestFileFromPeers(other);
    ASSERT_TRUE(w.pump());
    // The clock is moved on as well, so the request is due at this tick; it must be dropped
    // because of the new lease instead of being repeated.
    w.b.generation = 2;
    w.b.nowMs += LanFileTransfer::RequestIntervalMs;
    w.b.transfer->tick();
    EXPECT_EQ(w.b.transfer->openRequests(), 0);
    w.b.transfer->requestFileFromPeers(other);
    w.b.transfer->reset();
    EXPECT_EQ(w.b.transfer->openRequests(), 0);
}

TEST(LanFileTransfer, WithoutALeaseNothingIsSentOrTaken)
{
    Wire w;
    const QByteArray photo = patterned(500, 'n');
    w.a.servable.insert(kPhoto, photo);
    w.b.wanted.insert(kPhoto);
    w.a.transfer->offerFileData(kPhoto, hashOf(photo));
    std::optional<JsonObject> offer;
    // Every message is held back, so the offer never reaches B and stays unused. It is genuine and
    // still in time when delivered below, which leaves the missing lease as the reason for the
    // refusal.
    ASSERT_TRUE(w.pump([&](const JsonObject& m) {
        offer = m;
        return true;
    }));
    ASSERT_TRUE(offer);

    w.a.leased = false;
    w.b.leased = false;
    w.a.transfer->offerFileData(kPhoto, hashOf(photo));
    w.a.transfer->broadcastFileData(kPhoto);
    w.b.transfer->requestFileFromPeers(kPhoto);
    EXPECT_EQ(w.b.transfer->handle(w.a.id, Wire::kSession, *offer, w.sender(w.b, w.a)), QStringLiteral("lan_file_no_lease"));
    ASSERT_TRUE(w.pump());
    // The one offer is the one sent while the lease was held; neither call made after it was gone
    // has added another.
    EXPECT_EQ(w.sentBy(w.a, QStringLiteral("FILE_AVAILABLE")).size(), 1);
    EXPECT_TRUE(w.sentBy(w.b, QStringLiteral("FILE_FETCH")).isEmpty());
    EXPECT_TRUE(w.sentBy(w.b, QStringLiteral("REQUEST_FILE")).isEmpty());
    EXPECT_TRUE(w.b.received.isEmpty());
}

TEST(LanFileTransfer, AFileAPeerAskedForIsAccountedForTheBackupThenOffered)
{
    Wire w;
    const QByteArray photo = patterned(2048, 'b');
    w.a.servable.insert(kPhoto, photo);
    w.b.wanted.insert(kPhoto);
    // Given with backslashes, yet the backup entry and the received file are both expected under
    // the forward-slash path, so the path is normalised before it is used.
    w.a.transfer->broadcastFileData(QStringLiteral("patients\\P-1\\photos\\visit.jpg"));
    ASSERT_TRUE(w.pump());
    ASSERT_EQ(w.a.backups.size(), 1);
    // The caller passed no hash, so this one was computed by the transfer from the bytes it read.
    EXPECT_EQ(w.a.backups[0], std::make_pair(kPhoto, hashOf(photo)));
    EXPECT_EQ(w.b.received.value(kPhoto), photo);

    // Empty and oversized files are never offered.
    w.a.servable.insert(QStringLiteral("patients/P-1/empty.jpg"), QByteArray());
    // One byte above the limit, the smallest size that must be turned away.
    w.a.servable.insert(QStringLiteral("patients/P-1/huge.jpg"), QByteArray(LanFileTransfer::MaxFileBytes + 1, 'h'));
    w.a.transfer->broadcastFileData(QStringLiteral("patients/P-1/empty.jpg"));
    w.a.transfer->broadcastFileData(QStringLiteral("patients/P-1/huge.jpg"));
    ASSERT_TRUE(w.pump());
    EXPECT_EQ(w.sentBy(w.a, QStringLiteral("FILE_AVAILABLE")).size(), 1);
    // Still the entry of the first photo alone: a file that is not offered is not queued for the
    // backup either.
    EXPECT_EQ(w.a.backups.size(), 1);
}
