#pragma once

#include <QString>
#include <QUrl>

// The registry origin as every registry client uses it: "https://host[:port]" with
// an empty or "/" path and no user information, query or fragment (a plain-http
// origin is refused: tokens and device secrets travel on every call). Anything
// else is a FormatError "Invalid Supabase registry origin.".
class RegistryOrigin {
public:
    static RegistryOrigin parse(const QString& text);

    // "https://host[:port]", without a trailing slash.
    const QString& base() const noexcept { return _base; }
    // The base followed by an absolute path ("/rest/v1/rpc/...").
    QUrl url(const QString& absolutePath) const;
    // The host in lower case, plus "_" and the port when the origin names a port
    // other than 443. The session's storage key ends with it.
    const QString& sessionKey() const noexcept { return _sessionKey; }

private:
    QString _base;
    QString _sessionKey;
};
