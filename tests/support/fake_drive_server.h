#pragma once

#include "runtime/clock.h"
#include "support/local_https_server.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

class TestCertificateAuthority;

// The part of Google Drive v3 that the clinic's Drive client speaks, limited to the
// app-data folder, on a LocalHttpsServer:
//  - GET "/drive/v3/files" (spaces=appDataFolder, fields, pageSize 1-1000, pageToken, and q made
//    of `name = '...'` (with \'), `trashed = false|true` and
//    `appProperties has { key='...' and value='...' }` joined by " and ");
//  - POST "/upload/drive/v3/files?uploadType=multipart" and PATCH "/upload/drive/v3/files/{id}"
//    (multipart/related: JSON metadata with name, parents and appProperties, then the content);
//  - GET "/drive/v3/files/{id}?alt=media" (with Content-Length), DELETE "/drive/v3/files/{id}";
//  - GET "/drive/v3/changes" (removed and trashed files; 410 for an expired page token) and
//    GET "/drive/v3/changes/startPageToken".
// Every request needs a bearer token that the token check accepts (the Google stand-in's, with
// the drive.appdata scope); it names the Google account, and each account has its own files.
// Errors have Google's body shape ({"error":{"code","message","status","errors":[{"reason",...}]}}).
// Faults are queued (`pushFault`) and taken, in order, by the next requests they match.
// With a data folder, every account's files are kept there (0600 files written whole through
// QSaveFile: an object is listed only once its content is on disk), so a restart keeps them.
// Any thread.
class FakeDriveServer {
public:
    static constexpr const char* AppDataScope = "https://www.googleapis.com/auth/drive.appdata";

    // What a bearer token grants: the account it names, or none (401).
    struct Bearer {
        QString account;
        bool appDataScope = true;  // false: 403 "insufficientPermissions"
    };
    using TokenCheck = std::function<std::optional<Bearer>(const QString& accessToken)>;

    struct Options {
        quint16 port = 0;
        QString dataFolder;  // empty: files are kept in memory only
        TokenCheck tokenCheck;  // required
        const Clock* clock = nullptr;  // modifiedTime; nullptr: the system clock
    };

    enum class FaultKind {
        Status,             // `status` with Google's body, `reason` its first reason (may be empty)
        PlainStatus,        // `status` with a plain-text body of `text`
        TruncatedBody,      // the real answer with half its body, then the connection closes
        LyingLength,        // the real answer declaring one byte more than it sends
        IncompleteSearch,   // a listing answers "incompleteSearch": true
        RepeatedPageToken,  // a listing or changes page answers its own page token as the next one
        Hold,               // nothing is answered; the connection is held open
    };
    struct Fault {
        FaultKind kind = FaultKind::Status;
        int status = 503;
        QString reason;
        QByteArray text;
        QByteArray method;      // empty: any
        QByteArray pathPrefix;  // empty: any Drive path
    };
    // "401", "403", "403:rateLimitExceeded", "404", "429", "500", "503", "truncated",
    // "lying-length", "incomplete", "repeat-token", "hold"; std::nullopt for anything else.
    static std::optional<Fault> parseFault(const QString& text);

    struct File {
        QString id;
        QString name;
        QStringList parents;
        QList<QPair<QString, QString>> appProperties;
        QString modifiedTime;
        bool trashed = false;
        qint64 size = 0;
    };

    FakeDriveServer(const TestCertificateAuthority& authority, Options options);
    ~FakeDriveServer();

    QString origin() const { return _server->origin(); }
    quint16 port() const { return _server->port(); }

    void pushFault(Fault fault);
    void clearFaults();
    // The next request whose path starts with the prefix is left unanswered until
    // answerDeferred(), and then answered as it would be at that moment (its token checked then).
    void deferNext(QByteArray pathPrefix);
    void answerDeferred();
    // Page tokens given out so far answer 410 from now on.
    void expirePageTokens();
    // Changes pages and listings hold this many rows at most (Drive's own choice; default 100/1000).
    void setChangesPageSize(int rows);

    // Test hooks on an account's files.
    QList<File> files(const QString& account) const;
    std::optional<QByteArray> content(const QString& account, const QString& id) const;
    QString putFile(const QString& account, const QString& name, const QList<QPair<QString, QString>>& appProperties,
                    const QByteArray& content);
    void setTrashed(const QString& account, const QString& id, bool trashed);

    // Called on the server's thread with every request before it is answered.
    void setRequestObserver(std::function<void(const LocalHttpsRequest&)> observer);
    // Requests answered, as "METHOD path" (no query), in order.
    QStringList requestLog() const;
    int requestCount() const;
    // Connections the server has accepted so far (it keeps them between requests).
    int connectionCount() const { return _server->connectionCount(); }

private:
    struct Stored {
        File file;
        QByteArray content;  // empty when kept on disk
        qint64 createdOrder = 0;
    };
    struct Change {
        qint64 number = 0;
        QString fileId;
    };
    struct Account {
        QList<Stored> files;  // creation order
        QList<Change> changes;
        qint64 nextChange = 1;
        qint64 firstValidToken = 1;
        qint64 nextOrder = 0;
        bool loaded = false;
    };

    LocalHttpsResponse answer(const LocalHttpsRequest& request);
    LocalHttpsResponse route(const LocalHttpsRequest& request, const QString& account, const std::optional<Fault>& fault);
    LocalHttpsResponse list(Account& account, const QUrlQuery& query, const std::optional<Fault>& fault);
    LocalHttpsResponse upload(Account& account, const QString& accountName, const LocalHttpsRequest& request,
                              const QString& id);
    LocalHttpsResponse media(Account& account, const QString& accountName, const QString& id);
    LocalHttpsResponse remove(Account& account, const QString& accountName, const QString& id);
    LocalHttpsResponse changes(Account& account, const QUrlQuery& query, const std::optional<Fault>& fault);
    std::optional<Fault> takeFault(const LocalHttpsRequest& request);
    Account& accountFor(const QString& name);
    Stored* find(Account& account, const QString& id);
    void recordChange(Account& account, const QString& id);
    QByteArray readContent(const QString& accountName, const Stored& stored) const;
    QString accountFolder(const QString& accountName) const;
    void persist(const QString& accountName, const Account& account) const;
    void writeContent(const QString& accountName, const QString& id, const QByteArray& bytes) const;
    QString nowText() const;

    Options _options;
    mutable std::recursive_mutex _mutex;
    QHash<QString, Account> _accounts;
    std::deque<Fault> _faults;
    QList<QByteArray> _deferPrefixes;
    int _changesPageSize = 100;
    QStringList _log;
    std::function<void(const LocalHttpsRequest&)> _observer;
    std::unique_ptr<LocalHttpsServer> _server;  // last: it answers once everything above exists
};
