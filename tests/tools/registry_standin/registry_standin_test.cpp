#include "registry_standin.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/supabase_config.h"
#include "support/settable_clock.h"
#include "support/test_jwt_signer.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
const Instant kNow = Instant::fromUtc(2026, 12, 15, 10, 0, 0);

// The registry calls a device makes, over verified TLS that trusts the stand-in's
// authority only.
struct Device {
    QString installation = SecureRandom::uuidV4();
    QString secret = ByteCodecs::base64UrlEncode(SecureRandom::bytes(32), ByteCodecs::Padding::Unpadded);
    QString deviceId;
    QString accessToken;
    QString refreshToken;
};

class Client {
public:
    explicit Client(RegistryStandin& standin)
        : _origin(standin.registryOrigin()), _anonKey(standin.clinic().anonKey()),
          _http(RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, standin.authority().caCertificates(), {}})
    {
    }

    JsonObject post(const QString& path, const JsonObject& body, const QString& bearer = QString())
    {
        RegistryHttpRequest request;
        request.url = QUrl(_origin + path);
        request.headers = {{"content-type", "application/json"}, {"apikey", _anonKey.toUtf8()}};
        if (!bearer.isEmpty())
            request.headers.append({"authorization", "Bearer " + bearer.toUtf8()});
        request.body = JsonWriter::write(body);
        return JsonReader::read(_http.send(request).body).value.toObject();
    }

    // Signs in with a Google ID token of this subject (the auth service reads its claims).
    void signIn(Device& device, const QString& subject)
    {
        const QString idToken = TestJwtSigner().sign(JsonObject{{QStringLiteral("sub"), subject},
                                                                {QStringLiteral("email"), "doctor@clinic.example.in"}});
        keep(device, post(QStringLiteral("/auth/v1/token?grant_type=id_token"),
                          JsonObject{{QStringLiteral("provider"), "google"}, {QStringLiteral("id_token"), idToken}}));
    }
    void refresh(Device& device)
    {
        keep(device, post(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                          JsonObject{{QStringLiteral("refresh_token"), device.refreshToken}}));
    }

    // The call's result, or its error code prefixed with "error:".
    JsonObject rpc(const char* name, const JsonObject& request, const Device& device)
    {
        return post(QStringLiteral("/rest/v1/rpc/") + QLatin1String(name),
                    JsonObject{{QStringLiteral("p_request"), request}}, device.accessToken);
    }
    static QString outcome(const JsonObject& envelope)
    {
        if (envelope.contains(QStringLiteral("error")))
            return QStringLiteral("error:")
                   + envelope.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
        return envelope.value(QStringLiteral("result")).toObject().value(QStringLiteral("status")).toString();
    }

    JsonObject begin(const Device& device, const QString& joinCode, const QString& name = QStringLiteral("Reception"))
    {
        return rpc("registry_v2_begin_enrollment",
                   JsonObject{{QStringLiteral("idempotency_key"), device.installation},
                              {QStringLiteral("license_code"), joinCode},
                              {QStringLiteral("device_name"), name},
                              {QStringLiteral("platform"), "windows"},
                              {QStringLiteral("device_proof"), device.secret}},
                   device);
    }
    JsonObject bootstrap(const Device& device, const QString& code)
    {
        return rpc("registry_v2_bootstrap_first_administrator",
                   JsonObject{{QStringLiteral("device_id"), device.deviceId},
                              {QStringLiteral("device_secret"), device.secret},
                              {QStringLiteral("bootstrap_code"), code}},
                   device);
    }
    JsonObject session(const Device& device, const QString& secret = QString())
    {
        return rpc("registry_v2_get_session",
                   JsonObject{{QStringLiteral("device_id"), device.deviceId},
                              {QStringLiteral("device_secret"), secret.isEmpty() ? device.secret : secret}},
                   device);
    }

private:
    static void keep(Device& device, const JsonObject& session)
    {
        device.accessToken = session.value(QStringLiteral("access_token")).toString();
        device.refreshToken = session.value(QStringLiteral("refresh_token")).toString();
    }

    QString _origin;
    QString _anonKey;
    RegistryHttpClient _http;
};

