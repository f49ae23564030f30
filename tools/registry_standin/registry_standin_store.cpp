/*
 * Keeps certificates, state and secrets as files in one folder, which the constructor creates and
 * restricts before any other method can use it. Loading goes through readAll(), which tells a
 * missing file from an unreadable one, and saving goes through write(), which sets the file mode
 * and replaces the target. A missing state is returned as no value, while the authority and the
 * client secret are made and saved on first use.
 */
#include "registry_standin_store.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace {
constexpr int kValidDays = 3650;
constexpr qint64 kRenewBeforeSeconds = 30LL * 86400;

[[noreturn]] void fail(const QString& what, const QString& path)
{
    throw std::runtime_error(QStringLiteral("registry stand-in: %1: %2").arg(what, path).toStdString());
}

// A missing file is an ordinary answer (no value); a file that exists but cannot be opened throws,
// so it is not mistaken for a first start.
std::optional<QByteArray> readAll(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read"), path);
    return file.readAll();
}
}  // namespace

RegistryStandinStore::RegistryStandinStore(QString folder) : _folder(std::move(folder))
{
    if (!QDir().mkpath(_folder))
        fail(QStringLiteral("cannot create the data folder"), _folder);
    // Set on every start, because mkpath() also succeeds for a folder that already exists, whose
    // mode may be wider.
    if (!QFile::setPermissions(_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        fail(QStringLiteral("cannot restrict the data folder"), _folder);
}

QString RegistryStandinStore::defaultFolder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // An empty variable counts as unset.
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/halvyra-registry-standin");
}

QString RegistryStandinStore::path(const char* name) const
{
    return _folder + QLatin1Char('/') + QLatin1String(name);
}

QString RegistryStandinStore::caCertificatePath() const
{
    return path("ca.pem");
}

void RegistryStandinStore::write(const QString& target, const QByteArray& bytes, bool secret) const
{
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write"), target);
    const QFile::Permissions mode = secret ? (QFile::ReadOwner | QFile::WriteOwner)
                                           : (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // The order matters: the mode is set on the temporary file before the bytes go in, so a secret
    // is not readable by others even briefly. If any step fails, commit() has not replaced the
    // target and the old file stays.
    if (!file.setPermissions(mode) || file.write(bytes) != bytes.size() || !file.commit())
        fail(QStringLiteral("cannot write"), target);
}

TestCertificateAuthority RegistryStandinStore::loadOrCreateAuthority()
{
    const std::optional<QByteArray> ca = readAll(path("ca.pem"));
    const std::optional<QByteArray> server = readAll(path("server.pem"));
    std::optional<QByteArray> key = readAll(path("server-key.pem"));
    if (ca && server && key) {
        std::optional<TestCertificateAuthority> kept = TestCertificateAuthority::fromPem(*ca, *server, *key);
        SecureBuffer::wipe(*key);
        const QDateTime renewAt = QDateTime::currentDateTimeUtc().addSecs(kRenewBeforeSeconds);
        // The server certificate must be in force now and for more than 30 further days: one with
        // 40 days left is kept, one with 20 is replaced. A start date in the future, as after the
        // clock was set back, also leads to a new set.
        if (kept && kept->serverCertificate().expiryDate() > renewAt
            && kept->serverCertificate().effectiveDate() <= QDateTime::currentDateTimeUtc())
            return std::move(*kept);
    }
    TestCertificateAuthority made(kValidDays);
    QByteArray keyPem = made.serverKeyPem();
    write(path("server-key.pem"), keyPem, true);
    SecureBuffer::wipe(keyPem);
    write(path("server.pem"), made.serverCertificatePem(), false);
    write(path("ca.pem"), made.caCertificatePem(), false);  // last: its presence means the set is whole
    return made;
}

std::optional<JsonObject> RegistryStandinStore::loadState() const
{
    std::optional<QByteArray> bytes = readAll(path("state.json"));
    if (!bytes)
        return std::nullopt;
    const JsonReader::Result parsed = JsonReader::read(*bytes);
    // Wiped before the check, since fail() throws and would skip a later wipe.
    SecureBuffer::wipe(*bytes);
    if (!parsed.value.isObject())
        fail(QStringLiteral("the state is damaged (not a JSON object); move it aside to start a new clinic"),
             path("state.json"));
    return parsed.value.toObject();
}

void RegistryStandinStore::saveState(const JsonObject& state) const
{
    QByteArray bytes = JsonWriter::write(state);
    write(path("state.json"), bytes, true);
    SecureBuffer::wipe(bytes);
}

void RegistryStandinStore::saveStoppedCall(const JsonObject& body) const
{
    // Only the latest stopped call is kept; each save replaces the one before.
    QByteArray bytes = JsonWriter::write(body);
    write(path("stopped-call.json"), bytes, true);
    SecureBuffer::wipe(bytes);
}

std::optional<JsonObject> RegistryStandinStore::loadGoogleState() const
{
    std::optional<QByteArray> bytes = readAll(path("google.json"));
    if (!bytes)
        return std::nullopt;
    const JsonReader::Result parsed = JsonReader::read(*bytes);
    // Valid JSON of another type, such as an array, is refused like text that does not parse.
    if (!parsed.ok() || !parsed.value.isObject())
        fail(QStringLiteral("damaged Google state"), path("google.json"));
    return parsed.value.toObject();
}

void RegistryStandinStore::saveGoogleState(const JsonObject& state) const
{
    write(path("google.json"), JsonWriter::write(state), true);
}

QString RegistryStandinStore::loadOrCreateDesktopClientSecret() const
{
    // A blank file counts as no secret and is replaced; white space around a kept secret, such as
    // a final line end, is ignored.
    if (std::optional<QByteArray> kept = readAll(path("desktop-client-secret")); kept && !kept->trimmed().isEmpty())
        return QString::fromLatin1(kept->trimmed());
    // 21 bytes are a multiple of three, so they encode to exactly 28 characters; with the
    // 7-character prefix the secret has 35, all ASCII, so the Latin-1 conversions lose nothing.
    const QString secret = QStringLiteral("GOCSPX-") + ByteCodecs::base64UrlEncode(SecureRandom::bytes(21), ByteCodecs::Padding::Unpadded);
    write(path("desktop-client-secret"), secret.toLatin1(), true);
    return secret;
}

QString RegistryStandinStore::driveFolder() const
{
    return path("drive");
}

QString RegistryStandinStore::operatorSocketPath() const
{
    // Unix socket paths are limited to about a hundred bytes, so a deeply nested data folder can
    // make listening here fail.
    return path("operator.sock");
}
