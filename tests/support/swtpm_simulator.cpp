/*
 * Runs swtpm as a child process and hands it out once its two loopback ports accept connections.
 * Each attempt picks a free port pair, forks and executes swtpm on it, then polls until the ports
 * answer or the child exits; an exit leads to a new attempt with a new state folder, up to twenty.
 * The object owns the child's pid, and -1 there means that there is no child left to signal or
 * reap.
 */
#include "support/swtpm_simulator.h"

#include <QStandardPaths>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Port 0 lets the kernel pick a free port, which getsockname then reads back into `bound` (may be
// null). The caller owns the returned descriptor; on failure it gets -1 and nothing stays open.
int listenOn(quint16 port, quint16* bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound)
        *bound = ntohs(address.sin_port);
    return fd;
}

}  // namespace

namespace {

// Each probe uses a new socket and closes it at once, because a socket whose connect failed cannot
// portably be tried again.
bool canConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::unique_ptr<SwtpmSimulator> SwtpmSimulator::start(QString* whyNot)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("swtpm"));
    if (program.isEmpty()) {
        if (whyNot)
            *whyNot = QStringLiteral("swtpm is not installed (Debian package swtpm)");
        return nullptr;
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::unique_ptr<SwtpmSimulator> simulator(new SwtpmSimulator());
        if (!simulator->_state.isValid()) {
            if (whyNot)
                *whyNot = QStringLiteral("no temporary folder for the TPM state");
            return nullptr;
        }
        // Two consecutive free ports (the control port is the command port + 1). swtpm
        // binds them itself; should another process take one in between, swtpm exits
        // and the next attempt takes other ports.
        quint16 port = 0;
        const int first = listenOn(0, &port);
        // The control port is port + 1, so the highest command port accepted is 65533, with 65534
        // for control.
        if (first < 0 || port >= 65534) {
            if (first >= 0)
                ::close(first);
            continue;
        }
        // Listening here only tests that the neighbour port is free. Both listeners are closed
        // before the fork, as swtpm could not bind the ports while they were held.
        const int second = listenOn(quint16(port + 1), nullptr);
        ::close(first);
        if (second < 0)
            continue;
        ::close(second);

        const std::string exe = program.toStdString();
        const std::string state = "dir=" + simulator->_state.path().toStdString();
        const std::string server = "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1";
        const std::string control = "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1";
        std::vector<std::string> args = {exe,      "socket", "--tpm2", "--tpmstate", state,   "--server",
                                         server,   "--ctrl", control,  "--flags",    "not-need-init,startup-clear"};
        // The pointers refer to the strings in `args`, which must stay alive and unchanged until
        // execv. Everything is built before the fork because allocating memory in the child could
        // deadlock on a lock that another thread held.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on. swtpm ends with the test process.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent ended before prctl took effect, no death signal would come. The child
            // then has another parent, and leaves instead of starting an orphaned swtpm.
            if (::getppid() != parent)
                ::_exit(127);
            const int devnull = ::open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        if (pid < 0) {
            if (whyNot)
                *whyNot = QStringLiteral("swtpm could not be started");
            return nullptr;
        }
        simulator->_pid = pid;
        simulator->_port = port;
        // Until it listens on both ports or exits (ports taken meanwhile: the next attempt).
        // No deadline: how long it takes to start depends on the machine's load, and a
        // simulator that never starts is a hang for ctest's own limit to report.
        for (;;) {
            int status = 0;
            // A match means the child has exited and is now reaped, so its number may be reused;
            // resetting _pid keeps the destructor from signalling an unrelated process.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                simulator->_pid = -1;
                break;
            }
            if (canConnect(quint16(port + 1)) && canConnect(port))
                return simulator;
            ::usleep(2000);
        }
    }
    if (whyNot)
        *whyNot = QStringLiteral("swtpm did not start listening on loopback");
    return nullptr;
}

void SwtpmSimulator::stop()
{
    // The test matters because kill with -1 would signal every process the user may signal.
    // Waiting after SIGTERM reaps the child and ensures it is gone before the destructor goes on
    // to remove its state folder. A second call does nothing.
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
}

SwtpmSimulator::~SwtpmSimulator()
{
    stop();
}
