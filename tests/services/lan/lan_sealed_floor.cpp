/*
 * Turns flat JSON objects into encrypted, numbered frames and back. A frame is a four-byte
 * big-endian length, then a JSON wrapper with the counter "n" and the base64url text "c" of
 * AES-256-GCM ciphertext and tag. seal works as a stream: emitPlain encrypts into _cipher,
 * flushCipher encodes that into _out and flushOut writes it, so a long member is never held whole.
 * open runs the other way through fill, decrypts in place in _plain, and reads the object only
 * after the tag has held; proof, HMAC, timestamp and nonce follow. Nonce and associated data come
 * from the counters _sent and _received, so frames must be opened in the order they were sealed.
 * The two directions keep separate buffers and contexts, sharing the keys and _error.
 */
#include "lan_sealed_floor.h"

#include "runtime/base64_lanes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Its length, 20, is written out in aadFor, and both ends must hold the same bytes or no tag
// verifies.
constexpr QByteArrayView kAad("Halvyra/v2/lan-frame");
// Counts the wrapper after the four-byte length, not the length field itself; seal and open apply
// the same limit.
constexpr qsizetype kMaxFrame = 10'485'760;
// Allowed distance between the clocks of sender and receiver, five minutes in either direction.
constexpr std::int64_t kWindowMs = 300'000;
// Steps of the stream: ciphertext base64url-encoded at a time (a multiple of 24), the symbols
// written to the socket at a time, the symbols decoded at a time.
constexpr qsizetype kCipherStep = 49'152;
// A threshold, not a capacity: _out may pass it by one encoded step, 49,152 / 3 * 4 = 65,536
// symbols, before it is flushed, and seal sizes the buffer for that.
constexpr qsizetype kOutFlush = 262'144;
// Must stay at least as large as the biggest need handed to fill, which is 31 bytes, or its loop
// could not be satisfied.
constexpr qsizetype kInBytes = 262'144;
// A multiple of 4, so a full step never splits a group of symbols.
constexpr qsizetype kDecodeStep = 65'536;

// Symbol to value, 0 to 63, with -1 for every other byte, '=' included. The sign is what decode
// tests, so the element type must stay signed.
struct Table {
    signed char url[256];
    signed char standard[256];
    Table()
    {
        std::memset(url, -1, sizeof url);
        std::memset(standard, -1, sizeof standard);
        for (int i = 0; i < 64; ++i) {
            url[static_cast<unsigned char>(kUrl[i])] = static_cast<signed char>(i);
            standard[static_cast<unsigned char>(kStandard[i])] = static_cast<signed char>(i);
        }
    }
};
const Table& table()
{
    static const Table t;
    return t;
}

// The symbols of `n` bytes at `out`; the number written.
qsizetype encode(const unsigned char* in, qsizetype n, char* out, Base64Lanes::Alphabet alphabet, bool pad)
{
    const char* a = alphabet == Base64Lanes::Alphabet::Url ? kUrl : kStandard;
    // The vector code takes a leading part and reports how many bytes; the arithmetic below relies
    // on that being a multiple of 3, so that the output continues on a group boundary. The loop
    // and the tail handle what is left.
    const qsizetype taken = Base64Lanes::encodeBlocks(in, n, out, alphabet);
    qsizetype i = taken;
    char* w = out + taken / 3 * 4;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        w[0] = a[v >> 18];
        w[1] = a[(v >> 12) & 63];
        w[2] = a[(v >> 6) & 63];
        w[3] = a[v & 63];
        w += 4;
    }
    // One byte left gives two symbols, two bytes give three; the unused low bits are zero, which
    // decode insists on.
    if (n - i == 1) {
        const unsigned v = unsigned(in[i]) << 16;
        *w++ = a[v >> 18];
        *w++ = a[(v >> 12) & 63];
        if (pad) {
            *w++ = '=';
            *w++ = '=';
        }
    } else if (n - i == 2) {
        const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8;
        *w++ = a[v >> 18];
        *w++ = a[(v >> 12) & 63];
        *w++ = a[(v >> 6) & 63];
        if (pad)
            *w++ = '=';
    }
    return w - out;
}

