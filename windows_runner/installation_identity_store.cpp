#include "installation_identity_store.h"

#include "crypto_error.h"
#include "runner_settings_store.h"

#include "runtime/byte_codecs.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"

#include <mutex>

namespace tessaro::security {

namespace {

std::mutex& identityMutex()
{
    static std::mutex mutex;
    return mutex;
}

bool isLowerHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

bool isBase64Url(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
}

const QString kKeyPath = QString::fromLatin1(InstallationIdentityStore::kKey);

}  // namespace

InstallationIdentityStore::InstallationIdentityStore(QString settingsFile) : _settingsFile(std::move(settingsFile)) {}

bool InstallationIdentityStore::isCanonicalUuid(QStringView text) noexcept
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != u'-' : !isLowerHex(text[i]))
            return false;
    }
    return true;
}

bool InstallationIdentityStore::isCanonicalUuidV4(QStringView text) noexcept
{
    if (!isCanonicalUuid(text))
        return false;
    const QChar variant = text[19];
    return text[14] == u'4' && (variant == u'8' || variant == u'9' || variant == u'a' || variant == u'b');
}

bool InstallationIdentityStore::isPresenceCredentialName(QStringView text) noexcept
{
    const QLatin1StringView prefix(kPresenceNamePrefix);
    if (text.size() != prefix.size() + 43 || !text.startsWith(prefix))
        return false;
    const QStringView token = text.mid(prefix.size());
    for (QChar c : token) {
        if (!isBase64Url(c))
            return false;
    }
    // The last character carries 2 bits of the 32 bytes and 4 zero bits.
    return QStringView(u"AEIMQUYcgkosw048").contains(token.back());
}

QString InstallationIdentityStore::generatePresenceCredentialName()
{
    SecureBuffer random;
    try {
        random = SecureRandom::secretBytes(32);
    } catch (const HalvyraError&) {
        throw CryptoError("credential-name random generation failed");
    }
    const QString token = ByteCodecs::base64UrlEncode(random.view(), ByteCodecs::Padding::Unpadded);
    if (token.size() != 43)
        throw CryptoError("credential token length changed");
    return QString::fromLatin1(kPresenceNamePrefix) + token;
}

QString InstallationIdentityStore::readText(const QString& name) const
{
    std::optional<RunnerSettingsStore::Value> value;
    try {
        RunnerSettingsStore store(_settingsFile);
        if (!store.keyExists(kKeyPath))
            return {};
        value = store.query(kKeyPath, name);
    } catch (const HalvyraError&) {
        throw CryptoError("registry identity cannot be read");
    }
    if (!value || value->type != RunnerSettingsStore::ValueType::sz || value->data.size() < 2
        || value->data.size() > 512)
        return {};
    const QByteArray& data = value->data;
    if (data.size() % 2 != 0 || data.at(data.size() - 1) != '\0' || data.at(data.size() - 2) != '\0')
        throw CryptoError("registry identity cannot be read");
    QString text;
    for (qsizetype i = 0; i + 2 < data.size(); i += 2) {
        const char16_t unit = char16_t(quint8(data.at(i)) | (quint8(data.at(i + 1)) << 8));
        if (unit >= 128)
            throw CryptoError("registry identity is not ASCII");
        text.append(QChar(unit));
    }
    return text;
}

void InstallationIdentityStore::writeText(const QString& name, const QString& value)
{
    try {
        RunnerSettingsStore store(_settingsFile);
        store.set(kKeyPath, name, RunnerSettingsStore::textValue(value));
    } catch (const HalvyraError&) {
        throw CryptoError("registry identity cannot be persisted");
    }
    if (readText(name) != value)
        throw CryptoError("registry identity verification failed");
}

QString InstallationIdentityStore::installationNamespace()
{
    std::lock_guard lock(identityMutex());
    const QString name = QString::fromLatin1(kNamespaceValue);
    const QString stored = readText(name);
    if (!stored.isEmpty()) {
        if (!isCanonicalUuidV4(stored))
            throw CryptoError("stored installation namespace is invalid");
        return stored;
    }
    QString generated;
    try {
        generated = SecureRandom::uuidV4();
    } catch (const HalvyraError&) {
        throw CryptoError("installation namespace generation failed");
    }
    generated = generated.toLower();
    for (QChar c : generated) {
        if (c.unicode() >= 128)
            throw CryptoError("registry identity is not ASCII");
    }
    if (!isCanonicalUuidV4(generated))
        throw CryptoError("generated installation namespace is invalid");
    writeText(name, generated);
    return generated;
}

QString InstallationIdentityStore::presenceCredentialName()
{
    std::lock_guard lock(identityMutex());
    const QString name = QString::fromLatin1(kPresenceNameValue);
    const QString stored = readText(name);
    if (!stored.isEmpty()) {
        if (!isPresenceCredentialName(stored))
            throw CryptoError("stored Windows Hello name is invalid");
        return stored;
    }
    const QString generated = generatePresenceCredentialName();
    writeText(name, generated);
    return generated;
}

void InstallationIdentityStore::clearPresenceCredentialName()
{
    std::lock_guard lock(identityMutex());
    try {
        RunnerSettingsStore store(_settingsFile);
        if (!store.keyExists(kKeyPath))
            return;
        store.remove(kKeyPath, QString::fromLatin1(kPresenceNameValue));
    } catch (const HalvyraError&) {
        throw CryptoError("Windows Hello name cleanup failed");
    }
}

}  // namespace tessaro::security