struct Folder {
    QTemporaryDir dir;
    SettableClock clock{kNow};
    RegistryStandin::Options options() { return RegistryStandin::Options{dir.path() + QStringLiteral("/standin"), 0, &clock}; }
};

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
}  // namespace

// The first device enrols with the join code, becomes the first administrator with
// the bootstrap code, and after a restart of the stand-in its session is still
// authorized: with the access token it holds and with a refreshed one.
TEST(RegistryStandin, AnEnrolledDeviceStaysAuthorizedAcrossARestart)
{
    Folder folder;
    Device device;
    QString joinCode;
    QString clinicId;
    QByteArray caPem;
    {
        RegistryStandin standin(folder.options());
        standin.start();
        joinCode = standin.clinic().joinCode();
        EXPECT_EQ(standin.clinic().anonKey().size(), SupabaseConfig::AnonKeyLength);
        EXPECT_EQ(standin.clinic().bootstrapCode().size(), 43);
        clinicId = standin.clinic().clinicId();
        caPem = fileBytes(standin.caCertificatePath());
        Client client(standin);
        client.signIn(device, QStringLiteral("104000000000000000001"));
        const JsonObject begun = client.begin(device, joinCode);
        ASSERT_EQ(Client::outcome(begun), QStringLiteral("pending"));
        device.deviceId = begun.value(QStringLiteral("result")).toObject().value(QStringLiteral("device_id")).toString();
        EXPECT_EQ(Client::outcome(client.session(device)), QStringLiteral("pending"));
        ASSERT_EQ(Client::outcome(client.bootstrap(device, standin.clinic().bootstrapCode())), QStringLiteral("authorized"));
        EXPECT_TRUE(standin.clinic().bootstrapCode().isEmpty());
    }

    folder.clock.set(kNow.plusSeconds(60));
    RegistryStandin again(folder.options());
    again.start();
    EXPECT_EQ(again.clinic().joinCode(), joinCode);
    EXPECT_EQ(again.clinic().clinicId(), clinicId);
    EXPECT_TRUE(again.clinic().bootstrapCode().isEmpty());
    EXPECT_EQ(fileBytes(again.caCertificatePath()), caPem);
    Client client(again);
    const JsonObject session = client.session(device);
    ASSERT_EQ(Client::outcome(session), QStringLiteral("authorized")) << JsonWriter::write(session).constData();
    const JsonObject result = session.value(QStringLiteral("result")).toObject();
    EXPECT_EQ(result.value(QStringLiteral("clinic_id")).toString(), clinicId);
    EXPECT_EQ(result.value(QStringLiteral("device_id")).toString(), device.deviceId);
    EXPECT_TRUE(result.value(QStringLiteral("is_admin")).toBool());
    EXPECT_EQ(result.value(QStringLiteral("google_subject")).toString(), QStringLiteral("104000000000000000001"));

    // The refresh token issued before the restart still renews the sign-in once.
    folder.clock.set(kNow.plusSeconds(600));  // the old access token has expired
    EXPECT_EQ(Client::outcome(client.session(device)), QStringLiteral("error:registry_google_identity_required"));
    const QString usedRefresh = device.refreshToken;
    client.refresh(device);
    ASSERT_FALSE(device.accessToken.isEmpty());
    EXPECT_EQ(Client::outcome(client.session(device)), QStringLiteral("authorized"));
    Device replay = device;
    replay.refreshToken = usedRefresh;
    client.refresh(replay);
    EXPECT_TRUE(replay.accessToken.isEmpty());
}