// Decodes unpadded symbols (a whole number of groups, or the last part of a text with its
// partial group, whose unused bits must be zero); the number of bytes, or -1.
qsizetype decode(const char* in, qsizetype n, unsigned char* out, Base64Lanes::Alphabet alphabet)
{
    const signed char* t = alphabet == Base64Lanes::Alphabet::Url ? table().url : table().standard;
    const qsizetype taken = Base64Lanes::decodeBlocks(in, n, out, alphabet);
    unsigned char* w = out + taken / 4 * 3;
    qsizetype i = taken;
    for (; i + 4 <= n; i += 4) {
        const int a = t[static_cast<unsigned char>(in[i])], b = t[static_cast<unsigned char>(in[i + 1])],
                  c = t[static_cast<unsigned char>(in[i + 2])], d = t[static_cast<unsigned char>(in[i + 3])];
        // Valid values have no sign bit, so the OR is negative exactly when at least one of the
        // four symbols is foreign to the alphabet.
        if ((a | b | c | d) < 0)
            return -1;
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        w[0] = static_cast<unsigned char>(v >> 16);
        w[1] = static_cast<unsigned char>(v >> 8);
        w[2] = static_cast<unsigned char>(v);
        w += 3;
    }
    const qsizetype rest = n - i;
    // A single symbol carries 6 bits, too few for a byte, so no encoder produces this length.
    if (rest == 1)
        return -1;
    if (rest >= 2) {
        const int a = t[static_cast<unsigned char>(in[i])], b = t[static_cast<unsigned char>(in[i + 1])];
        const int c = rest == 3 ? t[static_cast<unsigned char>(in[i + 2])] : 0;
        if ((a | b | c) < 0)
            return -1;
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
        // Rejects a second spelling of the same bytes. "TQ" gives 19 and 16, v = 0x4D0000, the
        // byte 'M'; "TR" gives v = 0x4D1000, whose stray bit is refused although the byte would be
        // the same.
        if (rest == 2 && (v & 0xFFFF) != 0)
            return -1;
        if (rest == 3 && (v & 0xFF) != 0)
            return -1;
        *w++ = static_cast<unsigned char>(v >> 16);
        if (rest == 3)
            *w++ = static_cast<unsigned char>(v >> 8);
    }
    return w - out;
}

// The length of the leading run of bytes a JSON string holds as they are (printable ASCII
// other than the quotation mark and the backslash).
__attribute__((target("avx2"))) qsizetype plainRunAvx2(const unsigned char* p, qsizetype n)
{
    qsizetype i = 0;
    const __m256i space = _mm256_set1_epi8(0x20);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        // Signed: bytes from 0x80 count as below the space too.
        const __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi8(space, v),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
        // One mask bit per byte, lowest address first, so the trailing zeros count the plain bytes
        // ahead of the first bad one: a mask of 0b1000 in the second block gives 32 + 3 = 35.
        if (const unsigned m = unsigned(_mm256_movemask_epi8(bad)); m != 0)
            return i + __builtin_ctz(m);
    }
    for (; i < n; ++i)
        if (p[i] < 0x20 || p[i] >= 0x80 || p[i] == '"' || p[i] == '\\')
            return i;
    return n;
}

// Picks the AVX2 version only after asking the processor, since calling it elsewhere would be an
// illegal instruction. Both versions must agree on every byte, because seal and open build the
// accepted JSON on this result; 0x7F passes in both.
qsizetype plainRun(const unsigned char* p, qsizetype n)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        return plainRunAvx2(p, n);
    for (qsizetype i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] >= 0x80 || p[i] == '"' || p[i] == '\\')
            return i;
    return n;
}

// Four zero bytes, then the counter big-endian: counter 258 ends in 01 02. GCM breaks down if a
// nonce repeats under one key, so uniqueness rests on the counter never repeating while a key is
// in use.
void nonceFor(std::uint64_t counter, unsigned char nonce[12])
{
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
}

// Binds the ciphertext to this protocol label and to its counter: the 20 bytes of kAad, then the
// same 8 counter bytes as in the nonce.
void aadFor(std::uint64_t counter, unsigned char aad[28])
{
    std::memcpy(aad, kAad.data(), 20);
    for (int i = 0; i < 8; ++i)
        aad[20 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
}

// Wall-clock time, since the value is compared with one taken on another machine; a steady clock
// has no common origin.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The context holds its own reference to the algorithm, so the fetched handle can be released at
// once.
EVP_MAC_CTX* newMac()
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    return ctx;
}

