/*
 * Reads a source twice: a bounded probe picks the encoding, then a lazy stream opens the source
 * again and decodes it from its first byte. The decoders carry split characters from one feed() to
 * the next, so one instance must see the chunks of a single source in order, with finish() after
 * the last. They report malformed input as FormatError, which the probe takes to mean "not UTF-8"
 * and the stream turns into a coded CsvDecodeException. Cancellation passes through the catch
 * blocks unchanged, so callers can tell it from a failure.
 */
#include "services/csv_import/csv_text_decoder.h"

#include "runtime/format_error.h"
#include "services/csv_import/csv_decode_exception.h"
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/csv_import_limits.h"

#include <array>
#include <cstdint>
#include <optional>

namespace {

const QString kUtf16Note = QStringLiteral("Detected UTF-16 without a byte-order mark.");
const QString kWindows1252Note = QStringLiteral("Decoded using the Windows-1252 fallback.");

[[noreturn]] void fail(const char* code)
{
    throw CsvDecodeException::forCode(QString::fromLatin1(code));
}

// ---------------------------------------------------------------------------
// Strict UTF-8: overlong forms, surrogates, code points above U+10FFFF, stray
// continuation bytes and a sequence left incomplete at the end are all errors.
// A sequence split across chunks is joined.
class Utf8StrictDecoder {
public:
    void feed(const std::uint8_t* p, qsizetype n, QString& out)
    {
        const qsizetype base = out.size();
        // UTF-8 never gives more UTF-16 units than it has bytes (3 bytes give 1 unit, 4 give 2),
        // so this size is an upper bound and the writes through dst need no checks. The resize at
        // the end trims the surplus.
        out.resize(base + n + _pendingLength);
        char16_t* dst = reinterpret_cast<char16_t*>(out.data()) + base;
        char16_t* const start = dst;
        qsizetype i = 0;
        if (_pendingLength > 0) {
            // Complete the sequence held from the previous chunk.
            std::uint8_t buf[4];
            int have = _pendingLength;
            for (int k = 0; k < have; ++k)
                buf[k] = _pending[k];
            // Tops the buffer up to four bytes, the longest sequence, without working out how many
            // are missing. With E2 82 held and 41-byte text following AC, buf becomes E2 82 AC 41,
            // three bytes are used, and i drops from 2 to 1 so that the 41 is decoded by the main
            // loop.
            while (have < 4 && i < n)
                buf[have++] = p[i++];
            char32_t cp = 0;
            const int used = decodeSequence(buf, have, cp);
            if (used < 0)
                throw FormatError(QStringLiteral("Invalid UTF-8 sequence."));
            if (used == 0) {
                // Still incomplete: the whole chunk was shorter than the sequence.
                for (int k = 0; k < have; ++k)
                    _pending[k] = buf[k];
                _pendingLength = have;
                // Undoes the enlargement, so the caller sees no new text for this chunk.
                out.resize(base);
                return;
            }
            // Bytes of this chunk that were not part of the sequence go back.
            i -= (have - used);
            _pendingLength = 0;
            dst = put(dst, cp);
        }
        while (i < n) {
            // Fast path over ASCII runs.
            while (i < n && p[i] < 0x80)
                *dst++ = p[i++];
            if (i >= n)
                break;
            char32_t cp = 0;
            const int used = decodeSequence(p + i, n - i, cp);
            if (used < 0)
                throw FormatError(QStringLiteral("Invalid UTF-8 sequence."));
            if (used == 0) {
                // At most three bytes are held here, since four would complete the longest
                // sequence. The next feed() joins them, or finish() reports them.
                _pendingLength = int(n - i);
                for (int k = 0; k < _pendingLength; ++k)
                    _pending[k] = p[i + k];
                break;
            }
            i += used;
            dst = put(dst, cp);
        }
        out.resize(base + (dst - start));
    }

    void finish() const
    {
        if (_pendingLength > 0)
            throw FormatError(QStringLiteral("Incomplete UTF-8 sequence at the end of the input."));
    }

private:
    static char16_t* put(char16_t* dst, char32_t cp)
    {
        if (cp < 0x10000) {
            *dst++ = char16_t(cp);
        } else {
            // U+1F600 becomes 0xF600 here; its top bits give 0xD83D and its low ten bits give
            // 0xDE00.
            cp -= 0x10000;
            *dst++ = char16_t(0xD800 + (cp >> 10));
            *dst++ = char16_t(0xDC00 + (cp & 0x3FF));
        }
        return dst;
    }

