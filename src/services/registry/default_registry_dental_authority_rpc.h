#pragma once

#include "services/registry/registry_dental_authority_rpc.h"

#include <QByteArray>
#include <memory>

class RegistryDentalAuthorityRawRpc;

// The liveness call's request and reply. The request body is {"p_request": {"device_id",
// "device_secret"}}; the reply must be exactly the registry's envelope, protocol 2, a strict
// millisecond "server_time" and either {"error": {"code"}} (a known registry code is
// RegistryAuthorizationDenied carrying it) or a "result" of exactly the eight members, each of
// its form: UUIDs in lower case, positive integers up to 2^53-1, a 64-hex roster digest, the
// certificate "registry." + "license_id" and the requesting device as the actor. Anything else is
// RegistryDentalAuthorityLivenessInvalid with the first failing part's code. Nothing is retried.
class DefaultRegistryDentalAuthorityRpc final : public RegistryDentalAuthorityRpc {
public:
    static constexpr std::int64_t MaxReplyBytes = 2'048;

    explicit DefaultRegistryDentalAuthorityRpc(std::shared_ptr<RegistryDentalAuthorityRawRpc> raw);

    VerifiedRegistryAuthorityLiveness fetch(const RegistryDentalAuthorityRequestSnapshot& request) override;

    // The request body's UTF-8 bytes (they carry the secret: the caller wipes them).
    static QByteArray encodeRequest(const RegistryDentalAuthorityCredentialSnapshot& credential);
    static VerifiedRegistryAuthorityLiveness decode(QByteArrayView reply, const QString& requestingDeviceId);

private:
    std::shared_ptr<RegistryDentalAuthorityRawRpc> _raw;
};
