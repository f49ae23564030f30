#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>

class QLocalServer;
class QThread;

// The registry operator's line into a running stand-in: a local socket in the stand-in's data
// folder (the folder is the owner's alone, 0700, and the socket is made for the owner only).
// A command is one line of words; the answer is one line of text. The socket is served on a
// thread of its own, so a command may come from any thread of the process, the stand-in's own
// included (a test), or from another process (`halvyra-registry-standin --operator`).
class RegistryStandinOperator {
public:
    using Answer = std::function<QString(const QStringList& words)>;
    // Longest command line taken (longer ones are refused unread).
    static constexpr int MaxCommandBytes = 1024;

    // Serves `socketPath` (a socket left there by an earlier stand-in is replaced) until destroyed;
    // `answer` is called on the serving thread. Throws std::runtime_error when it cannot listen.
    RegistryStandinOperator(const QString& socketPath, Answer answer);
    ~RegistryStandinOperator();
    RegistryStandinOperator(const RegistryStandinOperator&) = delete;
    RegistryStandinOperator& operator=(const RegistryStandinOperator&) = delete;

    // Sends one command to the stand-in serving `socketPath` and returns its answer; std::nullopt
    // when nothing serves there (or it did not answer).
    static std::optional<QString> ask(const QString& socketPath, const QStringList& words);

private:
    std::unique_ptr<QThread> _thread;
    std::unique_ptr<QObject> _context;  // lives on _thread: what the socket's work runs in
    QLocalServer* _server = nullptr;    // lives on _thread
};
