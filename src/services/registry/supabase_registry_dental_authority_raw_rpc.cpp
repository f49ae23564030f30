/*
 * Sends one liveness request to the registry and returns the reply's raw bytes, undecoded. invoke
 * checks the sign-in, has endpoint validate the configured origin, sends, then passes the body
 * through the bounded reader. One time budget spans these steps from the validation on, measured
 * as differences on a stopwatch started in the constructor. Failures inside the exchange are
 * folded into a small set of codes by the handlers at the end, whose order matters.
 */
#include "services/registry/supabase_registry_dental_authority_raw_rpc.h"

#include "runtime/secure_buffer.h"
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_dental_authority_liveness_invalid.h"
#include "services/registry/registry_dental_authority_response_reader.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/require_google_registry_session.h"

namespace {
[[noreturn]] void invalid(const char* code) { throw RegistryDentalAuthorityLivenessInvalid(QString::fromLatin1(code)); }
}  // namespace

SupabaseRegistryDentalAuthorityRawRpc::SupabaseRegistryDentalAuthorityRawRpc(std::shared_ptr<SupabaseAuthClient> auth,
                                                                             std::shared_ptr<RegistryHttpClient> http,
                                                                             QString origin, QString anonKey)
    : _auth(std::move(auth)), _http(std::move(http)), _origin(std::move(origin)), _anonKey(std::move(anonKey))
{
    // Started once and never restarted: each call notes its own starting reading, so a later call
    // does not disturb the measurement of one in progress.
    _elapsed.start();
}

QUrl SupabaseRegistryDentalAuthorityRawRpc::endpoint() const
{
    const QUrl origin(_origin, QUrl::StrictMode);
    // Anything beyond scheme, host and port is refused, apart from a lone "/". Setting the path
    // below replaces that slash, so an origin with or without it gives the same address.
    if (!origin.isValid() || origin.scheme() != QLatin1String("https") || origin.host().isEmpty()
        || !origin.userInfo().isEmpty() || origin.hasQuery() || origin.hasFragment()
        || !(origin.path().isEmpty() || origin.path() == QLatin1String("/")))
        invalid("configuration");
    QUrl url = origin;
    url.setPath(QString::fromLatin1(Path));
    return url;
}

QByteArray SupabaseRegistryDentalAuthorityRawRpc::invoke(const QByteArray& body, const QString& accessToken)
{
    if (!_auth)
        throw RegistryGoogleSessionRequired();
    (void)requireGoogleRegistrySession(*_auth);
    if (accessToken.isEmpty() || _anonKey.trimmed().isEmpty())
        throw RegistryGoogleSessionRequired();
    // Taken after the sign-in check, so time spent there is not charged to the budget. Dividing
    // nanoseconds by 1000 gives microseconds, the unit of all the arithmetic below.
    const std::int64_t start = _elapsed.nsecsElapsed() / 1000;
    const QUrl url = endpoint();
    try {
        if (!_http)
            invalid("transport");
        const std::int64_t budgetMicros = std::int64_t(Budget.count()) * 1000;
        // The budget is 20,000 ms * 1000 = 20,000,000 microseconds; less than one whole
        // microsecond left counts as expired.
        if (budgetMicros - (_elapsed.nsecsElapsed() / 1000 - start) < 1)
            invalid("timeout");
        RegistryHttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {
            {"apikey", _anonKey.toUtf8()},
            {"authorization", "Bearer " + accessToken.toUtf8()},
            {"content-type", "application/json"},
            {"accept", "application/json"},
        };
        request.body = body;
        request.maxResponseBytes = MaxReplyBytes;
        request.limitCode = RegistryDentalAuthorityResponseReader::LimitCode;
        // The client's own budget (20 s from the send) bounds head and body together; the client
        // drops the connection of a reply it gives up on.
        RegistryHttpResponse response = _http->send(request);
        SecureBuffer::wipe(request.body);
        // The reader gets only what the send left over: after a send of 19.5 s, 500,000
        // microseconds remain.
        const std::chrono::microseconds remaining(budgetMicros - (_elapsed.nsecsElapsed() / 1000 - start));
        if (remaining.count() < 1)
            invalid("timeout");
        if (response.status != 200)
            invalid("transport");
        std::optional<std::int64_t> declaredLength;
        const QByteArray declared = response.header("content-length");
        // A reply without this header leaves declaredLength empty, and the comparison of lengths
        // further down is then skipped.
        if (!declared.isEmpty()) {
            bool ok = false;
            const qint64 length = declared.trimmed().toLongLong(&ok);
            if (!ok)
                invalid("transport");
            declaredLength = length;
        }
        // The client delivers the body whole; the reader applies this call's bound to it and to
        // the declared length.
        QByteArray bytes =
            RegistryDentalAuthorityResponseReader::read({response.body}, declaredLength, remaining);
        // A declared length of 300 with 280 bytes received ends here, even though both are within
        // the size bound.
        if (declaredLength && *declaredLength != bytes.size())
            invalid("transport");  // cut short
        return bytes;
    } catch (const RegistryDentalAuthorityLivenessInvalid&) {
        // The invalid() calls inside the try block land here and keep their code. Without this
        // handler the catch-all would turn a "timeout" into "transport".
        throw;
    } catch (const RegistryCallTimeout&) {
        invalid("timeout");
    } catch (const RegistryDentalAuthorityRequestTimeout&) {
        invalid("timeout");
    } catch (const BoundedByteStreamException&) {
        invalid("response");
    } catch (...) {
        invalid("transport");
    }
}
