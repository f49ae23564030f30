#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QString>

// The secure random source (OpenSSL's DRBG). Failures throw StateError
// "secure_random_unavailable"; nothing falls back to a weaker source.
class SecureRandom {
public:
    // count >= 0 (ArgumentError "count" otherwise).
    static QByteArray bytes(qsizetype count);
    static SecureBuffer secretBytes(std::size_t count);
    static void fill(void* data, std::size_t count);
    // RFC 4122 version 4, lower-case canonical text (8-4-4-4-12).
    static QString uuidV4();
    // Canonical lower-case UUID text of any version.
    static bool isCanonicalUuid(QStringView text) noexcept;
    // Uniform integer in [0, bound), bound > 0.
    static quint64 uniform(quint64 bound);
};
