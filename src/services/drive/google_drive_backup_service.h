#pragma once

#include "runtime/instant.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/google_drive_app_data_file.h"
#include "services/drive/google_drive_changes_result.h"
#include "services/drive/google_drive_delete_outcome.h"
#include "services/drive/google_drive_media_locator_list_result.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class Clock;
class ClinicalTransportAuthorization;
class DriveBackoffWaiter;
class GoogleDriveAccessProvider;
class RegistryHttpClient;
struct RegistryHttpResponse;

// The one client of the Drive v3 REST API, limited to the app-data folder. Every request runs
// under the transport authorization's generation taken at the start of the operation, with
// one HTTP client per generation; it carries the cached bearer token, read anew at each send.
// Rate limits (429, 403 with a rate-limit reason) are retried after 1-2, 2-3, 4-5, 8-9 and
// 16-17 s, server errors (5xx, and a send that fails or receives nothing for 60 s) after 1, 2,
// 4, 8 and 16 s: at most six sends. A 401 sends again at once when another request has
// installed a new token meanwhile, else refreshes the token once per try. Failures are short
// texts in `lastError` (at most 220 characters of a server's own text); log lines carry
// statuses, counts and exception types only. Synchronous and thread-safe: one request at a time
// fetches or refreshes the token; the others needing one wait for it and use what it installed
// (or fail as it did), so requests meeting an expired token refresh it once.
class GoogleDriveBackupService {
public:
    using Properties = DriveObjectNames::Properties;
    static constexpr std::int64_t MaxDownloadBound = 67'108'864;

    struct Options {
        QString apiOrigin = QStringLiteral("https://www.googleapis.com");
        QList<QSslCertificate> caCertificates;       // non-empty: the only ones trusted
        QList<QSslCertificate> extraCaCertificates;  // besides the system's
        std::chrono::milliseconds idleTimeout{60'000};
        // The jitter of a rate-limit wait, 0-999 ms (nullptr: a fresh random draw).
        std::function<int()> jitter;
    };

    GoogleDriveBackupService(ClinicalTransportAuthorization& lease, GoogleDriveAccessProvider& access, const Clock& clock,
                             DriveBackoffWaiter& waiter, Options options);
    ~GoogleDriveBackupService();
    GoogleDriveBackupService(const GoogleDriveBackupService&) = delete;
    GoogleDriveBackupService& operator=(const GoogleDriveBackupService&) = delete;

    bool uploadFile(const QString& logicalName, const QByteArray& bytes, const Properties& appProperties = {});
    std::optional<QByteArray> downloadFile(const QString& logicalName, std::optional<std::int64_t> maximumBytes = std::nullopt,
                                           bool throwOnFailure = false);
    std::optional<QByteArray> downloadFileById(const QString& id, std::optional<std::int64_t> maximumBytes = std::nullopt);
    // Trashed files excluded; failures pass on (and set lastError).
    QList<GoogleDriveAppDataFile> listAppDataFiles(const Properties& filter, int pageSize = 100);
    // Every page (trashed files included), each visited before the next is asked for.
    void visitAppDataFiles(const Properties& filter, const std::function<void(const QList<GoogleDriveAppDataFile>&)>& visitor);
    GoogleDriveChangesResult listChanges(const Properties& filter, const QString& pageToken);
    // The logical names of every media backup object ("encrypted_media/...", trashed ones too),
    // read in pages of 1,000; any failure gives the failed result and sets lastError to "Google
    // Drive media listing failed".
    GoogleDriveMediaLocatorListResult listMediaBackupLocators();
    static QList<QPair<QString, QString>> changesQueryParameters(const QString& pageToken);
    std::optional<QString> getStartPageToken();
    GoogleDriveDeleteOutcome deleteFile(const QString& logicalName);
    // Erasure's delete of one media path's backup copies, every exact copy (trashed ones too),
    // only under the given Drive binding: the locator's objects and, for the current locator of a
    // managed media path, the older locator's as well. rejected (no request) for an unsafe path or
    // a locator that is not the path's; accountMismatch whenever the lease carries no binding or
    // another one, checked before every request. moreNames: the path's other Drive names the
    // caller made with the clinic code (its sealed name, the names under its earlier storage
    // keys); each must be a sealed name or name a managed media path, or nothing is deleted.
    GoogleDriveDeleteOutcome deleteMediaForEntry(const QString& mediaPath, const QString& locator,
                                                 const ClinicalDriveBindingIdentity& binding,
                                                 const QStringList& moreNames = {});
    static std::optional<QString> logicalNameFromDriveName(const QString& driveName)
    {
        return DriveObjectNames::logicalNameFromDriveName(driveName);
    }

