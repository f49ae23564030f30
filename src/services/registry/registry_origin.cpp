#include "services/registry/registry_origin.h"

#include "runtime/format_error.h"

namespace {
[[noreturn]] void invalidOrigin()
{
    throw FormatError(QStringLiteral("Invalid Supabase registry origin."));
}
}  // namespace

RegistryOrigin RegistryOrigin::parse(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        invalidOrigin();
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        invalidOrigin();
    // QUrl keeps an empty "?" or "#" as present; reject the bare markers as well.
    if (text.contains(QLatin1Char('?')) || text.contains(QLatin1Char('#')) || text.contains(QLatin1Char('@')))
        invalidOrigin();
    const QString path = url.path();
    if (!path.isEmpty() && path != QLatin1String("/"))
        invalidOrigin();

    RegistryOrigin origin;
    const QString host = url.host().toLower();
    const int port = url.port(-1);
    const bool explicitPort = port != -1 && port != 443;
    // QUrl gives an IPv6 host without its brackets. They are put back so that "::1" with a port
    // reads "[::1]:8443".
    origin._base = QStringLiteral("https://") + (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host);
    if (explicitPort)
        origin._base += QLatin1Char(':') + QString::number(port);
    origin._sessionKey = explicitPort ? host + QLatin1Char('_') + QString::number(port) : host;
    return origin;
}

// Nothing is put between the two parts, so the path must begin with "/"; otherwise it would run
// into the host or port.
QUrl RegistryOrigin::url(const QString& absolutePath) const
{
    return QUrl(_base + absolutePath, QUrl::StrictMode);
}