// Starts a new HMAC-SHA256 on a context that may have served an earlier frame; key and digest are
// set again each time.
bool initMac(EVP_MAC_CTX* ctx, const QByteArray& key)
{
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    return EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()), params) == 1;
}

void macUpdate(EVP_MAC_CTX* ctx, QByteArrayView bytes)
{
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), size_t(bytes.size()));
}

}  // namespace

QByteArrayView LanSealedFloor::Opened::value(QByteArrayView key) const
{
    for (const Span& s : members)
        if (s.key == key)
            return s.value;
    return {};
}

// The characters of a string member without its quotation marks. A missing key, a number and a
// boolean all give an empty view, so an empty string cannot be told from them here; use value for
// that. No unescaping is needed, as open refuses strings with a backslash.
QByteArrayView LanSealedFloor::Opened::text(QByteArrayView key) const
{
    const QByteArrayView v = value(key);
    return v.size() >= 2 && v.front() == '"' ? v.sliced(1, v.size() - 2) : QByteArrayView();
}

LanSealedFloor::LanSealedFloor(Keys keys) : _keys(std::move(keys))
{
    _sealCtx = EVP_CIPHER_CTX_new();
    _openCtx = EVP_CIPHER_CTX_new();
}

LanSealedFloor::~LanSealedFloor()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(_sealCtx));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(_openCtx));
    OPENSSL_cleanse(_keys.send.data(), size_t(_keys.send.size()));
    OPENSSL_cleanse(_keys.receive.data(), size_t(_keys.receive.size()));
    OPENSSL_cleanse(_keys.hmac.data(), size_t(_keys.hmac.size()));
}

// Returns false so that a check can record its reason and leave in a single statement.
bool LanSealedFloor::refuse(const char* code)
{
    _error = code;
    return false;
}

void LanSealedFloor::writeBase64(const unsigned char* in, qsizetype n, char* out)
{
    encode(in, n, out, Base64Lanes::Alphabet::Standard, true);
}

// Strict padded form: the length must be a multiple of 4, and an '=' beyond the one or two
// stripped at the end fails in decode. "TQ==" has padding 2, so decode sees "TQ" and yields one
// byte. When this returns false the contents of out are not to be used.
bool LanSealedFloor::readBase64(QByteArrayView text, std::vector<unsigned char>& out)
{
    const qsizetype n = text.size();
    if (n % 4 != 0)
        return false;
    qsizetype padding = 0;
    if (n > 0 && text[n - 1] == '=')
        padding = n > 1 && text[n - 2] == '=' ? 2 : 1;
    out.resize(size_t(n / 4 * 3 + 32));
    const qsizetype bytes = decode(text.data(), n - padding, out.data(), Base64Lanes::Alphabet::Standard);
    if (bytes < 0)
        return false;
    out.resize(size_t(bytes));
    return true;
}

// The descriptor is captured by value and not closed here, so it has to stay open as long as the
// function is used. A short write continues with the remainder, and a signal only repeats the
// call.
LanSealedFloor::Write LanSealedFloor::socketWrite(int fd)
{
    return [fd](const char* data, qsizetype size) {
        while (size > 0) {
            const ssize_t w = ::write(fd, data, size_t(size));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            data += w;
            size -= w;
        }
        return true;
    };
}

// Hands back whatever one read delivers, possibly less than asked; 0 at the end of the stream and
// -1 on an error both make fill give up.
LanSealedFloor::Read LanSealedFloor::socketRead(int fd)
{
    return [fd](char* data, qsizetype size) -> qsizetype {
        for (;;) {
            const ssize_t r = ::read(fd, data, size_t(size));
            if (r < 0 && errno == EINTR)
                continue;
            return r;
        }
    };
}

// ---- sealing -------------------------------------------------------------------------------

