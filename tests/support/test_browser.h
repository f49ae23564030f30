#pragma once

#include "services/registry/external_url_launcher.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <mutex>
#include <thread>
#include <vector>

// The system browser as a sign-in test plays it: each address the code under test
// opens is fetched with curl on a thread of its own, following redirects (plain
// loopback HTTP and the local HTTPS servers, trusting the test authority only).
// Before the address itself, the visits queued with `visitFirst` are made (a
// wrong state, a page icon), each without following redirects. Every visit's
// final status and body are kept. `refuse` makes `openExternal` answer false.
class TestBrowser final : public ExternalUrlLauncher {
public:
    struct Visit {
        QString url;
        int status = 0;
        QByteArray body;
    };

    TestBrowser();
    ~TestBrowser() override;  // waits for the visits in flight

    bool openExternal(const QUrl& url) override;

    // A path and query on the same loopback origin as the opened address.
    void visitFirst(const QString& pathAndQuery);
    void refuse(bool refuses);
    // Waits for the visits in flight, then answers every visit made so far.
    QList<Visit> visits();

    static Visit fetch(const QString& url, bool followRedirects);

private:
    std::mutex _mutex;
    QStringList _first;
    bool _refuses = false;
    QList<Visit> _visits;
    std::vector<std::thread> _threads;
};
