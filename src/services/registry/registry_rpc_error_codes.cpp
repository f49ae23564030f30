#include "services/registry/registry_rpc_error_codes.h"

const QStringList& RegistryRpcErrorCodes::all()
{
    static const QStringList codes = [] {
        QStringList list;
        for (const char* name :
             {"device_denied", "google_binding_mismatch", "bootstrap_denied", "google_identity_required", "auth_required",
              "session_expired", "session_revoked", "session_denied", "idempotency_conflict", "authority_changed",
              "acknowledgements_pending", "invalid_request", "internal", "enrollment_challenge_invalid", "proof_invalid",
              "device_envelope_required", "epoch_roster_changed", "epoch_conflict", "rebind_conflict",
              "rebind_email_mismatch", "last_administrator_required", "self_revocation_forbidden", "role_required",
              "admin_required", "rate_limited", "intent_expired", "intent_conflict", "counter_exhausted",
              "deletion_identity_changed", "clinic_account_inactive"})
            list.append(QStringLiteral("registry_") + QLatin1String(name));
        return list;
    }();
    return codes;
}

bool RegistryRpcErrorCodes::contains(const QString& code)
{
    return all().contains(code);
}
