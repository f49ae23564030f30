/*
 * Passes one-line commands over a local socket, with the object as the serving side and ask() as
 * the client. The constructor builds the server on its own thread and waits until it listens or
 * has failed; the destructor takes the server down on that thread before stopping it. Each
 * connection carries one command and one reply line, after which the server hangs up.
 */
#include "registry_standin_operator.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QThread>

#include <stdexcept>

namespace {
// Answers are short; a command that has not arrived whole by then is dropped.
constexpr int kWaitMs = 10'000;

QStringList wordsOf(const QByteArray& line)
{
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}
}  // namespace

RegistryStandinOperator::RegistryStandinOperator(const QString& socketPath, Answer answer)
    : _thread(std::make_unique<QThread>())
{
    _thread->setObjectName(QStringLiteral("standin-operator"));
    _context = std::make_unique<QObject>();
    _context->moveToThread(_thread.get());
    _thread->start();
    QString failure;
    // Blocking until the lambda has run lets it capture the locals by reference and makes _server
    // readable right after.
    QMetaObject::invokeMethod(
        _context.get(),
        [&] {
            auto* server = new QLocalServer;
            server->setSocketOptions(QLocalServer::UserAccessOption);
            QLocalServer::removeServer(socketPath);
            if (!server->listen(socketPath)) {
                failure = server->errorString();
                delete server;
                return;
            }
            QObject::connect(server, &QLocalServer::newConnection, server, [server, answer] {
                while (QLocalSocket* socket = server->nextPendingConnection()) {
                    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, answer] {
                        if (!socket->canReadLine()) {
                            // No line end yet: up to 1024 bytes stay buffered for the next
                            // readyRead, while a 1025th ends the connection without a reply.
                            if (socket->bytesAvailable() > MaxCommandBytes)
                                socket->disconnectFromServer();
                            return;
                        }
                        const QByteArray line = socket->readLine(MaxCommandBytes + 1).trimmed();
                        QString reply;
                        try {
                            reply = answer(wordsOf(line));
                        } catch (const std::exception&) {
                            reply = QStringLiteral("failed: the stand-in could not carry out that command");
                        }
                        socket->write(reply.toUtf8() + '\n');
                        socket->flush();
                        socket->disconnectFromServer();
                    });
                }
            });
            _server = server;
        },
        Qt::BlockingQueuedConnection);
    // The destructor does not run when a constructor throws, and destroying a QThread that still
    // runs aborts the program, so the thread is stopped first.
    if (!_server) {
        _thread->quit();
        _thread->wait();
        throw std::runtime_error(
            QStringLiteral("registry stand-in: cannot serve the operator socket %1: %2").arg(socketPath, failure).toStdString());
    }
}

RegistryStandinOperator::~RegistryStandinOperator()
{
    // The server must be deleted on the thread it lives on. Destroying this object from inside the
    // answer function would deadlock, because the serving thread would wait for itself.
    QMetaObject::invokeMethod(
        _context.get(),
        [this] {
            _server->close();
            delete _server;  // its sockets are its children
            _server = nullptr;
        },
        Qt::BlockingQueuedConnection);
    _thread->quit();
    _thread->wait();
}

std::optional<QString> RegistryStandinOperator::ask(const QString& socketPath, const QStringList& words)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kWaitMs))
        return std::nullopt;
    socket.write(words.join(QLatin1Char(' ')).toUtf8() + '\n');
    socket.flush();
    QByteArray reply;
    while (!reply.contains('\n')) {
        // A wait also fails once the server has hung up, so bytes already received are still
        // taken. The limit applies to each wait, not to the whole reply.
        if (!socket.waitForReadyRead(kWaitMs) && socket.bytesAvailable() == 0)
            break;
        reply += socket.readAll();
    }
    if (!reply.contains('\n'))
        return std::nullopt;
    return QString::fromUtf8(reply.left(reply.indexOf('\n')));
}
