#include "services/registry/secure_registry_device_binding_store.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/security/serialized_secure_storage.h"

namespace {
[[noreturn]] void unavailable(RegistryDeviceBindingUnavailable::Reason reason)
{
    throw RegistryDeviceBindingUnavailable(reason);
}

QString encode(const RegistryDeviceBinding& binding)
{
    return QString::fromUtf8(JsonWriter::write(JsonObject{{QStringLiteral("installation_id"), binding.installationId},
                                                          {QStringLiteral("device_id"), binding.deviceId}}));
}

bool valid(const RegistryDeviceBinding& binding)
{
    return SecureRandom::isCanonicalUuid(binding.installationId) && SecureRandom::isCanonicalUuid(binding.deviceId);
}
}  // namespace

SecureRegistryDeviceBindingStore::SecureRegistryDeviceBindingStore(std::shared_ptr<SerializedSecureStorage> storage)
    : _storage(std::move(storage))
{
}

std::optional<RegistryDeviceBinding> SecureRegistryDeviceBindingStore::read() const
{
    return readUnlocked();
}

std::optional<RegistryDeviceBinding> SecureRegistryDeviceBindingStore::readUnlocked() const
{
    std::optional<QString> text;
    try {
        text = _storage->read(QLatin1String(StorageKey));
    } catch (const std::exception&) {
        unavailable(RegistryDeviceBindingUnavailable::Reason::storage);
    }
    if (!text)
        return std::nullopt;
    const JsonReader::Result parsed = JsonReader::read(text->toUtf8());
    const JsonObject* object = parsed.value.objectPtr();
    if (!parsed.ok() || !object || object->size() != 2)
        unavailable(RegistryDeviceBindingUnavailable::Reason::malformed);
    RegistryDeviceBinding binding{object->value(QStringLiteral("installation_id")).toString(),
                                  object->value(QStringLiteral("device_id")).toString()};
    if (!valid(binding))
        unavailable(RegistryDeviceBindingUnavailable::Reason::malformed);
    return binding;
}

void SecureRegistryDeviceBindingStore::bind(const RegistryDeviceBinding& binding)
{
    if (!valid(binding))
        unavailable(RegistryDeviceBindingUnavailable::Reason::malformed);
    std::lock_guard lock(_mutex);
    const std::optional<RegistryDeviceBinding> held = readUnlocked();
    if (held && *held == binding)
        return;
    if (held)
        unavailable(RegistryDeviceBindingUnavailable::Reason::deviceReplaced);  // bound to another registration: release it first
    try {
        _storage->write(QLatin1String(StorageKey), encode(binding));
    } catch (const std::exception&) {
        unavailable(RegistryDeviceBindingUnavailable::Reason::storage);
    }
    std::optional<RegistryDeviceBinding> kept;
    try {
        kept = readUnlocked();
    } catch (const RegistryDeviceBindingUnavailable&) {
        unavailable(RegistryDeviceBindingUnavailable::Reason::storage);
    }
    if (!kept || !(*kept == binding))
        unavailable(RegistryDeviceBindingUnavailable::Reason::storage);
}

void SecureRegistryDeviceBindingStore::release()
{
    std::lock_guard lock(_mutex);
    std::optional<QString> previous;
    try {
        previous = _storage->read(QLatin1String(StorageKey));
        _storage->remove(QLatin1String(StorageKey));
        if (!_storage->read(QLatin1String(StorageKey)))
            return;
    } catch (const std::exception&) {
        // Falls through to putting the binding back.
    }
    if (previous) {
        try {
            _storage->write(QLatin1String(StorageKey), *previous);
        } catch (const std::exception&) {
            // The failure below is what the caller acts on.
        }
    }
    unavailable(RegistryDeviceBindingUnavailable::Reason::storage);
}