TEST(RegistryStandin, RefusesWrongCodesSecretsAccountsAndRepeatsWithOtherDetails)
{
    Folder folder;
    RegistryStandin standin(folder.options());
    standin.start();
    Client client(standin);
    const QString joinCode = standin.clinic().joinCode();
    Device first;
    client.signIn(first, QStringLiteral("104000000000000000001"));

    EXPECT_EQ(Client::outcome(client.begin(first, joinCode + QLatin1Char('X'))), QStringLiteral("error:registry_device_denied"));
    const JsonObject begun = client.begin(first, joinCode);
    first.deviceId = begun.value(QStringLiteral("result")).toObject().value(QStringLiteral("device_id")).toString();
    // The same installation again: the same registration; with another name: a conflict.
    EXPECT_EQ(client.begin(first, joinCode).value(QStringLiteral("result")).toObject().value(QStringLiteral("device_id")).toString(),
              first.deviceId);
    EXPECT_EQ(Client::outcome(client.begin(first, joinCode, QStringLiteral("Surgery"))),
              QStringLiteral("error:registry_idempotency_conflict"));
    EXPECT_EQ(Client::outcome(client.bootstrap(first, QString(43, QLatin1Char('a')))), QStringLiteral("error:registry_bootstrap_denied"));

    const QString otherSecret = ByteCodecs::base64UrlEncode(SecureRandom::bytes(32), ByteCodecs::Padding::Unpadded);
    EXPECT_EQ(Client::outcome(client.session(first, otherSecret)), QStringLiteral("error:registry_device_denied"));
    ASSERT_EQ(Client::outcome(client.bootstrap(first, standin.clinic().bootstrapCode())), QStringLiteral("authorized"));

    // A second device cannot use the bootstrap code again; another Google account
    // cannot take over the first device's session.
    Device second;
    client.signIn(second, QStringLiteral("104000000000000000002"));
    second.deviceId = client.begin(second, joinCode, QStringLiteral("Surgery"))
                          .value(QStringLiteral("result")).toObject().value(QStringLiteral("device_id")).toString();
    EXPECT_EQ(Client::outcome(client.bootstrap(second, QString(43, QLatin1Char('a')))), QStringLiteral("error:registry_bootstrap_denied"));
    EXPECT_EQ(Client::outcome(client.session(second)), QStringLiteral("pending"));
    Device intruder = first;
    intruder.accessToken = second.accessToken;
    EXPECT_EQ(Client::outcome(client.session(intruder)), QStringLiteral("error:registry_google_binding_mismatch"));
    // A token not signed by the stand-in is no sign-in.
    intruder.accessToken = TestJwtSigner().sign(JsonObject{{QStringLiteral("sub"), "x"}, {QStringLiteral("exp"), kNow.seconds() + 60}});
    EXPECT_EQ(Client::outcome(client.session(intruder)), QStringLiteral("error:registry_google_identity_required"));
}

TEST(RegistryStandin, KeepsItsSecretsPrivateAndRefusesADamagedState)
{
    Folder folder;
    QString dataFolder;
    {
        RegistryStandin standin(folder.options());
        dataFolder = folder.options().dataFolder;
    }
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(dataFolder) & (others | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char* name : {"state.json", "server-key.pem"})
        EXPECT_EQ(QFile::permissions(dataFolder + QLatin1Char('/') + QLatin1String(name))
                      & (others | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
                  QFile::ReadOwner | QFile::WriteOwner)
            << name;

    QFile state(dataFolder + QStringLiteral("/state.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    state.write("{\"format\":1,\"clinic_id\":");
    state.close();
    EXPECT_NE(thrownWhat<std::runtime_error>([&] { RegistryStandin damaged(folder.options()); }), "");
    EXPECT_EQ(fileBytes(state.fileName()), QByteArray("{\"format\":1,\"clinic_id\":"));  // left for the user to look at
}

// A build against the stand-in trusts its authority besides the system's; a server
// under another authority is still refused.
TEST(RegistryStandin, TheExtraTrustedAuthorityReachesTheStandinOnly)
{
    Folder folder;
    RegistryStandin standin(folder.options());
    standin.start();
    FakeRegistryServer stranger;  // the tests' own authority
    RegistryHttpClient::Options options;
    options.extraCaCertificates = standin.authority().caCertificates();
    RegistryHttpClient client(options);
    RegistryHttpClient systemOnly;
    auto jwks = [](const QString& origin) {
        RegistryHttpRequest request;
        request.method = "GET";
        request.url = QUrl(origin + QStringLiteral("/auth/v1/.well-known/jwks.json"));
        return request;
    };
    EXPECT_EQ(client.send(jwks(standin.registryOrigin())).status, 200);
    EXPECT_EQ(thrownMessage<RegistryTransportFailure>([&] { client.send(jwks(stranger.origin())); }),
              QStringLiteral("tls_failed"));
    EXPECT_EQ(thrownMessage<RegistryTransportFailure>([&] { systemOnly.send(jwks(standin.registryOrigin())); }),
              QStringLiteral("tls_failed"));
}