    void cancelAuthorizedRequests();
    void clearCachedToken();
    void clearLastError();

    bool isBackingOff() const { return _backingOff.load(); }
    std::optional<QString> lastBackoffReason() const;
    std::optional<Instant> lastBackoffAt() const;
    std::optional<QString> lastError() const;

    // The reasons of a Google error body ("errors"[].reason, else "status"), and its text.
    static QStringList googleErrorReasons(const QByteArray& body);
    static QString googleErrorText(const QByteArray& body);
    static QString deleteOutcomeText(GoogleDriveDeleteOutcome outcome);

private:
    struct Request {
        QByteArray method = "GET";
        QString path;
        QList<QPair<QString, QString>> query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        std::int64_t maxBytes = 16 * 1024 * 1024;
    };
    struct DeleteFailure {
        GoogleDriveDeleteOutcome outcome;
    };

    // Which way a request that needs a token goes after any refresh in flight has ended.
    enum class RefreshTurn { refresh, refreshNested, tokenInstalled, refreshFailed };
    class RefreshRole;

    void authenticate(std::uint64_t lease);
    void fetchCredential(std::uint64_t lease);
    RefreshTurn awaitRefreshTurn(std::uint64_t requestGeneration, const std::optional<QString>& used,
                                 std::uint64_t refreshesBeforeSend);
    void endRefresh(bool succeeded, std::uint64_t requestGeneration);
    bool tokenValidLocked() const;
    bool hasValidToken() const;
    std::shared_ptr<RegistryHttpClient> clientFor(std::uint64_t lease);
    void ensureRequestsCurrent(std::uint64_t requestGeneration) const;
    RegistryHttpResponse sendOnce(std::uint64_t lease, const Request& request, const std::optional<QString>& token);
    RegistryHttpResponse withBackoff(std::uint64_t lease, const Request& request);
    static bool isRetryableRateLimit(const RegistryHttpResponse& response);
    std::optional<QString> findFileId(std::uint64_t lease, const QString& driveName);
    QStringList findAllExactFileIds(std::uint64_t lease, const QString& driveName);
    std::optional<QByteArray> downloadById(std::uint64_t lease, const QString& id, std::optional<std::int64_t> maximumBytes,
                                           bool throwOnFailure);
    QList<GoogleDriveAppDataFile> listFiles(const Properties& filter, int pageSize, bool includeTrashed,
                                            const std::function<void(const QList<GoogleDriveAppDataFile>&)>* visitor);
    static GoogleDriveDeleteOutcome deleteOutcomeFor(const RegistryHttpResponse& response);
    GoogleDriveDeleteOutcome recordDeleteFailure(GoogleDriveDeleteOutcome outcome);
    void setLastError(std::optional<QString> text);
    static QString httpErrorText(const RegistryHttpResponse& response);
    static QString escapeQuery(const QString& text);

    ClinicalTransportAuthorization& _lease;
    GoogleDriveAccessProvider& _access;
    const Clock& _clock;
    DriveBackoffWaiter& _waiter;
    Options _options;
    QString _origin;

    mutable std::mutex _mutex;
    std::optional<QString> _token;
    std::optional<Instant> _tokenExpiry;
    // One token fetch or refresh at a time; `_refreshesEnded` counts them, the last one's outcome
    // beside it.
    bool _refreshing = false;
    std::thread::id _refresher;
    std::uint64_t _refreshesEnded = 0;
    bool _lastRefreshFailed = false;
    std::condition_variable _refreshEnded;
    std::shared_ptr<RegistryHttpClient> _client;
    std::optional<std::uint64_t> _clientLease;
    std::optional<QString> _lastBackoffReason;
    std::optional<Instant> _lastBackoffAt;
    std::optional<QString> _lastError;
    std::atomic<std::uint64_t> _requestGeneration{0};
    std::atomic<bool> _backingOff{false};
};
