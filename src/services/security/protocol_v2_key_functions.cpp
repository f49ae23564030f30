/*
 * Derives a key's identifier by hashing its bytes through the caller's crypto object, and compares
 * byte sequences without stopping at the first difference.
 */
#include "services/security/protocol_v2_key_functions.h"

#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"

QString keyIdForSpki(QByteArrayView spki, const ProtocolV2Crypto& crypto)
{
    return ProtocolV2Framing::hexLower(crypto.sha256(spki));
}

bool constantTimeBytesEqual(QByteArrayView a, QByteArrayView b) noexcept
{
    const qsizetype n = a.size() > b.size() ? a.size() : b.size();
    // Lengths enter the accumulator, so sequences of different length never compare equal.
    quint64 acc = quint64(a.size()) ^ quint64(b.size());
    const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
    // Volatile makes the compiler perform each read and write of the accumulator, so the loop
    // can't be cut short once a difference has been found.
    volatile unsigned char diff = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? pa[i] : 0;
        const unsigned char y = i < b.size() ? pb[i] : 0;
        diff = diff | (x ^ y);
    }
    acc |= diff;
    return acc == 0;
}
