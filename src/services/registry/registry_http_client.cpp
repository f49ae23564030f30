#include "services/registry/registry_http_client.h"

#include "runtime/state_error.h"
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/default_bounded_byte_stream.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_transport_failure.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

namespace {
// Set on the network thread, once per exchange.
struct Exchange {
    std::promise<RegistryHttpResponse> promise;
    bool done = false;
};

QString networkErrorCode(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("tls_failed");
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return QStringLiteral("connection_failed");
    default:
        return QStringLiteral("network_error");
    }
}
}  // namespace

struct RegistryHttpClient::State {
    Options options;
    QThread thread;
    QObject* context = nullptr;               // lives on the network thread
    QNetworkAccessManager* manager = nullptr;  // created and deleted there
    // Exchanges in flight, touched on the network thread only.
    std::map<QNetworkReply*, std::function<void(std::exception_ptr)>> inFlight;
    std::mutex mutex;
    bool closed = false;

    void start(QNetworkReply* reply, const std::shared_ptr<Exchange>& exchange, const RegistryHttpRequest& request);
};

RegistryHttpClient::RegistryHttpClient() : RegistryHttpClient(Options{}) {}

RegistryHttpClient::RegistryHttpClient(Options options) : _state(std::make_unique<State>())
{
    _state->options = std::move(options);
    _state->thread.setObjectName(QStringLiteral("registry-network"));
    _state->context = new QObject;
    _state->context->moveToThread(&_state->thread);
    QObject::connect(&_state->thread, &QThread::finished, _state->context, &QObject::deleteLater);
    _state->thread.start();
}

RegistryHttpClient::~RegistryHttpClient()
{
    close();
}

const RegistryHttpClient::Options& RegistryHttpClient::options() const noexcept
{
    return _state->options;
}

void RegistryHttpClient::close()
{
    {
        std::lock_guard lock(_state->mutex);
        if (_state->closed)
            return;
        _state->closed = true;
    }
    if (QThread::currentThread() == &_state->thread)
        throw StateError(QStringLiteral("registry_http_client_reentrant"));
    State* state = _state.get();
    QMetaObject::invokeMethod(
        state->context,
        [state] {
            auto pending = std::move(state->inFlight);
            state->inFlight.clear();
            for (auto& [reply, fail] : pending)
                fail(std::make_exception_ptr(RegistryTransportFailure(QStringLiteral("http_client_closed"))));
            delete state->manager;
            state->manager = nullptr;
        },
        Qt::BlockingQueuedConnection);
    _state->thread.quit();
    _state->thread.wait();
}