    // Decodes one non-ASCII sequence: its length, 0 when the bytes available are a
    // valid but incomplete prefix, -1 when malformed.
    static int decodeSequence(const std::uint8_t* p, qsizetype avail, char32_t& cp)
    {
        const std::uint8_t b0 = p[0];
        int length = 0;
        // The second byte has a narrower range after four leads. E0 needs at least A0 and F0 at
        // least 90, which rules out overlong forms; ED stops at 9F, just before the surrogates; F4
        // stops at 8F, which caps the result at U+10FFFF. Leads C0, C1 and those above F4 match no
        // branch.
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0)
                lo = 0xA0;
            else if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0)
                lo = 0x90;
            else if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            return -1;
        }
        for (int k = 1; k < length; ++k) {
            // Tested inside the loop so that the bytes already present are validated first: a bad
            // second byte fails at once instead of being held as a prefix.
            if (k >= avail)
                return 0;
            const std::uint8_t b = p[k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
                return -1;
            // Each continuation byte adds six bits: E2 82 AC goes through 0x2 and 0x82 to 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        return length;
    }

    std::uint8_t _pending[4] = {};
    int _pendingLength = 0;
};

// ---------------------------------------------------------------------------
// UTF-16 in one byte order. Bytes pair across chunks and a surrogate pair may
// straddle two chunks; unpaired surrogates and an odd byte count are errors.
class Utf16Decoder {
public:
    explicit Utf16Decoder(bool littleEndian) : _littleEndian(littleEndian) {}

    void feed(const std::uint8_t* p, qsizetype n, QString& out)
    {
        const qsizetype base = out.size();
        // The two spare units cover the worst case: a held byte that completes one more unit, and
        // a held high surrogate that is written along with its partner.
        out.resize(base + n / 2 + 2);
        char16_t* dst = reinterpret_cast<char16_t*>(out.data()) + base;
        char16_t* const start = dst;
        qsizetype i = 0;
        if (_pendingByte >= 0 && n > 0) {
            dst = unit(dst, combine(std::uint8_t(_pendingByte), p[0]));
            _pendingByte = -1;
            i = 1;
        }
        for (; i + 1 < n; i += 2)
            dst = unit(dst, combine(p[i], p[i + 1]));
        if (i < n)
            _pendingByte = p[i];
        out.resize(base + (dst - start));
    }

    void finish() const
    {
        if (_heldHigh >= 0)
            throw FormatError(QStringLiteral("Unpaired UTF-16 high surrogate."));
        if (_pendingByte >= 0)
            throw FormatError(QStringLiteral("Odd UTF-16 byte length."));
    }

private:
    char16_t combine(std::uint8_t first, std::uint8_t second) const
    {
        return _littleEndian ? char16_t(first | (second << 8)) : char16_t((first << 8) | second);
    }

    char16_t* unit(char16_t* dst, char16_t u)
    {
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        // A high surrogate is written only once its partner arrives, so the output of one feed()
        // never ends in half a pair.
        if (_heldHigh >= 0) {
            if (!low)
                throw FormatError(QStringLiteral("Unpaired UTF-16 high surrogate."));
            *dst++ = char16_t(_heldHigh);
            *dst++ = u;
            _heldHigh = -1;
            return dst;
        }
        if (high) {
            _heldHigh = u;
            return dst;
        }
        if (low)
            throw FormatError(QStringLiteral("Unpaired UTF-16 low surrogate."));
        *dst++ = u;
        return dst;
    }

    bool _littleEndian;
    // Both held values are int with -1 for "nothing held", because 0 is a valid byte.
    int _pendingByte = -1;
    int _heldHigh = -1;
};

// WHATWG windows-1252 index for 0x80..0x9F; the five bytes the code page leaves
// undefined map to the code points of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// One byte gives one unit and no byte is refused, so this decoder needs neither state nor a finish
// step. Byte 0x93, for example, takes index 19 and becomes U+201C.
void decodeWindows1252(const std::uint8_t* p, qsizetype n, QString& out)
{
    const qsizetype base = out.size();
    out.resize(base + n);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data()) + base;
    for (qsizetype i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        dst[i] = (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : char16_t(b);
    }
}

