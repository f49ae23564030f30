#include "services/security/default_registry_action_binding_factory.h"

#include "runtime/format_error.h"
#include "runtime/json_value.h"
#include "services/registry/verified_enrollment_proof.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "utils/identifier_validators.h"

#include <QRegularExpression>

DefaultRegistryActionBindingFactory::DefaultRegistryActionBindingFactory(const ProtocolV2Crypto& crypto,
                                                                         const ProtocolV2CanonicalJson& json)
    : _crypto(crypto), _json(json)
{
}

RegistryActionBinding DefaultRegistryActionBindingFactory::bind(RegistryActionPurpose purpose,
                                                                const JsonObject& document) const
{
    QByteArray input(kServerArgumentsLabel);
    input.append(_json.encode(JsonValue(document)));
    return RegistryActionBinding(purpose, _crypto.sha256(input));
}

RegistryActionBinding DefaultRegistryActionBindingFactory::approveEnrollment(const VerifiedEnrollmentProof& proof) const
{
    if (!IdentifierValidators::isCanonicalRegistryUuid(proof.deviceId) || proof.bundleDigest.size() != 32
        || proof.challengeDigest.size() != 32 || proof.proofDigest.size() != 32)
        throw FormatError(QStringLiteral("invalid verified enrollment proof"));
    return bind(RegistryActionPurpose::approveEnrollment,
                JsonObject{{QStringLiteral("bundle_digest"), ProtocolV2Framing::base64UrlNoPadding(proof.bundleDigest)},
                           {QStringLiteral("challenge_digest"), ProtocolV2Framing::base64UrlNoPadding(proof.challengeDigest)},
                           {QStringLiteral("proof_digest"), ProtocolV2Framing::base64UrlNoPadding(proof.proofDigest)},
                           {QStringLiteral("target_device_id"), proof.deviceId}});
}

RegistryActionBinding DefaultRegistryActionBindingFactory::beginNormalRevocation(const QString& targetDeviceId) const
{
    if (!IdentifierValidators::isCanonicalRegistryUuid(targetDeviceId))
        throw FormatError(QStringLiteral("invalid target device ID"));
    return bind(RegistryActionPurpose::beginNormalRevocation,
                JsonObject{{QStringLiteral("target_device_id"), targetDeviceId}});
}

RegistryActionBinding DefaultRegistryActionBindingFactory::setAdmin(bool isAdmin, const QString& targetDeviceId) const
{
    (void)isAdmin;  // promotion is the only administrator change the registry takes
    if (!IdentifierValidators::isCanonicalRegistryUuid(targetDeviceId))
        throw FormatError(QStringLiteral("invalid target device ID"));
    return bind(RegistryActionPurpose::setAdmin,
                JsonObject{{QStringLiteral("is_admin"), true}, {QStringLiteral("target_device_id"), targetDeviceId}});
}

bool DefaultRegistryActionBindingFactory::isRebindEmail(const QString& email)
{
    if (email != email.toLower() || email.size() < 3 || email.size() > 254 || email.count(QLatin1Char('@')) != 1)
        return false;
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    if (at == 0 || at == email.size() - 1)
        return false;
    for (const QChar c : email) {
        if (c.isSpace())
            return false;
    }
    return true;
}

RegistryActionBinding DefaultRegistryActionBindingFactory::prepareDriveRebind(const QString& expectedEmail) const
{
    if (!isRebindEmail(expectedEmail))
        throw FormatError(QStringLiteral("invalid rebind email"));
    return bind(RegistryActionPurpose::prepareDriveRebind, JsonObject{{QStringLiteral("expected_email"), expectedEmail}});
}

RegistryActionBinding DefaultRegistryActionBindingFactory::activateEpochRotation(QByteArrayView commitment,
                                                                                 const QString& pendingId) const
{
    if (commitment.size() != 32 || !IdentifierValidators::isCanonicalRegistryUuid(pendingId))
        throw FormatError(QStringLiteral("invalid epoch activation arguments"));
    return bind(RegistryActionPurpose::activateEpochRotation,
                JsonObject{{QStringLiteral("commitment"), ProtocolV2Framing::base64UrlNoPadding(commitment)},
                           {QStringLiteral("pending_id"), pendingId}});
}

RegistryActionBinding DefaultRegistryActionBindingFactory::prepareEpochRotation(std::int64_t priorEpoch,
                                                                                const QString& reason) const
{
    static const QRegularExpression reasonPattern(QStringLiteral("^[a-z0-9_]{1,64}$"));
    if (priorEpoch < 1 || priorEpoch > 9'007'199'254'740'990LL || !reasonPattern.match(reason).hasMatch())
        throw FormatError(QStringLiteral("invalid epoch rotation arguments"));
    return bind(RegistryActionPurpose::prepareEpochRotation,
                JsonObject{{QStringLiteral("prior_epoch"), JsonValue(static_cast<long long>(priorEpoch))},
                           {QStringLiteral("reason"), reason}});
}
