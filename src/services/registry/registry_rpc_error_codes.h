#pragma once

#include "runtime/enum_names.h"

#include <QString>
#include <QStringList>
#include <optional>

// The registry's fixed set of error codes: a reply's error code outside it is
// malformed ("error.code"), one inside it is a refusal (RegistryAuthorizationDenied).
class RegistryRpcErrorCodes {
public:
    // One value per code, in the order of all(); the code is "registry_" and the value's words.
    enum class Code {
        deviceDenied,
        googleBindingMismatch,
        bootstrapDenied,
        googleIdentityRequired,
        authRequired,
        sessionExpired,
        sessionRevoked,
        sessionDenied,
        idempotencyConflict,
        authorityChanged,
        acknowledgementsPending,
        invalidRequest,
        internal,
        enrollmentChallengeInvalid,
        proofInvalid,
        deviceEnvelopeRequired,
        epochRosterChanged,
        epochConflict,
        rebindConflict,
        rebindEmailMismatch,
        lastAdministratorRequired,
        selfRevocationForbidden,
        roleRequired,
        adminRequired,
        rateLimited,
        intentExpired,
        intentConflict,
        counterExhausted,
        deletionIdentityChanged,
        clinicAccountInactive,
    };

    static bool contains(const QString& code);
    static const QStringList& all();
    static QString text(Code code);
    static std::optional<Code> fromText(QStringView code);
};