bool LanSealedFloor::flushOut(bool all)
{
    if (_outSize > 0 && (all || _outSize >= kOutFlush)) {
        // A failure is kept in _writeFailed because flushCipher drops this result; seal learns of
        // it from its last flush.
        if (!(*_write)(_out.data(), _outSize))
            _writeFailed = true;
        _outSize = 0;
    }
    return !_writeFailed;
}

// Except for the last one, each call encodes exactly kCipherStep bytes, a multiple of 3, so the
// pieces join into one unbroken base64url text with no partial group in the middle.
void LanSealedFloor::flushCipher(bool last)
{
    _outSize += encode(_cipher.data(), _cipherSize, _out.data() + _outSize, Base64Lanes::Alphabet::Url, false);
    _cipherSize = 0;
    if (!last)
        flushOut(false);
}

void LanSealedFloor::emitPlain(const char* data, qsizetype size)
{
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(_sealCtx);
    while (size > 0) {
        // Never fills _cipher past kCipherStep. GCM gives out as many bytes as it takes in, so the
        // step is reached exactly and the flush below happens on the boundary.
        const qsizetype take = std::min(size, kCipherStep - _cipherSize);
        int written = 0;
        EVP_EncryptUpdate(ctx, _cipher.data() + _cipherSize, &written, reinterpret_cast<const unsigned char*>(data), int(take));
        _cipherSize += written;
        data += take;
        size -= take;
        if (_cipherSize == kCipherStep)
            flushCipher(false);
    }
}

