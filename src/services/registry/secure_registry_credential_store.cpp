/*
 * Assembles the device credential from three stores and reports their failures as
 * RegistryCredentialUnavailable. read goes from binding to installation identity to proof secret,
 * and each check must pass before the next store is asked. The secret travels in a SecureBuffer
 * and is moved into the result.
 */
#include "services/registry/secure_registry_credential_store.h"

#include "runtime/byte_codecs.h"
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/security/device_installation_identity.h"
#include "services/security/secure_device_proof_store.h"

SecureRegistryCredentialStore::SecureRegistryCredentialStore(std::shared_ptr<DeviceInstallationIdentity> identity,
                                                             std::shared_ptr<SecureRegistryDeviceBindingStore> bindings,
                                                             std::shared_ptr<SecureDeviceProofStore> proof)
    : _identity(std::move(identity)), _bindings(std::move(bindings)), _proof(std::move(proof))
{
}

bool SecureRegistryCredentialStore::isDeviceSecret(QByteArrayView text)
{
    // 32 bytes make 256 bits, and at 6 bits a character unpadded base64url needs 43 characters.
    if (text.size() != 43)
        return false;
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

RegistryDeviceCredential SecureRegistryCredentialStore::read() const
{
    std::optional<RegistryDeviceBinding> binding;
    try {
        binding = _bindings->read();
    } catch (const RegistryDeviceBindingUnavailable& e) {
        // Only a malformed binding keeps its reason; any other becomes storage.
        throw RegistryCredentialUnavailable(e.reason() == RegistryDeviceBindingUnavailable::Reason::malformed
                                                ? RegistryCredentialUnavailable::Reason::malformed
                                                : RegistryCredentialUnavailable::Reason::storage);
    }
    // Settled before the getOrCreate calls, so an installation that never enrolled gets the
    // failure without a reason and neither store is asked to create anything.
    if (!binding)
        throw RegistryCredentialUnavailable();
    QString installationId;
    try {
        installationId = _identity->getOrCreate().installationId;
    } catch (const std::exception&) {
        throw RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::storage);
    }
    // A binding made under another installation id must not be paired with this installation's
    // secret.
    if (installationId != binding->installationId)
        throw RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::installationIdentityMismatch);
    SecureBuffer secret;
    try {
        const SecureBuffer proof = _proof->getOrCreateSecret();
        QString text = ByteCodecs::base64UrlEncode(proof.view(), ByteCodecs::Padding::Unpadded);
        QByteArray ascii = text.toLatin1();
        // The QString still holds the encoded secret after the Latin-1 copy, so its characters are
        // overwritten before it is freed.
        text.fill(QLatin1Char('\0'));
        secret = SecureBuffer::takeFrom(ascii);
    } catch (const std::exception&) {
        throw RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::storage);
    }
    // Catches a stored proof of the wrong length: 16 bytes would encode to 22 characters and be
    // reported as malformed.
    if (!isDeviceSecret(secret.view()))
        throw RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::malformed);
    return RegistryDeviceCredential{binding->deviceId, std::move(secret)};
}
