#include "services/registry/secure_registry_enrolled_presence_key_store.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/serialized_secure_storage.h"
#include "utils/identifier_validators.h"

SecureRegistryEnrolledPresenceKeyStore::SecureRegistryEnrolledPresenceKeyStore(std::shared_ptr<SerializedSecureStorage> storage)
    : _storage(std::move(storage))
{
}

std::optional<SecureRegistryEnrolledPresenceKeyStore::Entry> SecureRegistryEnrolledPresenceKeyStore::read() const
{
    try {
        const std::optional<QString> text = _storage->read(QLatin1String(StorageKey));
        if (!text)
            return std::nullopt;
        const JsonReader::Result parsed = JsonReader::read(text->toUtf8());
        const JsonObject* object = parsed.value.objectPtr();
        if (!parsed.ok() || !object || object->size() != 4)
            return std::nullopt;
        const QString deviceId = object->value(QStringLiteral("device_id")).toString();
        const std::optional<UserPresenceAlgorithm> algorithm =
            userPresenceAlgorithmFromWireName(object->value(QStringLiteral("algorithm")));
        const QString keyId = object->value(QStringLiteral("key_id")).toString();
        if (!IdentifierValidators::isCanonicalRegistryUuid(deviceId) || !algorithm || keyId.isEmpty())
            return std::nullopt;
        const QByteArray spki = ProtocolV2Framing::requireBase64UrlNoPadding(object->value(QStringLiteral("spki")).toString());
        return Entry{deviceId, RegisteredPresenceKey(*algorithm, keyId, spki)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SecureRegistryEnrolledPresenceKeyStore::write(const QString& deviceId, const RegisteredPresenceKey& key)
{
    const QString text = QString::fromUtf8(JsonWriter::write(
        JsonObject{{QStringLiteral("device_id"), deviceId},
                   {QStringLiteral("algorithm"), userPresenceAlgorithmWireName(key.algorithm())},
                   {QStringLiteral("key_id"), key.keyId()},
                   {QStringLiteral("spki"), ProtocolV2Framing::base64UrlNoPadding(key.presenceSpki())}}));
    try {
        _storage->write(QLatin1String(StorageKey), text);
    } catch (const std::exception&) {
        throw RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::storage);
    }
    const std::optional<Entry> kept = read();
    if (!kept || kept->deviceId != deviceId || kept->key.keyId() != key.keyId()
        || kept->key.presenceSpki() != key.presenceSpki() || kept->key.algorithm() != key.algorithm())
        throw RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::storage);
}

void SecureRegistryEnrolledPresenceKeyStore::clear()
{
    try {
        _storage->remove(QLatin1String(StorageKey));
    } catch (const std::exception&) {
        throw RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::storage);
    }
}

std::optional<RegisteredPresenceKey> SecureRegistryEnrolledPresenceKeyStore::keyFor(const QString& deviceId) const
{
    std::optional<Entry> entry = read();
    if (!entry || entry->deviceId != deviceId)
        return std::nullopt;
    return entry->key.snapshot();
}
