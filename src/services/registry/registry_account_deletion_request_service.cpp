/*
 * Turns one deletion request into either a case id or a failure carrying one of four reasons.
 * submit runs in a fixed order: account check, registry call, the same account check again,
 * decoding of the reply envelope, then a check of the result's fields. The failures of the call
 * and the steps after it are folded into those reasons by the handlers around them. The class
 * keeps no state between calls beyond its two shared collaborators.
 */
#include "services/registry/registry_account_deletion_request_service.h"

#include "runtime/secure_random.h"
#include "services/registry/registry_account_deletion_failure.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/require_google_registry_session.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"

using Reason = RegistryAccountDeletionFailure::Reason;

RegistryAccountDeletionRequestService::RegistryAccountDeletionRequestService(
    std::shared_ptr<SupabaseAuthClient> auth, std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker)
    : _auth(std::move(auth)), _invoker(std::move(invoker))
{
}

// Asks for the session afresh on every call and caches nothing, which is what lets the second call
// in submit notice a user who changed meanwhile. It dereferences _auth, so submit tests the
// pointer first.
void RegistryAccountDeletionRequestService::requireAccount(const QString& accountId) const
{
    SupabaseAuthUser user;
    try {
        user = requireGoogleRegistrySession(*_auth);
    } catch (const RegistryGoogleSessionRequired&) {
        throw RegistryAccountDeletionFailure(Reason::SignInRequired);
    }
    // Must come before the comparison: two empty ids would compare equal and pass as the same
    // account.
    if (accountId.isEmpty() || user.id.isEmpty())
        throw RegistryAccountDeletionFailure(Reason::SignInRequired);
    if (user.id != accountId)
        throw RegistryAccountDeletionFailure(Reason::AccountChanged);
}

RegistryAccountDeletionReceipt RegistryAccountDeletionRequestService::submit(const QString& accountId) const
{
    if (!_auth || !_invoker)
        throw RegistryAccountDeletionFailure(Reason::Unavailable);
    requireAccount(accountId);
    RegistryRpcReply::Decoded decoded;
    try {
        const JsonValue reply = _invoker->invoke(
            QLatin1String(Rpc),
            JsonObject{{QStringLiteral("p_request"), JsonObject{{QStringLiteral("notice_version"), NoticeVersion}}}});
        // If user A was signed in before the call and user B is now, this ends in AccountChanged
        // and the reply is not decoded. The call has already returned by then, so a failure from
        // here on does not mean that the registry received nothing.
        requireAccount(accountId);
        decoded = RegistryRpcReply::decode(reply, QStringList{QStringLiteral("case_id"), QStringLiteral("requested_at"),
                                                              QStringLiteral("status"), QStringLiteral("account_deletion_complete")});
    } catch (const RegistryAccountDeletionFailure&) {
        // Has to stay ahead of the general handlers, so that AccountChanged from the second check
        // keeps its reason instead of becoming Unavailable.
        throw;
    } catch (const RegistryAuthorizationDenied& denied) {
        using Code = RegistryAuthorizationDenied::Code;
        if (denied.is(Code::deletionIdentityChanged))
            throw RegistryAccountDeletionFailure(Reason::IdentityChanged);
        if (denied.isAnyOf({Code::authRequired, Code::sessionExpired, Code::sessionRevoked, Code::googleIdentityRequired}))
            throw RegistryAccountDeletionFailure(Reason::SignInRequired);
        throw RegistryAccountDeletionFailure(Reason::Unavailable);
    } catch (const RegistryGoogleSessionRequired&) {
        throw RegistryAccountDeletionFailure(Reason::SignInRequired);
    } catch (const std::exception&) {
        throw RegistryAccountDeletionFailure(Reason::Unavailable);
    }
    // The references below point into decoded, which is declared outside the try block so that it
    // lives until the return.
    const JsonObject& result = decoded.result;
    const JsonValue& caseId = result.value(QStringLiteral("case_id"));
    const JsonValue& requestedAt = result.value(QStringLiteral("requested_at"));
    const JsonValue& complete = result.value(QStringLiteral("account_deletion_complete"));
    // Each type test stands before the conversion it guards, and && stops at the first mismatch. A
    // reply with status "requested" but account_deletion_complete true is refused as well.
    const bool exact = caseId.isString() && SecureRandom::isCanonicalUuid(caseId.toString()) && requestedAt.isString()
                       && RegistryUtcTime::parse(requestedAt.toString()).has_value()
                       && result.value(QStringLiteral("status")) == JsonValue(QStringLiteral("requested")) && complete.isBool()
                       && !complete.toBool();
    if (!exact)
        throw RegistryAccountDeletionFailure(Reason::Unavailable);
    return RegistryAccountDeletionReceipt{caseId.toString()};
}