// Keys and values are written as given, without escaping, and at most one member may be bulk. The
// values should be plain strings, integers or booleans, since open accepts nothing else.
bool LanSealedFloor::seal(const Message& message, const Write& write)
{
    if (_cipher.empty()) {
        // The extra 64 bytes leave room for the 16-byte tag, which is appended after the last,
        // possibly almost full, step.
        _cipher.resize(size_t(kCipherStep + 64));
        _part.resize(size_t(kCipherStep));
        _out.resize(size_t(kOutFlush + kCipherStep / 3 * 4 + 256));
    }
    _write = &write;
    _writeFailed = false;
    // Advanced before anything can be refused, so that no counter, and hence no GCM nonce, serves
    // two frames. The first frame carries 1, which is what open expects with _received at 0.
    const std::uint64_t counter = ++_sent;

    // The transport members, then every member of the object in its order and in key order.
    unsigned char nonceBytes[16];
    RAND_bytes(nonceBytes, 16);
    char nonceText[26];
    nonceText[0] = '"';
    const qsizetype nonceSymbols = encode(nonceBytes, 16, nonceText + 1, Base64Lanes::Alphabet::Url, false);
    nonceText[nonceSymbols + 1] = '"';
    struct Entry {
        QByteArrayView key;
        QByteArrayView json;
        bool bulk;
    };
    const QByteArray proof = '"' + _keys.proof + '"';
    const QByteArray ts = QByteArray::number(nowMs());
    std::vector<Entry> entries;
    entries.reserve(size_t(message.members.size()) + 3);
    for (const Member& m : message.members)
        entries.push_back({m.key, m.json, m.bulk});
    entries.push_back({"license_key", proof, false});
    entries.push_back({"_hmac_nonce", QByteArrayView(nonceText, nonceSymbols + 2), false});
    entries.push_back({"_hmac_ts", ts, false});
    // Pointers into entries, valid because that vector no longer grows. Members "b" and "a" go out
    // as b, a, license_key, _hmac_nonce, _hmac_ts but enter the HMAC as _hmac_nonce, _hmac_ts, a,
    // b, license_key, as '_' sorts before lower-case letters.
    std::vector<const Entry*> sorted;
    for (const Entry& e : entries)
        sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });

    // The plaintext around the long member: its head up to the string's opening quotation mark,
    // its tail from the closing one (with room for the HMAC).
    QByteArray head("{");
    QByteArray tail;
    bool afterBulk = false;
    for (const Entry& e : entries) {
        QByteArray& to = afterBulk ? tail : head;
        if (&e != &entries.front())
            to += ',';
        to += '"';
        to += e.key;
        to += "\":";
        if (e.bulk) {
            head += '"';
            tail += '"';
            afterBulk = true;
        } else {
            to += e.json;
        }
    }
    QByteArray& last = afterBulk ? tail : head;
    last += ",\"_hmac\":\"";
    const qsizetype macAt = last.size();
    // Placeholder of the final size, 32 bytes being 43 symbols, so that the frame length is known
    // before the HMAC is.
    last += QByteArray(43, 'A');
    last += "\"}";
    const qsizetype plainSize = head.size() + message.bulkLength + tail.size();

    char digits[24];
    const int digitCount = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(counter));
    // Rounds up to whole symbols without padding; the 16 is the tag. A total of 32 bytes gives
    // (128 + 2) / 3 = 43.
    const qsizetype symbols = ((plainSize + 16) * 4 + 2) / 3;
    // The length goes out first, so it must match what follows to the byte: {"n": is 5, ,"c":" is
    // 6 and the closing "} is 2.
    const qsizetype payload = 5 + digitCount + 6 + symbols + 2;
    if (payload > kMaxFrame)
        return refuse("lan_floor_too_large");
    char* w = _out.data();
    w[0] = char(payload >> 24);
    w[1] = char(payload >> 16);
    w[2] = char(payload >> 8);
    w[3] = char(payload);
    std::memcpy(w + 4, "{\"n\":", 5);
    std::memcpy(w + 9, digits, size_t(digitCount));
    std::memcpy(w + 9 + digitCount, ",\"c\":\"", 6);
    // 4 length bytes, 5 and 6 wrapper bytes, and the digits; the ciphertext symbols follow
    // directly.
    _outSize = 15 + digitCount;

    thread_local EVP_MAC_CTX* macCtx = newMac();
    if (!initMac(macCtx, _keys.hmac))
        return refuse("lan_floor_mac");
    // The sorted text up to the long member's characters.
    qsizetype s = 0;
    macUpdate(macCtx, "{");
    const auto sortedMember = [&](qsizetype i) {
        if (i > 0)
            macUpdate(macCtx, ",");
        macUpdate(macCtx, "\"");
        macUpdate(macCtx, sorted[size_t(i)]->key);
        macUpdate(macCtx, "\":");
    };
    // Stops at the long member, whose text is not in memory yet, or runs through all members when
    // there is none.
    for (; s < qsizetype(sorted.size()) && !sorted[size_t(s)]->bulk; ++s) {
        sortedMember(s);
        macUpdate(macCtx, sorted[size_t(s)]->json);
    }

    unsigned char nonce[12];
    unsigned char aad[28];
    nonceFor(counter, nonce);
    aadFor(counter, aad);
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(_sealCtx);
    int ignored = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(_keys.send.constData()), nonce);
    EVP_EncryptUpdate(ctx, nullptr, &ignored, aad, 28);
    _cipherSize = 0;
    // Without a long member the HMAC is in the head, which then waits for it.
    if (afterBulk)
        emitPlain(head.constData(), head.size());

    if (s < qsizetype(sorted.size())) {
        // The long member: HMAC, cipher and base64url over each part while it is in cache.
        sortedMember(s);
        macUpdate(macCtx, "\"");
        for (qsizetype at = 0; at < message.bulkLength; at += kCipherStep) {
            const qsizetype n = std::min(kCipherStep, message.bulkLength - at);
            char* part = reinterpret_cast<char*>(_part.data());
            message.bulk(at, part, n);
            // The length already sent and the HMAC both count one byte per character, so a
            // character that JSON would have to escape cannot be carried.
            if (plainRun(_part.data(), n) != n)
                return refuse("lan_floor_needs_escapes");
            macUpdate(macCtx, QByteArrayView(part, n));
            emitPlain(part, n);
        }
        macUpdate(macCtx, "\"");
        for (++s; s < qsizetype(sorted.size()); ++s) {
            sortedMember(s);
            macUpdate(macCtx, sorted[size_t(s)]->json);
        }
    }
    macUpdate(macCtx, "}");
    unsigned char digest[32];
    size_t digestSize = 0;
    EVP_MAC_final(macCtx, digest, &digestSize, sizeof digest);
    // Overwrites the 43 placeholder symbols in place; only then may this last piece be encrypted.
    encode(digest, 32, last.data() + macAt, Base64Lanes::Alphabet::Url, false);
    emitPlain(last.constData(), last.size());
    // Yields no bytes in GCM but completes the tag, which can be fetched only afterwards.
    EVP_EncryptFinal_ex(ctx, _cipher.data() + _cipherSize, &ignored);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, _cipher.data() + _cipherSize);
    _cipherSize += 16;
    flushCipher(true);
    std::memcpy(_out.data() + _outSize, "\"}", 2);
    _outSize += 2;
    OPENSSL_cleanse(head.data(), size_t(head.size()));
    OPENSSL_cleanse(tail.data(), size_t(tail.size()));
    return flushOut(true);
}

