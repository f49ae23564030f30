/*
 * Draws all its randomness through fill(), which throws when RAND_bytes fails, so bytes(),
 * secretBytes(), uuidV4() and uniform() never return partly filled output.
 */
#include "runtime/secure_random.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"

#include <openssl/rand.h>

#include <climits>

void SecureRandom::fill(void* data, std::size_t count)
{
    auto* p = static_cast<unsigned char*>(data);
    while (count > 0) {
        // RAND_bytes takes an int length, so larger requests go in pieces of at most INT_MAX
        // bytes.
        const int chunk = count > std::size_t(INT_MAX) ? INT_MAX : int(count);
        if (RAND_bytes(p, chunk) != 1)
            throw StateError(QStringLiteral("secure_random_unavailable"));
        p += chunk;
        count -= std::size_t(chunk);
    }
}

QByteArray SecureRandom::bytes(qsizetype count)
{
    // A negative count would turn into a huge unsigned one and write past the array.
    if (count < 0)
        throw ArgumentError(QStringLiteral("count"), QStringLiteral("A non-negative byte count is required."));
    QByteArray out(count, '\0');
    fill(out.data(), std::size_t(count));
    return out;
}

SecureBuffer SecureRandom::secretBytes(std::size_t count)
{
    SecureBuffer out(count);
    fill(out.data(), count);
    return out;
}

QString SecureRandom::uuidV4()
{
    unsigned char b[16];
    fill(b, sizeof b);
    // The high nibble of byte 6 becomes version 4 and the top two bits of byte 8 the variant 10:
    // 0xFF turns into 0x4F and 0xBF.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    const QString hex = ByteCodecs::hexEncode(QByteArrayView(reinterpret_cast<const char*>(b), 16));
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' + hex.mid(20);
}

bool SecureRandom::isCanonicalUuid(QStringView t) noexcept
{
    if (t.size() != 36)
        return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = t[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!ByteCodecs::isLowerHexDigit(c)) {
            return false;
        }
    }
    return true;
}

quint64 SecureRandom::uniform(quint64 bound)
{
    if (bound == 0)
        return 0;
    // limit is a multiple of bound, so accepted values give each remainder equally often; a bare v
    // % bound would favour small ones. For bound 10 the maximum 18446744073709551615 leaves 5, and
    // draws from 18446744073709551610 up are repeated.
    const quint64 limit = ~quint64(0) - (~quint64(0) % bound);
    for (;;) {
        quint64 v = 0;
        fill(&v, sizeof v);
        if (v < limit)
            return v % bound;
    }
}