void RegistryHttpClient::State::start(QNetworkReply* reply, const std::shared_ptr<Exchange>& exchange,
                                      const RegistryHttpRequest& request)
{
    auto stream = std::make_shared<DefaultBoundedByteStream>(request.maxResponseBytes, QString::fromUtf8(request.limitCode));
    // Back-pressure: the reply buffers little more than the bound before we look at it.
    reply->setReadBufferSize(std::min<std::int64_t>(request.maxResponseBytes + 1, 1 << 20));
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);

    // Ends the exchange once: later signals of the reply are ignored, and an
    // unfinished transfer is cancelled.
    auto finish = [this, reply, exchange](std::exception_ptr failure, RegistryHttpResponse* response) {
        if (exchange->done)
            return;
        exchange->done = true;
        inFlight.erase(reply);
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
        if (failure)
            exchange->promise.set_exception(failure);
        else
            exchange->promise.set_value(std::move(*response));
    };
    inFlight[reply] = [finish](std::exception_ptr failure) { finish(failure, nullptr); };

    auto statusIsRedirect = [reply] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return status >= 300 && status < 400;
    };
    auto drain = [reply, stream, finish]() -> bool {
        try {
            stream->accept(reply->readAll());
            return true;
        } catch (const BoundedByteStreamException&) {
            finish(std::current_exception(), nullptr);
            return false;
        }
    };

    QObject::connect(timer, &QTimer::timeout, reply,
                     [finish] { finish(std::make_exception_ptr(RegistryCallTimeout()), nullptr); });
    QTimer* idle = nullptr;
    if (options.idleTimeout.count() > 0) {
        idle = new QTimer(reply);
        idle->setSingleShot(true);
        QObject::connect(idle, &QTimer::timeout, reply,
                         [finish] { finish(std::make_exception_ptr(RegistryCallTimeout()), nullptr); });
        auto restart = [idle, period = options.idleTimeout] { idle->start(period); };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, idle, restart);
        QObject::connect(reply, &QNetworkReply::readyRead, idle, restart);
        QObject::connect(reply, &QNetworkReply::uploadProgress, idle, restart);
    }
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, stream, finish, statusIsRedirect] {
        if (statusIsRedirect()) {
            finish(std::make_exception_ptr(RegistryTransportFailure(QStringLiteral("http_redirect_refused"))), nullptr);
            return;
        }
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid()) {
            try {
                stream->declare(declared.toLongLong());
            } catch (const BoundedByteStreamException&) {
                finish(std::current_exception(), nullptr);
            }
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [drain] { drain(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, stream, finish, statusIsRedirect, drain] {
        if (reply->error() != QNetworkReply::NoError
            && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
            finish(std::make_exception_ptr(RegistryTransportFailure(networkErrorCode(reply->error()))), nullptr);
            return;
        }
        if (statusIsRedirect()) {
            finish(std::make_exception_ptr(RegistryTransportFailure(QStringLiteral("http_redirect_refused"))), nullptr);
            return;
        }
        if (!drain())
            return;
        RegistryHttpResponse response;
        response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        for (const auto& [name, value] : reply->rawHeaderPairs())
            response.headers.append({name.toLower(), value});
        response.body = stream->take();
        finish(nullptr, &response);
    });
    timer->start(options.budget);
    if (idle)
        idle->start(options.idleTimeout);
}

RegistryHttpResponse RegistryHttpClient::send(const RegistryHttpRequest& request)
{
    if (QThread::currentThread() == &_state->thread)
        throw StateError(QStringLiteral("registry_http_client_reentrant"));
    if (request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty())
        throw RegistryTransportFailure(QStringLiteral("http_scheme_refused"));
    // A bad bound fails before anything is sent.
    DefaultBoundedByteStream(request.maxResponseBytes, QString::fromUtf8(request.limitCode));

    auto exchange = std::make_shared<Exchange>();
    std::future<RegistryHttpResponse> result = exchange->promise.get_future();
    // Queued under the lock, so that a close queues its teardown behind this exchange.
    std::unique_lock lock(_state->mutex);
    if (_state->closed)
        throw RegistryTransportFailure(QStringLiteral("http_client_closed"));
    State* state = _state.get();
    const bool queued = QMetaObject::invokeMethod(
        state->context,
        [state, exchange, request] {
            if (!state->manager) {
                state->manager = new QNetworkAccessManager;
                state->manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
                state->manager->setStrictTransportSecurityEnabled(false);
            }
            QNetworkRequest networkRequest(request.url);
            networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
            networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
            networkRequest.setTransferTimeout(0);  // the budget below is the one time limit
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
            if (!state->options.caCertificates.isEmpty())
                tls.setCaCertificates(state->options.caCertificates);
            else if (!state->options.extraCaCertificates.isEmpty())
                tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + state->options.extraCaCertificates);
            networkRequest.setSslConfiguration(tls);
            for (const auto& [name, value] : request.headers)
                networkRequest.setRawHeader(name, value);
            QNetworkReply* reply = state->manager->sendCustomRequest(networkRequest, request.method, request.body);
            state->start(reply, exchange, request);
        },
        Qt::QueuedConnection);
    if (!queued)
        throw RegistryTransportFailure(QStringLiteral("http_client_closed"));
    lock.unlock();
    return result.get();
}