// ---- opening -------------------------------------------------------------------------------

bool LanSealedFloor::fill(const Read& read, qsizetype need)
{
    if (_in.empty())
        _in.resize(size_t(kInBytes));
    if (_inEnd - _inStart >= need)
        return true;
    if (_inStart > 0) {
        std::memmove(_in.data(), _in.data() + _inStart, size_t(_inEnd - _inStart));
        _inEnd -= _inStart;
        _inStart = 0;
    }
    while (_inEnd < need) {
        const qsizetype r = read(_in.data() + _inEnd, qsizetype(_in.size()) - _inEnd);
        if (r <= 0)
            return false;
        _inEnd += r;
    }
    return true;
}

bool LanSealedFloor::open(const Read& read, Opened& opened)
{
    opened.members.clear();
    if (!fill(read, 4))
        return refuse("lan_floor_stream_ended");
    const auto* p = reinterpret_cast<const unsigned char*>(_in.data() + _inStart);
    const qsizetype length = qsizetype(quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]);
    _inStart += 4;
    // 36 is the smallest possible wrapper: 5 + 1 digit + 6 + 22 symbols + 2.
    if (length > kMaxFrame || length < 36)
        return refuse("lan_frame_length");
    if (!fill(read, std::min<qsizetype>(length, 31)))
        return refuse("lan_floor_stream_ended");
    const char* h = _in.data() + _inStart;
    // The counter has one spelling only, without leading zeros, and starts at 1.
    if (std::memcmp(h, "{\"n\":", 5) != 0 || h[5] == '0')
        return refuse("lan_frame_malformed");
    qsizetype i = 5;
    std::uint64_t counter = 0;
    // Ends at 19 digits, so the sum cannot overflow 64 bits.
    while (i < 24 && h[i] >= '0' && h[i] <= '9')
        counter = counter * 10 + std::uint64_t(h[i++] - '0');
    if (i == 5 || std::memcmp(h + i, ",\"c\":\"", 6) != 0)
        return refuse("lan_frame_malformed");
    // Only the direct successor is accepted, so a repeated, dropped or reordered frame stops here.
    if (counter != _received + 1)
        return refuse("lan_frame_counter");
    const qsizetype headSize = i + 6;
    _inStart += headSize;
    const qsizetype symbols = length - headSize - 2;
    if (symbols % 4 == 1 || symbols < 22)
        return refuse("lan_frame_malformed");
    // A partial group of 2 or 3 symbols gives 1 or 2 bytes. The minimum of 22 symbols is 5 * 3 + 1
    // = 16 bytes, the tag alone, which keeps cipherSize from going negative.
    const qsizetype decoded = symbols / 4 * 3 + (symbols % 4 ? symbols % 4 - 1 : 0);
    const qsizetype cipherSize = decoded - 16;
    if (qsizetype(_plain.size()) < decoded + 64)
        _plain.resize(size_t(decoded + 64));

    unsigned char nonce[12];
    unsigned char aad[28];
    nonceFor(counter, nonce);
    aadFor(counter, aad);
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(_openCtx);
    int ignored = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(_keys.receive.constData()), nonce);
    EVP_DecryptUpdate(ctx, nullptr, &ignored, aad, 28);
    // Each read decoded into place and decrypted there while it is in cache.
    qsizetype left = symbols;
    qsizetype at = 0;
    qsizetype opened_ = 0;
    while (left > 0) {
        if (!fill(read, std::min<qsizetype>(left, 4)))
            return refuse("lan_floor_stream_ended");
        const qsizetype have = std::min({_inEnd - _inStart, left, kDecodeStep});
        // Only the end of the text may hold a partial group; otherwise the odd 1 to 3 symbols stay
        // in _in for the next round. As fill ensured 4 of them or all that are left, each round
        // makes progress.
        const qsizetype take = have == left ? have : have / 4 * 4;
        const qsizetype bytes = decode(_in.data() + _inStart, take, _plain.data() + at, Base64Lanes::Alphabet::Url);
        if (bytes < 0)
            return refuse("lan_frame_malformed");
        _inStart += take;
        left -= take;
        at += bytes;
        // Holds back the last 16 bytes, which are the tag and must not be decrypted. The tag can
        // be spread over two rounds.
        const qsizetype upto = std::min(at, cipherSize);
        if (upto > opened_) {
            int written = 0;
            EVP_DecryptUpdate(ctx, _plain.data() + opened_, &written, _plain.data() + opened_, int(upto - opened_));
            opened_ = upto;
        }
    }
    if (!fill(read, 2) || std::memcmp(_in.data() + _inStart, "\"}", 2) != 0)
        return refuse("lan_frame_malformed");
    _inStart += 2;
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, _plain.data() + cipherSize);
    // Until this succeeds the plaintext in _plain is unverified, so nothing above looks into it.
    if (EVP_DecryptFinal_ex(ctx, _plain.data() + cipherSize, &ignored) != 1)
        return refuse("lan_frame_authentication");
    // Moves on as soon as the frame is authentic, even if a check below refuses its content.
    _received = counter;

    // The object, read where it lies.
    const unsigned char* t = _plain.data();
    const qsizetype n = cipherSize;
    struct Span {
        QByteArrayView key;  // with its quotation marks
        QByteArrayView json;
    };
    // Accepts a narrow JSON: one flat object without white space, whose values are unescaped
    // strings, integers, true or false. Null, fractions and nested values are refused, so each
    // value's bytes can go into the HMAC unchanged.
    std::vector<Span> spans;
    qsizetype k = 0;
    const auto run = [&](qsizetype from) { return from + plainRun(t + from, n - from); };
    if (n < 2 || t[k++] != '{')
        return refuse("lan_frame_malformed");
    while (k < n) {
        if (t[k] != '"')
            return refuse("lan_frame_malformed");
        const qsizetype keyEnd = run(k + 1);
        if (keyEnd >= n || t[keyEnd] != '"' || keyEnd + 1 >= n || t[keyEnd + 1] != ':')
            return refuse("lan_frame_malformed");
        Span span{QByteArrayView(t + k, keyEnd + 1 - k), {}};
        qsizetype v = keyEnd + 2;
        qsizetype end = v;
        if (v < n && t[v] == '"') {
            end = run(v + 1);
            if (end >= n || t[end] != '"')
                return refuse("lan_frame_malformed");
            ++end;
        } else if (v < n && (t[v] == '-' || (t[v] >= '0' && t[v] <= '9'))) {
            end = v + (t[v] == '-');
            // Requires a digit after the sign and refuses leading zeros: 0 and 10 pass, 01 does
            // not.
            if (end >= n || t[end] < '0' || t[end] > '9' || (t[end] == '0' && end + 1 < n && t[end + 1] >= '0' && t[end + 1] <= '9'))
                return refuse("lan_frame_malformed");
            // At most 20 characters with the sign; a further digit is then neither comma nor brace
            // and is refused below.
            while (end < n && t[end] >= '0' && t[end] <= '9' && end - v < 20)
                ++end;
        } else if (n - v >= 4 && std::memcmp(t + v, "true", 4) == 0) {
            end = v + 4;
        } else if (n - v >= 5 && std::memcmp(t + v, "false", 5) == 0) {
            end = v + 5;
        } else {
            return refuse("lan_frame_malformed");
        }
        span.json = QByteArrayView(t + v, end - v);
        // A repeated key would leave it open which value counts.
        for (const Span& other : spans)
            if (other.key == span.key)
                return refuse("lan_frame_malformed");
        spans.push_back(span);
        k = end;
        if (k < n && t[k] == ',') {
            ++k;
        } else if (k + 1 == n && t[k] == '}') {
            // n + 1 marks a properly closed object. Text that stops after a comma leaves the loop
            // with k equal to n and fails the check below.
            k = n + 1;
        } else {
            return refuse("lan_frame_malformed");
        }
    }
    if (k != n + 1)
        return refuse("lan_frame_malformed");

    const auto find = [&](QByteArrayView key) -> const Span* {
        for (const Span& s : spans)
            if (s.key.sliced(1, s.key.size() - 2) == key)
                return &s;
        return nullptr;
    };
    const Span* proof = find("license_key");
    const Span* macSpan = find("_hmac");
    const Span* nonceSpan = find("_hmac_nonce");
    const Span* tsSpan = find("_hmac_ts");
    if (!proof || !macSpan || !nonceSpan || !tsSpan || proof->json.front() != '"' || macSpan->json.front() != '"'
        || nonceSpan->json.front() != '"' || tsSpan->json.front() == '"' || tsSpan->json.front() == 't'
        || tsSpan->json.front() == 'f')
        return refuse("lan_frame_transport_members");
    const QByteArrayView proofText = proof->json.sliced(1, proof->json.size() - 2);
    // Compared in constant time, so that the duration does not tell how many leading characters
    // matched.
    if (proofText.size() != _keys.proof.size()
        || CRYPTO_memcmp(proofText.data(), _keys.proof.constData(), size_t(proofText.size())) != 0)
        return refuse("lan_frame_proof");
    unsigned char given[40];
    // 43 symbols and two quotation marks make 45, and 43 symbols decode to 32 bytes.
    if (macSpan->json.size() != 45 || decode(macSpan->json.data() + 1, 43, given, Base64Lanes::Alphabet::Url) != 32)
        return refuse("lan_frame_hmac");

    // The HMAC over the sorted text without "_hmac": each member's text as it lies (a plain
    // string, an integer or a boolean is its own sorted text).
    std::vector<const Span*> sorted;
    for (const Span& s : spans)
        if (&s != macSpan)
            sorted.push_back(&s);
    std::sort(sorted.begin(), sorted.end(), [](const Span* a, const Span* b) { return a->key < b->key; });
    thread_local EVP_MAC_CTX* macCtx = newMac();
    if (!initMac(macCtx, _keys.hmac))
        return refuse("lan_floor_mac");
    macUpdate(macCtx, "{");
    for (size_t j = 0; j < sorted.size(); ++j) {
        if (j > 0)
            macUpdate(macCtx, ",");
        macUpdate(macCtx, sorted[j]->key);
        macUpdate(macCtx, ":");
        macUpdate(macCtx, sorted[j]->json);
    }
    macUpdate(macCtx, "}");
    unsigned char expected[32];
    size_t expectedSize = 0;
    EVP_MAC_final(macCtx, expected, &expectedSize, sizeof expected);
    if (CRYPTO_memcmp(expected, given, 32) != 0)
        return refuse("lan_frame_hmac");
    // Digits that do not fit 64 bits convert to 0, which is far outside the window.
    const std::int64_t ts = QByteArray(tsSpan->json.data(), tsSpan->json.size()).toLongLong();
    if (std::llabs(nowMs() - ts) > kWindowMs)
        return refuse("lan_frame_timestamp");
    unsigned char nonceBytes[24];
    // 16 bytes are 22 symbols, 24 characters with the quotation marks.
    if (nonceSpan->json.size() != 24 || decode(nonceSpan->json.data() + 1, 22, nonceBytes, Base64Lanes::Alphabet::Url) != 16)
        return refuse("lan_frame_nonce");
    const QByteArray nonceKey(reinterpret_cast<const char*>(nonceBytes), 16);
    if (_nonces.contains(nonceKey))
        return refuse("lan_frame_nonce");
    // Bounds the memory by forgetting all nonces at once; within this stream the counter check
    // already stops a repeated frame.
    if (_nonces.size() >= 65'536)
        _nonces.clear();
    _nonces.insert(nonceKey);
    // Hands over the members without the four transport ones. Keys and values are views into
    // _plain, valid only until the next open overwrites it or the object is destroyed.
    for (const Span& s : spans)
        if (&s != proof && &s != macSpan && &s != nonceSpan && &s != tsSpan)
            opened.members.append({s.key.sliced(1, s.key.size() - 2), s.json});
    return true;
}
