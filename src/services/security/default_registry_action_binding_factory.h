#pragma once

#include "services/security/registry_action_binding.h"

#include <QString>
#include <cstdint>

class JsonObject;
class ProtocolV2CanonicalJson;
class ProtocolV2Crypto;
struct VerifiedEnrollmentProof;

// Binds each registry administrator action to its server-side arguments: the digest is
// SHA-256 of "Halvyra/v2/registry-action/server-arguments" immediately followed by the
// canonical JSON of the arguments' document. Arguments out of form are FormatErrors with the
// operation's sentence. Stateless.
class DefaultRegistryActionBindingFactory {
public:
    static constexpr const char* kServerArgumentsLabel = "Halvyra/v2/registry-action/server-arguments";

    DefaultRegistryActionBindingFactory(const ProtocolV2Crypto& crypto, const ProtocolV2CanonicalJson& json);

    // {"bundle_digest", "challenge_digest", "proof_digest", "target_device_id"}
    // ("invalid verified enrollment proof").
    RegistryActionBinding approveEnrollment(const VerifiedEnrollmentProof& proof) const;
    // {"target_device_id"} ("invalid target device ID").
    RegistryActionBinding beginNormalRevocation(const QString& targetDeviceId) const;
    // {"is_admin": true, "target_device_id"}: the only use promotes a device, so the document
    // always carries true ("invalid target device ID").
    RegistryActionBinding setAdmin(bool isAdmin, const QString& targetDeviceId) const;
    // {"expected_email"} ("invalid rebind email").
    RegistryActionBinding prepareDriveRebind(const QString& expectedEmail) const;
    // {"commitment", "pending_id"} ("invalid epoch activation arguments").
    RegistryActionBinding activateEpochRotation(QByteArrayView commitment, const QString& pendingId) const;
    // {"prior_epoch", "reason"} ("invalid epoch rotation arguments").
    RegistryActionBinding prepareEpochRotation(std::int64_t priorEpoch, const QString& reason = QStringLiteral("admin_requested")) const;

    static bool isRebindEmail(const QString& email);

private:
    RegistryActionBinding bind(RegistryActionPurpose purpose, const JsonObject& document) const;

    const ProtocolV2Crypto& _crypto;
    const ProtocolV2CanonicalJson& _json;
};
