/*
 * Turns DER public keys and raw 64-byte signatures into typed P-256 and RSA values, refusing each
 * input that isn't in its single accepted encoding. A key is first read into a tree of elements by
 * a strict recursive reader, then the tree is matched against the one shape expected: an algorithm
 * sequence followed by a bit string. For RSA the bit string holds a second DER document, which
 * goes through the same reader. Signatures skip DER and are checked by comparing big-endian
 * numbers. Parsers report refusal as FormatError, while the signature predicate returns false.
 */
#include "services/security/protocol_v2_spki.h"

#include "runtime/format_error.h"
#include "services/security/protocol_v2_key_functions.h"

#include <vector>

namespace {
// One DER element. Constructed elements (SEQUENCE, SET and context-specific ones)
// hold their children; primitive ones their content.
struct DerElement {
    unsigned char tag = 0;
    // A view into the caller's input, not a copy: an element is usable only while those bytes
    // live. It is filled for constructed elements too, where it spans the encoded children.
    QByteArrayView content;
    std::vector<DerElement> children;
};

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kSequence = 0x30;

// A strict DER reader: it admits exactly the encodings that a DER writer produces
// for the values it reads (low tag numbers, minimal definite lengths, minimal
// INTEGERs, minimal OID arcs, empty NULLs, canonical BOOLEANs and BIT STRINGs with
// zero padding bits, no constructed strings), so "parse, then re-encode and compare"
// reduces to "parse strictly and consume everything". Nesting is bounded by the
// 4,096-byte input (every level costs two bytes).
class DerReader {
public:
    // The position must end exactly at the input's end, so bytes trailing the outer element are
    // refused.
    static bool readOne(QByteArrayView input, DerElement& out)
    {
        qsizetype pos = 0;
        return readElement(input, pos, out, 0) && pos == input.size();
    }

private:
    // Reads the element at pos and moves pos past it, recursing into constructed content. After a
    // false return, pos and out may be partly updated and must not be used.
    static bool readElement(QByteArrayView in, qsizetype& pos, DerElement& out, int depth)
    {
        // An element needs at least a tag and a length byte, so both reads below stay in bounds.
        // The depth limit caps the recursion.
        if (depth > 64 || pos + 2 > in.size())
            return false;
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const unsigned char tag = p[pos++];
        if ((tag & 0x1F) == 0x1F)
            return false;  // high tag numbers never occur in these structures
        qsizetype length = p[pos++];
        if (length & 0x80) {
            const int count = int(length & 0x7F);
            // The bounds test has to come before p[pos] is read. Two length bytes are enough for
            // 65,535, more than the size limit on the whole input.
            if (count == 0 || count > 2 || pos + count > in.size() || p[pos] == 0)
                return false;  // indefinite, oversized or padded length
            length = 0;
            for (int i = 0; i < count; ++i)
                length = (length << 8) | p[pos++];
            // For example, 82 01 22 gives 1 * 256 + 34 = 290 and passes, while 81 7F gives 127,
            // which fits in one byte, and is refused.
            if (length < 0x80)
                return false;  // the short form was required
        }
        // Compared by subtraction against what is left, so the slice below cannot run past the
        // input.
        if (length > in.size() - pos)
            return false;
        out.tag = tag;
        out.content = in.sliced(pos, length);
        pos += length;
        if (tag & 0x20) {
            const bool universal = (tag & 0xC0) == 0;
            if (universal && tag != kSequence && tag != 0x31)
                return false;  // constructed strings are BER, not DER
            // Children are read from the parent's content alone, so none can reach beyond its
            // parent, and the last must end exactly where the content does. Empty content gives no
            // children and is accepted.
            qsizetype inner = 0;
            while (inner < out.content.size()) {
                DerElement child;
                if (!readElement(out.content, inner, child, depth + 1))
                    return false;
                out.children.push_back(std::move(child));
            }
            return true;
        }
        return primitiveIsCanonical(tag, out.content);
    }

    static bool primitiveIsCanonical(unsigned char tag, QByteArrayView c)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(c.data());
        switch (tag) {
        case 0x01:  // BOOLEAN
            return c.size() == 1 && (p[0] == 0x00 || p[0] == 0xFF);
        case kInteger:
            if (c.isEmpty())
                return false;
            // The first byte may be 00 or FF only when the sign bit of the next one requires it:
            // 00 80 (128) passes, 00 7F is refused because 7F says the same, and FF 80 is refused
            // because 80 is already -128.
            return c.size() == 1 || !((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)));
        case kBitString: {
            if (c.isEmpty() || p[0] > 7)
                return false;
            if (c.size() == 1)
                return p[0] == 0;
            // The first content byte counts the unused low bits of the last one: a count of 3
            // gives the mask 07, and those three bits must be zero.
            const unsigned char padding = (1u << p[0]) - 1;
            return (p[c.size() - 1] & padding) == 0;
        }
        case kNull:
            return c.isEmpty();
        case kOid: {
            // A set top bit means the arc continues, so a last byte with it set would leave the
            // arc unfinished.
            if (c.isEmpty() || (p[c.size() - 1] & 0x80))
                return false;
            bool atArcStart = true;
            for (qsizetype i = 0; i < c.size(); ++i) {
                if (atArcStart && p[i] == 0x80)
                    return false;  // a leading zero group in an arc
                atArcStart = !(p[i] & 0x80);
            }
            return true;
        }
        default:
            return true;
        }
    }
};

// Limits the size before any parsing. The returned tree still points into der, which must outlive
// it.
const DerElement readCanonicalSequence(QByteArrayView der)
{
    if (der.isEmpty() || der.size() > ProtocolV2Spki::kMaximumDerBytes)
        throw FormatError(QStringLiteral("Invalid bounded DER."));
    DerElement top;
    if (!DerReader::readOne(der, top) || top.tag != kSequence)
        throw FormatError(QStringLiteral("Invalid canonical DER."));
    return top;
}

