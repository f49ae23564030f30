#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

class QTcpServer;

// The sign-in's loopback listener: plain HTTP on 127.0.0.1 only, for one sign-in.
//  - GET "/auth/start" is answered with a redirect to the authorization address
//    (the browser is opened at the start address, so that the address it shows
//    is this device's own);
//  - "/auth/callback" whose "state" equals the expected state gives the callback
//    ("code" and "error") and a short page saying whether sign-in went through;
//  - everything else (other paths, a missing or wrong state) gets 404
//    "Not part of this sign-in." and the wait goes on.
// Requests are taken one at a time, at most 32, each waited for at most the wait
// given; every answer closes its connection. Blocking: runs on the calling thread,
// which needs no event loop (never the UI thread).
class RegistryLoopbackListener {
public:
    static constexpr quint16 DefaultPort = 43117;
    static constexpr int MaxRequests = 32;
    static constexpr std::chrono::milliseconds DefaultWait{240'000};

    struct Callback {
        QString code;
        QString error;
    };

    // Binds 127.0.0.1:port (0: a port the system picks); RegistryTransportFailure
    // "loopback_port_unavailable" when the port cannot be had.
    explicit RegistryLoopbackListener(quint16 port = DefaultPort, std::chrono::milliseconds waitPerRequest = DefaultWait);
    ~RegistryLoopbackListener();
    RegistryLoopbackListener(const RegistryLoopbackListener&) = delete;
    RegistryLoopbackListener& operator=(const RegistryLoopbackListener&) = delete;

    // The callback's path and the page that tells the user the sign-in went through (the
    // registry's sign-in: "/auth/callback"; Drive's desktop consent answers on "/oauth2cb").
    void setCallback(const QString& path, const QByteArray& completedPage);

    quint16 port() const;
    QUrl startUrl() const;
    QString redirectUri() const;

    // Nothing when a wait ran out or 32 requests came without the callback.
    std::optional<Callback> awaitCallback(const QUrl& authorizationUrl, const QString& expectedState);
    void close();

private:
    std::unique_ptr<QTcpServer> _server;
    std::chrono::milliseconds _wait;
    quint16 _port = 0;
    QString _callbackPath = QStringLiteral("/auth/callback");
    QByteArray _completedPage = QByteArrayLiteral("<h3>Halvyra received your Google sign-in. You can close this tab.</h3>");
};
