/*
 * Translates between the error code enum and its texts, with one table serving both directions.
 * all(), text() and fromText() read that table and contains() goes through fromText(), so a code
 * is added in the enum and the table together.
 */
#include "services/registry/registry_rpc_error_codes.h"

namespace {

// A text's position is its enum value: entry 0 belongs to deviceDenied and entry 24 to
// rateLimited. Inserting or moving a line in only one of the two lists shifts the meaning of those
// after it.
constexpr EnumNames<RegistryRpcErrorCodes::Code, 30> kCodes{std::array<QStringView, 30>{
    u"registry_device_denied",
    u"registry_google_binding_mismatch",
    u"registry_bootstrap_denied",
    u"registry_google_identity_required",
    u"registry_auth_required",
    u"registry_session_expired",
    u"registry_session_revoked",
    u"registry_session_denied",
    u"registry_idempotency_conflict",
    u"registry_authority_changed",
    u"registry_acknowledgements_pending",
    u"registry_invalid_request",
    u"registry_internal",
    u"registry_enrollment_challenge_invalid",
    u"registry_proof_invalid",
    u"registry_device_envelope_required",
    u"registry_epoch_roster_changed",
    u"registry_epoch_conflict",
    u"registry_rebind_conflict",
    u"registry_rebind_email_mismatch",
    u"registry_last_administrator_required",
    u"registry_self_revocation_forbidden",
    u"registry_role_required",
    u"registry_admin_required",
    u"registry_rate_limited",
    u"registry_intent_expired",
    u"registry_intent_conflict",
    u"registry_counter_exhausted",
    u"registry_deletion_identity_changed",
    u"registry_clinic_account_inactive",
}};

}  // namespace

const QStringList& RegistryRpcErrorCodes::all()
{
    static const QStringList codes = [] {
        QStringList list;
        // The bound names the last enumerator. A value added behind it would be absent from all()
        // until the bound is moved too.
        for (int i = 0; i <= int(Code::clinicAccountInactive); ++i)
            list.append(kCodes.name(Code(i)));
        return list;
    }();
    return codes;
}

bool RegistryRpcErrorCodes::contains(const QString& code)
{
    return fromText(code).has_value();
}

QString RegistryRpcErrorCodes::text(Code code) { return kCodes.name(code); }

std::optional<RegistryRpcErrorCodes::Code> RegistryRpcErrorCodes::fromText(QStringView code) { return kCodes.fromName(code); }
