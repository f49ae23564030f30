// The Drive client against Drive's stand-in, beside curl making the same requests in the same
// run: N uploads and N downloads of 256 KiB objects (each upload is the name lookup and the
// multipart PATCH, each download the lookup and the media GET, as the client sends them), over
// 10 names so that the stand-in's memory stays small. curl runs as one process for all of its
// requests (a raw HTTP reference with no process start per request). The stand-in keeps its
// connections as Drive does, so both sides reuse theirs (the client its pool, curl its one
// connection across the config's URLs); the connections each side opened are printed with the
// seconds and the ratio.
//
//   drive_client_bench [N]   (default 1000)
#include "runtime/clock.h"
#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/drive_object_names.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/fake_drive_server.h"
#include "support/test_certificate_authority.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <cstdio>

namespace {
const QString Token = QStringLiteral("bench-token");
const QString Account = QStringLiteral("bench-account");
constexpr int Names = 10;

class BenchAccess final : public GoogleDriveAccessProvider {
public:
    std::optional<Credential> currentAccessCredential() override { return Credential{Token, Instant::fromUtc(2100, 1, 1)}; }
    void clearInvalidAccessToken(const QString&) override {}
    bool ensureAccessToken(bool, bool) override { return true; }
    std::optional<QString> lastError() const override { return std::nullopt; }
};

QString lookupUrl(const QString& origin, const QString& driveName)
{
    QUrlQuery query;
    const QList<QPair<QString, QString>> items = {
        {QStringLiteral("spaces"), QStringLiteral("appDataFolder")},
        {QStringLiteral("fields"), QStringLiteral("nextPageToken,incompleteSearch,files(id,name)")},
        {QStringLiteral("pageSize"), QStringLiteral("1")},
        {QStringLiteral("q"), QStringLiteral("name = '") + driveName + QStringLiteral("' and trashed = false")}};
    for (const auto& [k, v] : items)
        query.addQueryItem(k, QString::fromLatin1(QUrl::toPercentEncoding(v)));
    return origin + QStringLiteral("/drive/v3/files?") + query.query(QUrl::FullyEncoded);
}
}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    const TestCertificateAuthority& authority = TestCertificateAuthority::shared();
    FakeDriveServer::Options options;
    options.tokenCheck = [](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
        if (token != Token)
            return std::nullopt;
        return FakeDriveServer::Bearer{Account, true};
    };
    FakeDriveServer drive(authority, options);
    ClinicalTransportAuthorization lease(Clock::system());
    lease.activateStrict(std::chrono::seconds(300), 1, {});
    BenchAccess access;
    GoogleDriveBackupService::Options clientOptions;
    clientOptions.apiOrigin = drive.origin();
    clientOptions.caCertificates = authority.caCertificates();
    GoogleDriveBackupService client(lease, access, Clock::system(), DriveBackoffWaiter::system(), clientOptions);
    QByteArray payload(256 * 1024, '\0');
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 131) & 0xff);

    // The names exist first, so that both sides PATCH.
    for (int i = 0; i < Names; ++i)
        if (!client.uploadFile(QStringLiteral("bench/%1").arg(i), payload))
            return 1;

    // Renew the lease as the gate would: the client's 2n requests outlast no 300 s window here,
    // but a slow machine may, so each side starts on a fresh one.
    lease.activateStrict(std::chrono::seconds(300), 2, {});
    QElapsedTimer timer;
    timer.start();
    std::int64_t uploadNanos = 0;
    for (int i = 0; i < n; ++i) {
        const QString name = QStringLiteral("bench/%1").arg(i % Names);
        const std::int64_t before = timer.nsecsElapsed();
        if (!client.uploadFile(name, payload)) {
            std::fprintf(stderr, "upload failed: %s\n", qPrintable(client.lastError().value_or(QString())));
            return 1;
        }
        uploadNanos += timer.nsecsElapsed() - before;
        const std::optional<QByteArray> back = client.downloadFile(name, std::int64_t(payload.size()));
        if (!back || back->size() != payload.size()) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
    }
    const double clientSeconds = timer.nsecsElapsed() / 1e9;
    const int clientConnections = drive.connectionCount();

    // curl: the same four requests per round, all from one process.
    QTemporaryDir dir;
    const QString caPath = dir.path() + QStringLiteral("/ca.pem");
    QFile ca(caPath);
    ca.open(QIODevice::WriteOnly);
    ca.write(authority.caCertificatePem());
    ca.close();
    QList<QString> ids;
    for (const FakeDriveServer::File& file : drive.files(Account))
        ids.append(file.id);
    const QByteArray boundary = "tovel_1_262144";
    QStringList bodies;
    for (int i = 0; i < Names; ++i) {
        const QString driveName = DriveObjectNames::driveNameForLogical(QStringLiteral("bench/%1").arg(i));
        QByteArray body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
        body += R"({"name":")" + driveName.toUtf8() + R"(","appProperties":{"relativePath":"bench/)" + QByteArray::number(i) + R"("}})";
        body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n" + payload + "\r\n--" + boundary + "--";
        const QString path = dir.path() + QStringLiteral("/body%1").arg(i);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(body);
        bodies.append(path);
    }
    QByteArray config;
    auto request = [&](const QString& url, const QByteArray& extra) {
        if (!config.isEmpty())
            config += "next\n";
        config += "url = \"" + url.toUtf8() + "\"\n";
        config += "cacert = \"" + caPath.toUtf8() + "\"\n";
        config += "header = \"Authorization: Bearer " + Token.toUtf8() + "\"\n";
        config += "silent\nfail\noutput = /dev/null\n" + extra;
    };
    for (int i = 0; i < n; ++i) {
        const int k = i % Names;
        const QString driveName = DriveObjectNames::driveNameForLogical(QStringLiteral("bench/%1").arg(k));
        request(lookupUrl(drive.origin(), driveName), {});
        request(drive.origin() + QStringLiteral("/upload/drive/v3/files/") + ids[k] + QStringLiteral("?uploadType=multipart&fields=id%2Cname"),
                "request = \"PATCH\"\nheader = \"Content-Type: multipart/related; boundary=" + boundary + "\"\ndata-binary = \"@"
                    + bodies[k].toUtf8() + "\"\n");
        request(lookupUrl(drive.origin(), driveName), {});
        request(drive.origin() + QStringLiteral("/drive/v3/files/") + ids[k] + QStringLiteral("?alt=media"), {});
    }
    const QString configPath = dir.path() + QStringLiteral("/curl.conf");
    QFile conf(configPath);
    conf.open(QIODevice::WriteOnly);
    conf.write(config);
    conf.close();
    const int before = drive.requestCount();
    const int connectionsBefore = drive.connectionCount();
    timer.restart();
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-K"), configPath});
    curl.waitForFinished(-1);
    const double curlSeconds = timer.nsecsElapsed() / 1e9;
    if (curl.exitCode() != 0 || drive.requestCount() - before != 4 * n) {
        std::fprintf(stderr, "curl failed (%d, %d requests)\n", curl.exitCode(), drive.requestCount() - before);
        return 1;
    }
    std::printf("drive client: %d uploads and %d downloads of 256 KiB in %.2f s (uploads %.2f s)\n", n, n, clientSeconds,
                uploadNanos / 1e9);
    std::printf("curl:         the same %d requests in %.2f s\n", 4 * n, curlSeconds);
    std::printf("connections opened: client %d (with the %d first uploads), curl %d\n", clientConnections, Names,
                drive.connectionCount() - connectionsBefore);
    std::printf("ratio client/curl: %.2f (target <= 1.5)\n", clientSeconds / curlSeconds);
    return 0;
}