// One of the three decoders, chosen by the detected kind.
class ChunkDecoder {
public:
    // Both stateful decoders are built, but just the one matching the kind is fed. Every kind
    // except utf16LittleEndian sets _utf16 to big-endian, which has an effect for utf16BigEndian
    // alone.
    explicit ChunkDecoder(CsvEncodingKind kind)
        : _kind(kind), _utf16(kind == CsvEncodingKind::utf16LittleEndian)
    {
    }

    void feed(const std::uint8_t* p, qsizetype n, QString& out)
    {
        switch (_kind) {
        case CsvEncodingKind::utf8:
            _utf8.feed(p, n, out);
            return;
        case CsvEncodingKind::utf16LittleEndian:
        case CsvEncodingKind::utf16BigEndian:
            _utf16.feed(p, n, out);
            return;
        case CsvEncodingKind::windows1252:
            decodeWindows1252(p, n, out);
            return;
        }
    }

    void finish() const
    {
        if (_kind == CsvEncodingKind::utf8)
            _utf8.finish();
        else if (_kind != CsvEncodingKind::windows1252)
            _utf16.finish();
    }

private:
    CsvEncodingKind _kind;
    Utf8StrictDecoder _utf8;
    Utf16Decoder _utf16;
};

// ---------------------------------------------------------------------------
// Probe and detection.

struct Probe {
    QByteArray bytes;
    // Set when the probe filled up, even if the source ends exactly there, so it means that more
    // bytes may follow.
    bool cut = false;
};

struct Detection {
    CsvEncodingKind kind = CsvEncodingKind::utf8;
    int markLength = 0;
    std::optional<QString> note;
};

// Collects bytes until the source ends or the probe limit is reached. An empty chunk is not the
// end; only a false result from read() is.
Probe readProbe(const CsvByteSource& source, const CsvCancellationToken& token)
{
    Probe probe;
    std::unique_ptr<CsvByteReader> reader;
    try {
        reader = source.open();
        QByteArray chunk;
        for (;;) {
            if (!reader->read(chunk))
                return probe;
            token.throwIfCancelled();
            if (chunk.isEmpty())
                continue;
            const qsizetype room = CsvImportLimits::probeBytes - probe.bytes.size();
            // Takes just the part that fits: with 65,000 bytes held and 1,000 arriving, room is
            // 536.
            if (chunk.size() >= room) {
                probe.bytes.append(chunk.constData(), room);
                probe.cut = true;
                return probe;  // the reader is released: the probe stops listening
            }
            probe.bytes.append(chunk);
        }
    } catch (const CsvImportCancelled&) {
        // Rethrown before the general handler, which would otherwise report a cancelled import as
        // an unreadable source.
        throw;
    } catch (...) {
        fail("source_unreadable");
    }
}

// Counts the bytes of a character cut off at the end. It steps back over at most three
// continuation bytes to the lead: a tail of E2 82 has two of three bytes and gives 2, while E2 82
// AC is complete and gives 0.
int incompleteUtf8SuffixLength(const QByteArray& bytes)
{
    const qsizetype n = bytes.size();
    if (n == 0)
        return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    int continuation = 0;
    while (continuation < 3 && continuation < n && (p[n - 1 - continuation] & 0xC0) == 0x80)
        ++continuation;
    // No lead byte exists to measure from. Nothing is trimmed, and the strict decoder rejects the
    // bytes.
    if (continuation == n)
        return 0;
    const std::uint8_t lead = p[n - 1 - continuation];
    int needed = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        needed = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        needed = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        needed = 4;
    const int have = continuation + 1;
    return have < needed ? have : 0;
}

bool isControlUnit(char16_t u)
{
    return u <= 8 || u == 11 || u == 12 || (u >= 14 && u <= 31) || u == 127;
}

bool looksLikeDecodedText(const QString& text)
{
    if (text.isEmpty())
        return true;
    qsizetype controls = 0;
    for (const QChar c : text) {
        if (isControlUnit(c.unicode()))
            ++controls;
    }
    // Both limits must be exceeded, so short texts tolerate up to two control characters whatever
    // their share. Three in 100 units (3%) fail; three in 200 (1.5%) pass.
    return !(controls > 2 && double(controls) / double(text.size()) > 0.02);
}

