#include "services/dental/dental_module_manifest_receipt_ledger.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/dental/dental_identifier.h"
#include "services/dental/dental_module_authority_resolver.h"

DentalModuleManifestReceiptLedger::DentalModuleManifestReceiptLedger(
    QString tenantNamespace, std::shared_ptr<const DentalModuleAuthorityResolver> resolver)
    : _tenantNamespace(std::move(tenantNamespace)), _resolver(std::move(resolver))
{
    if (!DentalIdentifier::isBounded(_tenantNamespace))
        throw ArgumentError(QStringLiteral("tenantNamespace"), QStringLiteral("Must be a bounded identifier."));
}

DentalModuleManifestAcceptance DentalModuleManifestReceiptLedger::prepareCanonical(const QString& text) const
{
    const DentalModuleAuthorityResult result =
        _resolver ? _resolver->verifyCanonical(text)
                  : DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    return acceptanceForAuthority(text, result);
}

DentalModuleManifestAcceptance DentalModuleManifestReceiptLedger::acceptanceForAuthority(
    const QString& text, const DentalModuleAuthorityResult& result, Database* boundaryTransaction) const
{
    using Code = DentalModuleManifestAcceptanceCode;
    if (!result.isAuthorized()) {
        switch (result.verdict()) {
        case DentalModuleAuthorityVerdict::malformed: return DentalModuleManifestAcceptance::refused(Code::malformed);
        case DentalModuleAuthorityVerdict::tenantMismatch: return DentalModuleManifestAcceptance::refused(Code::tenantMismatch);
        default: return DentalModuleManifestAcceptance::refused(Code::authorityDenied);
        }
    }
    const AuthorizedDentalModuleAuthority& authorized = result.authorized();
    if (authorized.receipt.claims.tenantNamespace != _tenantNamespace)
        return DentalModuleManifestAcceptance::refused(Code::tenantMismatch);
    QString canonical;
    QString hash;
    try {
        canonical = DentalModuleManifestCodecV2::encode(authorized.receipt);
        hash = DentalModuleManifestCodecV2::manifestHash(authorized.receipt);
    } catch (const FormatError&) {
        return DentalModuleManifestAcceptance::refused(Code::malformed);
    } catch (const ArgumentError&) {
        return DentalModuleManifestAcceptance::refused(Code::malformed);
    }
    if (canonical != text)
        return DentalModuleManifestAcceptance::refused(Code::malformed);
    DentalModuleManifestAcceptance acceptance;
    acceptance.code = Code::verified;
    acceptance.receipt = authorized.receipt;
    acceptance.canonicalText = canonical;
    acceptance.manifestHash = hash;
    acceptance.authority = authorized;
    acceptance.boundaryTransaction = boundaryTransaction;
    return acceptance;
}
