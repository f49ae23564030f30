/*
 * Plays the browser by running curl through a shell pipe. openExternal starts one thread per
 * opened address, which makes the queued visits and then the address itself, and adds the results
 * to the shared list under the mutex. visits() joins those threads before it reads the list.
 */
#include "support/test_browser.h"

#include "support/test_certificate_authority.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>

namespace {
// The test authority as a PEM file for curl, written once per process.
QString authorityFile()
{
    // Threads that fetch at the same time wait here until one has written the file. The file
    // object is static too, since QTemporaryFile deletes its file when destroyed.
    static const QString path = [] {
        static QTemporaryFile file(QDir::tempPath() + QStringLiteral("/halvyra-test-ca-XXXXXX.pem"));
        file.open();
        for (const QSslCertificate& certificate : TestCertificateAuthority::shared().caCertificates())
            file.write(certificate.toPem());
        // curl reads the file from another process, so buffered data must reach it first.
        file.flush();
        return file.fileName();
    }();
    return path;
}
}  // namespace

TestBrowser::TestBrowser() = default;

TestBrowser::~TestBrowser()
{
    // The threads use this object, and destroying a std::thread that is still joinable would
    // terminate the program.
    visits();
}

TestBrowser::Visit TestBrowser::fetch(const QString& url, bool followRedirects)
{
    // The addresses come from the code under test and the test's own servers:
    // percent-encoded, without quotes.
    const QByteArray command = "curl -sS --max-time 120 " + QByteArray(followRedirects ? "-L --max-redirs 8 " : "")
                               + "--cacert '" + authorityFile().toUtf8() + "' -w '\\n%{http_code}' '" + url.toUtf8()
                               + "' 2>&1";
    Visit visit{url, 0, {}};
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.constData(), "r"), pclose);
    if (!pipe)
        return visit;
    QByteArray output;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        output.append(buffer, qsizetype(read));
    // curl writes a newline and the status after the body, so the last newline is the border even
    // when the body has its own: "a\nb\n200" gives body "a\nb" and status 200.
    const qsizetype split = output.lastIndexOf('\n');
    visit.status = output.mid(split + 1).trimmed().toInt();
    visit.body = output.left(qMax<qsizetype>(split, 0));
    return visit;
}

bool TestBrowser::openExternal(const QUrl& url)
{
    std::lock_guard lock(_mutex);
    if (_refuses)
        return false;
    const QStringList first = _first;
    const QString origin = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
    const QString address = QString::fromLatin1(url.toEncoded());
    _threads.emplace_back([this, first, origin, address] {
        QList<Visit> made;
        for (const QString& pathAndQuery : first)
            made.append(fetch(origin + pathAndQuery, false));
        made.append(fetch(address, true));
        std::lock_guard lock(_mutex);
        _visits.append(made);
    });
    return true;
}

void TestBrowser::visitFirst(const QString& pathAndQuery)
{
    std::lock_guard lock(_mutex);
    _first.append(pathAndQuery);
}

void TestBrowser::refuse(bool refuses)
{
    std::lock_guard lock(_mutex);
    _refuses = refuses;
}

QList<TestBrowser::Visit> TestBrowser::visits()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(_mutex);
        // Joining happens outside the lock: each thread takes the same mutex to store its visits,
        // and would otherwise never finish.
        threads.swap(_threads);
    }
    for (std::thread& thread : threads)
        thread.join();
    std::lock_guard lock(_mutex);
    return _visits;
}
