#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <cstdint>

// One HTTP exchange for RegistryHttpClient: the method ("GET" or "POST"), the
// https URL, the headers, the body, and the bound on the reply body together with
// the code its breach raises.
struct RegistryHttpRequest {
    QByteArray method = "POST";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::int64_t maxResponseBytes = 16'384;
    QByteArray limitCode = "registry_response_too_large";
};

// The reply: its status (never 3xx: redirects are refused), its headers as sent
// (names in lower case) and its body, within the request's bound.
struct RegistryHttpResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(QByteArrayView lowerName) const
    {
        for (const auto& [name, value] : headers)
            if (name == lowerName)
                return value;
        return {};
    }
};
