#include "services/registry/desktop_external_url_launcher.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <cerrno>

#if defined(Q_OS_LINUX)
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

#if defined(Q_OS_LINUX)
// How long xdg-open may take to say whether a handler took the link. One still running then
// has started a handler that keeps it waiting (a browser's first window): the link was taken.
constexpr auto kOpenerAnswer = std::chrono::seconds(20);

// xdg-open's own answer: exit status 0 when a handler took the link, non-zero when none could
// (no handler, the handler failed). Qt's opening only says that xdg-open was started, which
// reports a link nothing opened as opened. None when xdg-open cannot be run at all.
std::optional<bool> openWithXdgOpen(const QUrl& url)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return std::nullopt;
    const QByteArray program = QFile::encodeName(opener);
    const QByteArray link = url.toEncoded();  // one argument, no shell between
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(link.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.constData(), nullptr, nullptr, argv, environ) != 0)
        return std::nullopt;
    auto status = std::make_shared<std::promise<int>>();
    std::future<int> exited = status->get_future();
    // The waiter reaps xdg-open however long it runs; only its answer is waited for here.
    std::thread([pid, status] {
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        status->set_value(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    }).detach();
    if (exited.wait_for(kOpenerAnswer) != std::future_status::ready)
        return true;
    return exited.get() == 0;
}
#endif

}  // namespace

bool DesktopExternalUrlLauncher::openExternal(const QUrl& url)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    if (QThread::currentThread() == app->thread())
        return QDesktopServices::openUrl(url);
#if defined(Q_OS_LINUX)
    if (const std::optional<bool> opened = openWithXdgOpen(url))
        return *opened;
#endif
    bool opened = false;
    QMetaObject::invokeMethod(app, [&] { opened = QDesktopServices::openUrl(url); }, Qt::BlockingQueuedConnection);
    return opened;
}
