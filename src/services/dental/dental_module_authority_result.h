#pragma once

#include "services/dental/dental_module_authority_verdict.h"
#include "services/dental/dental_module_manifest_codec_v2.h"
#include "services/dental/dental_module_manifest_trusted_key.h"
#include "services/dental/dental_module_reader_authority_evidence.h"

#include <variant>

struct AuthorizedDentalModuleAuthority {
    DentalModuleManifestReceiptV2 receipt;
    DentalModuleManifestTrustedKey trustedKey;
    DentalModuleReaderAuthorityEvidence evidence;
};

struct DeniedDentalModuleAuthority {
    DentalModuleAuthorityVerdict verdict;
};

// The outcome of resolving one manifest's authority: authorized (with the receipt, the key it was
// verified with and the authority evidence) or denied with one verdict.
class DentalModuleAuthorityResult {
public:
    DentalModuleAuthorityResult(AuthorizedDentalModuleAuthority authorized) : _value(std::move(authorized)) {}
    DentalModuleAuthorityResult(DeniedDentalModuleAuthority denied) : _value(denied) {}
    static DentalModuleAuthorityResult denied(DentalModuleAuthorityVerdict verdict)
    {
        return DentalModuleAuthorityResult(DeniedDentalModuleAuthority{verdict});
    }

    bool isAuthorized() const { return std::holds_alternative<AuthorizedDentalModuleAuthority>(_value); }
    // Only when authorized / denied.
    const AuthorizedDentalModuleAuthority& authorized() const { return std::get<AuthorizedDentalModuleAuthority>(_value); }
    DentalModuleAuthorityVerdict verdict() const { return std::get<DeniedDentalModuleAuthority>(_value).verdict; }

private:
    std::variant<AuthorizedDentalModuleAuthority, DeniedDentalModuleAuthority> _value;
};