// Returns the decoded probe, or nullopt when it is not strict UTF-8. A split last character is
// forgiven only when the probe was cut; in a source read to its end it counts as malformed.
std::optional<QString> decodeUtf8Probe(const Probe& probe)
{
    qsizetype n = probe.bytes.size();
    if (probe.cut)
        n -= incompleteUtf8SuffixLength(probe.bytes);
    try {
        Utf8StrictDecoder decoder;
        QString text;
        decoder.feed(reinterpret_cast<const std::uint8_t*>(probe.bytes.constData()), n, text);
        decoder.finish();
        return text;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

double asciiTextRatio(const QString& text)
{
    if (text.isEmpty())
        return 1.0;
    qsizetype ascii = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 9 || u == 10 || u == 13 || (u >= 0x20 && u <= 0x7E))
            ++ascii;
    }
    return double(ascii) / double(text.size());
}

std::optional<CsvEncodingKind> detectBomlessUtf16(const QByteArray& bytes)
{
    // Ignores a trailing odd byte, which may be half a unit at the probe limit, and needs at least
    // four pairs to judge by.
    const qsizetype n = bytes.size() - (bytes.size() % 2);
    if (n < 8)
        return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const qsizetype pairs = n / 2;
    qsizetype secondZero = 0;
    qsizetype firstZero = 0;
    for (qsizetype i = 0; i < n; i += 2) {
        if (p[i + 1] == 0)
            ++secondZero;
        if (p[i] == 0)
            ++firstZero;
    }
    // ASCII text in UTF-16 has a zero in one half of each pair: 41 00 2C 00 gives a = 1 and b = 0,
    // hence little-endian. The limits of 0.5 and 0.15 cannot hold for both orders at once, so
    // equal flags below mean that neither fits.
    const double a = double(secondZero) / double(pairs);
    const double b = double(firstZero) / double(pairs);
    const bool little = a >= 0.5 && b <= 0.15;
    const bool big = b >= 0.5 && a <= 0.15;
    if (little == big)
        return std::nullopt;
    QString text(pairs, Qt::Uninitialized);
    char16_t* dst = reinterpret_cast<char16_t*>(text.data());
    for (qsizetype i = 0; i < pairs; ++i) {
        const std::uint8_t first = p[2 * i];
        const std::uint8_t second = p[2 * i + 1];
        dst[i] = little ? char16_t(first | (second << 8)) : char16_t((first << 8) | second);
    }
    // Zero counts alone could come from binary data, so the decoded units must also read as mostly
    // ASCII text. Surrogate pairing is left unchecked here; Utf16Decoder enforces it in the full
    // read.
    if (!looksLikeDecodedText(text) || asciiTextRatio(text) < 0.7)
        return std::nullopt;
    return little ? CsvEncodingKind::utf16LittleEndian : CsvEncodingKind::utf16BigEndian;
}

// A zero byte rules the text out at once. Other control bytes and the five undefined codes may
// make up to 2%, with no minimum count: one in 20 bytes is 5% and is refused.
bool looksLikeWindows1252Text(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return true;
    qsizetype suspicious = 0;
    for (const char ch : bytes) {
        const auto b = std::uint8_t(ch);
        if (b == 0)
            return false;
        if ((b < 32 && b != 9 && b != 10 && b != 13) || b == 127 || b == 129 || b == 141 || b == 143 || b == 144
            || b == 157)
            ++suspicious;
    }
    return !(double(suspicious) / double(bytes.size()) > 0.02);
}

// The order matters: marks are decisive, strict UTF-8 seldom accepts other encodings by chance,
// and Windows-1252 comes last because it can decode any bytes.
Detection detectEncoding(const Probe& probe)
{
    const QByteArray& b = probe.bytes;
    if (b.size() >= 3 && b.startsWith("\xEF\xBB\xBF"))
        return {CsvEncodingKind::utf8, 3, std::nullopt};
    if (b.size() >= 2 && b.startsWith("\xFF\xFE"))
        return {CsvEncodingKind::utf16LittleEndian, 2, std::nullopt};
    if (b.size() >= 2 && b.startsWith("\xFE\xFF"))
        return {CsvEncodingKind::utf16BigEndian, 2, std::nullopt};
    // Valid UTF-8 is not enough: ASCII text stored as UTF-16 also passes the strict decoder, with
    // a NUL beside each letter. The control-character test sends it on to the UTF-16 check. An
    // empty probe passes and counts as UTF-8.
    if (const std::optional<QString> text = decodeUtf8Probe(probe); text && looksLikeDecodedText(*text))
        return {CsvEncodingKind::utf8, 0, std::nullopt};
    if (const std::optional<CsvEncodingKind> kind = detectBomlessUtf16(b))
        return {*kind, 0, kUtf16Note};
    if (looksLikeWindows1252Text(b))
        return {CsvEncodingKind::windows1252, 0, kWindows1252Note};
    fail("binary_source");
}

