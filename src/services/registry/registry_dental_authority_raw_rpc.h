#pragma once

#include <QByteArray>
#include <QString>

// Sends one liveness request body under the access token and answers the reply body's bytes.
class RegistryDentalAuthorityRawRpc {
public:
    virtual ~RegistryDentalAuthorityRawRpc() = default;
    virtual QByteArray invoke(const QByteArray& body, const QString& accessToken) = 0;
};