bool isOid(const DerElement& e, const char* bytes, qsizetype n)
{
    return e.tag == kOid && e.content == QByteArrayView(bytes, n);
}

// 1.2.840.10045.2.1, 1.2.840.10045.3.1.7, 1.2.840.113549.1.1.1
constexpr char kEcPublicKey[] = "\x2A\x86\x48\xCE\x3D\x02\x01";
// Arcs are written in base 128 after a first byte of 40 * 1 + 2 = 2A: 86 48 is 6 * 128 + 72 = 840,
// and CE 3D is 78 * 128 + 61 = 10045.
constexpr char kPrime256v1[] = "\x2A\x86\x48\xCE\x3D\x03\x01\x07";
constexpr char kRsaEncryption[] = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";

// N of P-256 and floor(N / 2), big-endian.
constexpr unsigned char kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                      0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr unsigned char kHalfOrder[32] = {0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B,
                                          0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// -1, 0 or 1 comparing two 32-byte big-endian integers (public values only).
int compare32(const unsigned char* a, const unsigned char* b)
{
    for (int i = 0; i < 32; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

bool isZero32(const unsigned char* a)
{
    for (int i = 0; i < 32; ++i) {
        if (a[i])
            return false;
    }
    return true;
}
}  // namespace

P256PublicKey ProtocolV2Spki::parseP256(QByteArrayView spki)
{
    const DerElement top = readCanonicalSequence(spki);
    if (top.children.size() != 2 || top.children[0].tag != kSequence || top.children[1].tag != kBitString)
        throw FormatError(QStringLiteral("Invalid P-256 SPKI."));
    const DerElement& algorithm = top.children[0];
    if (algorithm.children.size() != 2 || !isOid(algorithm.children[0], kEcPublicKey, 7)
        || !isOid(algorithm.children[1], kPrime256v1, 8))
        throw FormatError(QStringLiteral("Invalid P-256 SPKI algorithm."));
    const QByteArrayView bits = top.children[1].content;
    // 66 bytes are the unused-bit count (zero), the 04 mark of an uncompressed point, then X and Y
    // of 32 bytes each. Compressed points are refused here.
    if (bits.size() != 66 || bits[0] != 0 || bits[1] != 0x04)
        throw FormatError(QStringLiteral("Invalid P-256 public point."));
    std::optional<P256PublicKey> key = P256PublicKey::fromCoordinates(bits.sliced(2, 32), bits.sliced(34, 32));
    if (!key)
        throw FormatError(QStringLiteral("Invalid P-256 public point."));
    return *key;
}

RsaPublicKey ProtocolV2Spki::parseRsa2048(QByteArrayView spki)
{
    const DerElement top = readCanonicalSequence(spki);
    if (top.children.size() != 2 || top.children[0].tag != kSequence || top.children[1].tag != kBitString)
        throw FormatError(QStringLiteral("Invalid RSA SPKI."));
    const DerElement& algorithm = top.children[0];
    if (algorithm.children.size() != 2 || !isOid(algorithm.children[0], kRsaEncryption, 9)
        || algorithm.children[1].tag != kNull)
        throw FormatError(QStringLiteral("Invalid RSA SPKI algorithm."));
    const QByteArrayView bits = top.children[1].content;
    if (bits.size() < 2 || bits[0] != 0)
        throw FormatError(QStringLiteral("Invalid RSA SPKI bit string."));
    // The count byte is dropped and the rest must be one complete sequence, so nothing can follow
    // the key inside the bit string.
    const DerElement inner = readCanonicalSequence(bits.sliced(1));
    if (inner.children.size() != 2 || inner.children[0].tag != kInteger || inner.children[1].tag != kInteger)
        throw FormatError(QStringLiteral("Invalid RSA public key."));
    const QByteArrayView n = inner.children[0].content;
    const QByteArrayView e = inner.children[1].content;
    // A positive 2048-bit INTEGER is 257 content bytes: a 00 sign byte, then a byte with its top bit set.
    const bool modulusOk = n.size() == 257 && n[0] == 0 && (static_cast<unsigned char>(n[1]) & 0x80);
    const bool exponentOk = e == QByteArrayView("\x01\x00\x01", 3);
    if (!modulusOk || !exponentOk)
        throw FormatError(QStringLiteral("RSA key must be 2048-bit with e=65537."));
    // The sign byte is removed, leaving the 256 modulus bytes, copied so that the key doesn't
    // depend on the caller's buffer.
    return RsaPublicKey(n.sliced(1).toByteArray(), 65537);
}

bool ProtocolV2Spki::isCanonicalRawP256Signature(QByteArrayView signature) noexcept
{
    if (signature.size() != 64)
        return false;
    const auto* r = reinterpret_cast<const unsigned char*>(signature.data());
    const auto* s = r + 32;
    // r must lie in 1..N-1 and s in 1..floor(N/2). If (r, s) verifies, so does (r, N - s); N is
    // odd, so exactly one of the two s values is in the lower half, and only that form is
    // accepted.
    return !isZero32(r) && compare32(r, kOrder) < 0 && !isZero32(s) && compare32(s, kHalfOrder) <= 0;
}

P256Signature ProtocolV2Spki::parseRawLowSP256Signature(QByteArrayView signature)
{
    // The check also establishes the 64-byte size that both slices below rely on.
    if (!isCanonicalRawP256Signature(signature))
        throw FormatError(QStringLiteral("Expected a raw low-S P-256 signature."));
    return P256Signature(signature.first(32).toByteArray(), signature.sliced(32).toByteArray());
}