// ---------------------------------------------------------------------------
// The full read: bounded bytes, then the mark skip, then the decoder, then the
// guard that turns decoder format errors into "invalid_encoding".
class DecodingTextStream final : public CsvTextStream {
public:
    DecodingTextStream(std::shared_ptr<const CsvByteSource> source, CsvCancellationToken token,
                       CsvEncodingKind kind, int markLength)
        : _source(std::move(source)), _token(std::move(token)), _decoder(kind), _skipRemaining(markLength)
    {
    }

    // Any exception ends the stream for good: the reader is released and later calls return false
    // instead of resuming with half-updated decoder state.
    bool next(QString& chunk) override
    {
        if (_done)
            return false;
        try {
            return pull(chunk);
        } catch (...) {
            _done = true;
            _reader.reset();
            throw;
        }
    }

private:
    bool pull(QString& chunk)
    {
        for (;;) {
            // Checked on both sides of the read, so that a cancellation during a slow read takes
            // effect before its bytes are decoded.
            _token.throwIfCancelled();
            QByteArray bytes;
            const bool got = readChunk(bytes);
            _token.throwIfCancelled();
            QString text;
            if (!got) {
                _done = true;
                _reader.reset();
                // The probe saw the whole mark, so this happens when the second read yields fewer
                // bytes than the first did.
                if (_skipRemaining > 0)
                    fail("truncated_bom");
                guarded([&] { _decoder.finish(); });
                return false;
            }
            // Counts the bytes really read, mark included, since they may exceed the length the
            // source declared to open().
            _total += bytes.size();
            if (_total > CsvImportLimits::maxSourceBytes)
                fail("source_too_large");
            if (bytes.isEmpty())
                continue;
            qsizetype offset = 0;
            if (_skipRemaining > 0) {
                // The mark may be spread over chunks. With three bytes to skip, a one-byte chunk
                // leaves 2, and a following ten-byte chunk is decoded from offset 2.
                if (bytes.size() <= _skipRemaining) {
                    _skipRemaining -= int(bytes.size());
                    continue;
                }
                offset = _skipRemaining;
                _skipRemaining = 0;
            }
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData()) + offset;
            guarded([&] { _decoder.feed(p, bytes.size() - offset, text); });
            // A chunk may hold just part of a character, and next() promises non-empty text, so
            // reading goes on.
            if (text.isEmpty())
                continue;
            chunk = std::move(text);
            return true;
        }
    }

    bool readChunk(QByteArray& bytes)
    {
        try {
            // Opened on the first pull, so creating the stream touches no source, and an open
            // failure gets the same error code as a read failure.
            if (!_reader)
                _reader = _source->open();
            return _reader->read(bytes);
        } catch (const CsvImportCancelled&) {
            throw;
        } catch (const CsvDecodeException&) {
            throw;
        } catch (...) {
            fail("source_unreadable");
        }
    }

    // Translates FormatError alone; other exceptions from the step pass through as they are.
    template <typename F>
    static void guarded(F&& step)
    {
        try {
            step();
        } catch (const FormatError&) {
            fail("invalid_encoding");
        }
    }

    std::shared_ptr<const CsvByteSource> _source;
    CsvCancellationToken _token;
    std::unique_ptr<CsvByteReader> _reader;
    ChunkDecoder _decoder;
    int _skipRemaining;
    std::int64_t _total = 0;
    bool _done = false;
};

}  // namespace

// The source must not be null. Its declared length is checked first, so an oversized source is
// refused before it is opened.
CsvDecodedStream CsvTextDecoder::open(std::shared_ptr<const CsvByteSource> source,
                                      const CsvCancellationToken& token) const
{
    token.throwIfCancelled();
    const std::int64_t length = source->length();
    if (length < 0)
        fail("invalid_source_length");
    if (length > CsvImportLimits::maxSourceBytes)
        fail("source_too_large");
    // The probe has to finish before source is moved into the stream below.
    const Probe probe = readProbe(*source, token);
    token.throwIfCancelled();
    const Detection detection = detectEncoding(probe);
    CsvDecodedStream result;
    result.encoding = detection.kind;
    result.note = detection.note;
    result.text = std::make_unique<DecodingTextStream>(std::move(source), token, detection.kind,
                                                       detection.markLength);
    return result;
}
