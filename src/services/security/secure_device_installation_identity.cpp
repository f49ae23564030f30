/*
 * Supplies the installation's random id and presence credential name, created once and afterwards
 * read from secure storage. getOrCreate() holds the mutex while load() decodes the stored record,
 * or generates one, writes it, reads it back and decodes it. The result is cached in the object.
 * Standard exceptions on the way come out as DeviceInstallationIdentityUnavailable with nothing
 * cached, so the next call tries again.
 */
#include "services/security/secure_device_installation_identity.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "services/security/device_installation_identity_unavailable.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"

#include <QRegularExpression>

const QString SecureDeviceInstallationIdentity::kStorageKey = QStringLiteral("tessaro.crypto.installation.v2");

namespace {

const QString kIdMember = QStringLiteral("installation_id");
const QString kNameMember = QStringLiteral("windows_presence_credential_name");
const QString kNamePrefix = QStringLiteral("tessaro.v2.presence.");

QString jsonString(const QString& text)
{
    // Both values are ASCII without quotes or backslashes (checked by the patterns).
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString encodeRecord(const DeviceInstallationIdentityRecord& record)
{
    return QStringLiteral("{") + jsonString(kIdMember) + QLatin1Char(':') + jsonString(record.installationId) +
           QLatin1Char(',') + jsonString(kNameMember) + QLatin1Char(':') +
           jsonString(record.windowsPresenceCredentialName) + QLatin1Char('}');
}

}  // namespace

SecureDeviceInstallationIdentity::SecureDeviceInstallationIdentity(SerializedSecureStorage storage,
                                                                   const ProtocolV2Crypto& crypto)
    : _storage(std::move(storage)), _crypto(crypto)
{
}

DeviceInstallationIdentityRecord SecureDeviceInstallationIdentity::decode(const QString& text)
{
    // Lowercase version 4 UUIDs only: the third group starts with 4, the fourth with 8, 9, a or b,
    // matching the bits load() sets.
    static const QRegularExpression idPattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    static const QRegularExpression namePattern(QStringLiteral("^tessaro\\.v2\\.presence\\.[A-Za-z0-9_-]{43}$"));
    const JsonReader::Result parsed = JsonReader::read(text.toUtf8());
    if (!parsed.ok())
        throw DeviceInstallationIdentityUnavailable();
    const JsonObject* object = parsed.value.objectPtr();
    if (!object || object->size() != 2)
        throw DeviceInstallationIdentityUnavailable();
    const QString* id = object->value(kIdMember).stringPtr();
    const QString* name = object->value(kNameMember).stringPtr();
    // The last condition refuses a name that contains the id, whose 36 characters would fit within
    // the 43 after the prefix.
    if (!id || !name || !idPattern.match(*id).hasMatch() || !namePattern.match(*name).hasMatch() ||
        name->contains(*id))
        throw DeviceInstallationIdentityUnavailable();
    try {
        // The pattern settles only alphabet and length; decoding confirms the 32 bytes. 43
        // characters carry 258 bits, 256 of data and 2 left over.
        if (ProtocolV2Framing::requireBase64UrlNoPadding(QStringView(*name).mid(kNamePrefix.size())).size() != 32)
            throw DeviceInstallationIdentityUnavailable();
    } catch (const HalvyraError&) {
        throw DeviceInstallationIdentityUnavailable();
    }
    return DeviceInstallationIdentityRecord{*id, *name};
}

DeviceInstallationIdentityRecord SecureDeviceInstallationIdentity::getOrCreate()
{
    // Held across the storage work too, so two threads cannot each create an identity.
    std::lock_guard lock(_mutex);
    if (!_record) {
        try {
            _record = load();
        } catch (const std::exception&) {
            throw DeviceInstallationIdentityUnavailable();
        }
    }
    return *_record;
}

DeviceInstallationIdentityRecord SecureDeviceInstallationIdentity::load()
{
    // A stored record that fails to decode throws here and is not replaced by a new identity.
    if (const std::optional<QString> stored = _storage.read(kStorageKey))
        return decode(*stored);
    QByteArray uuid = _crypto.randomBytes(16);
    if (uuid.size() != 16)
        throw DeviceInstallationIdentityUnavailable();
    // Sets the UUID version and variant bits: 0xAB at index 6 becomes 0x4B, 0xFF at index 8
    // becomes 0xBF. Without them decode() would refuse most generated ids.
    uuid[6] = char((uuid[6] & 0x0F) | 0x40);
    uuid[8] = char((uuid[8] & 0x3F) | 0x80);
    const QString hex = ByteCodecs::hexEncode(uuid);
    const QString id = hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
                       QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
    const QByteArray nameBytes = _crypto.randomBytes(32);
    if (nameBytes.size() != 32)
        throw DeviceInstallationIdentityUnavailable();
    const QString written =
        encodeRecord({id, kNamePrefix + ProtocolV2Framing::base64UrlNoPadding(nameBytes)});
    _storage.write(kStorageKey, written);
    // The identity is handed out only if storage returns exactly what was written; otherwise a
    // later start could find a different one or none.
    const std::optional<QString> readBack = _storage.read(kStorageKey);
    if (!readBack || *readBack != written)
        throw DeviceInstallationIdentityUnavailable();
    return decode(*readBack);
}
