/*
 * Routes key operations to one of two gateways by a custody record read from secure storage on
 * each call. Signing, agreement and bundle requests go through holder(), which may settle custody
 * on the platform; capabilities() and custody() leave the record as it is. Nothing here writes
 * "software", so a platform failure reaches the caller and does not switch the device to other
 * keys. releaseCustodyForReenrollment() clears the record, and the next key operation decides
 * anew.
 */
#include "services/security/resilient_device_key_gateway.h"

#include "runtime/halvyra_error.h"

const QString ResilientDeviceKeyGateway::kOwnerKey = QStringLiteral("tessaro.devicekeys.owner.v1");
const QString ResilientDeviceKeyGateway::kPlatformFailuresKey = QStringLiteral("tessaro.devicekeys.platformfailures.v1");

namespace {
const QString kPlatform = QStringLiteral("platform");
const QString kSoftware = QStringLiteral("software");
}  // namespace

ResilientDeviceKeyGateway::ResilientDeviceKeyGateway(std::shared_ptr<DeviceKeyGateway> platform,
                                                     std::shared_ptr<DeviceKeyGateway> software,
                                                     SerializedSecureStorage storage)
    : _platform(std::move(platform)), _software(std::move(software)), _storage(std::move(storage))
{
}

DeviceKeyGateway& ResilientDeviceKeyGateway::holder()
{
    // A missing record and an unknown text are treated alike: both fall through to the platform.
    const std::optional<QString> record = _storage.read(kOwnerKey);
    if (record == kSoftware)
        return *_software;
    if (record == kPlatform)
        return *_platform;
    (void)_platform->ensureKeyBundle();
    // Written only once the platform has delivered its bundle. If that call throws, custody stays
    // undecided and the next operation starts over.
    try {
        _storage.write(kOwnerKey, kPlatform);
    } catch (const std::exception&) {
        // The record is written again by the next operation that finds it missing.
    }
    return *_platform;
}

DeviceCryptoCapabilities ResilientDeviceKeyGateway::capabilities()
{
    const std::optional<QString> record = _storage.read(kOwnerKey);
    if (record == kSoftware)
        return _software->capabilities();
    if (record == kPlatform)
        return _platform->capabilities();
    // With custody undecided, a platform that throws or reports no support gives way to the
    // software answer. This is a report only: holder() still turns to the platform.
    try {
        DeviceCryptoCapabilities caps = _platform->capabilities();
        if (caps.supported)
            return caps;
    } catch (const std::exception&) {
    }
    return _software->capabilities();
}

DevicePublicKeyBundle ResilientDeviceKeyGateway::ensureKeyBundle()
{
    // While the record is unsettled the platform is asked for its bundle twice, in holder() and
    // again here.
    return holder().ensureKeyBundle();
}

QByteArray ResilientDeviceKeyGateway::signDeviceMessage(QByteArrayView framedMessage)
{
    return holder().signDeviceMessage(framedMessage);
}

UserPresenceSignature ResilientDeviceKeyGateway::signWithUserPresence(QByteArrayView signatureInput,
                                                                      const QString& reason,
                                                                      std::chrono::microseconds timeout)
{
    return holder().signWithUserPresence(signatureInput, reason, timeout);
}

EphemeralAgreement ResilientDeviceKeyGateway::deriveEphemeralSharedSecret(QByteArrayView recipientSpki)
{
    return holder().deriveEphemeralSharedSecret(recipientSpki);
}

SecureBuffer ResilientDeviceKeyGateway::deriveStaticSharedSecret(QByteArrayView peerSpki)
{
    return holder().deriveStaticSharedSecret(peerSpki);
}

DeviceKeyCustody ResilientDeviceKeyGateway::custody()
{
    const std::optional<QString> record = _storage.read(kOwnerKey);
    if (record == kSoftware)
        return DeviceKeyCustody::software;
    if (record != kPlatform)
        return DeviceKeyCustody::undecided;
    // The program may hold its keys in software too (a machine without a TPM): the
    // report names hardware only for keys the platform says are hardware-backed.
    const DeviceCryptoCapabilities caps = _platform->capabilities();
    return caps.supported && caps.hardwareBacked ? DeviceKeyCustody::hardware : DeviceKeyCustody::software;
}

void ResilientDeviceKeyGateway::releaseCustodyForReenrollment()
{
    // Each removal has its own try block, so a failure of the first does not skip the second.
    try {
        _storage.remove(kOwnerKey);
    } catch (const std::exception&) {
    }
    try {
        _storage.remove(kPlatformFailuresKey);
    } catch (const std::exception&) {
    }
}
