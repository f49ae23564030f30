#pragma once

#include "runtime/halvyra_error.h"

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// The liveness call ran out of its budget while its reply body was read.
class RegistryDentalAuthorityRequestTimeout : public HalvyraError {
public:
    RegistryDentalAuthorityRequestTimeout() : HalvyraError(QStringLiteral("Registry dental authority request timed out")) {}
    const char* typeName() const noexcept override { return "RegistryDentalAuthorityRequestTimeout"; }
};

// Reads the body of a liveness reply, chunk by chunk, through the bounded byte reader: at most
// 2,048 bytes, and a declared length over that fails before any chunk is taken
// (BoundedByteStreamException "registry_dental_authority_response_too_large"). With no time left
// of the call's budget the read fails with RegistryDentalAuthorityRequestTimeout.
class RegistryDentalAuthorityResponseReader {
public:
    RegistryDentalAuthorityResponseReader() = delete;

    static constexpr std::int64_t MaxBytes = 2'048;
    static constexpr const char* LimitCode = "registry_dental_authority_response_too_large";

    // Every body byte, in order.
    static QByteArray read(const std::vector<QByteArray>& chunks, std::optional<std::int64_t> declaredLength,
                           std::chrono::microseconds remaining);
};
