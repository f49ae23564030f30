#pragma once

#include "services/security/high_risk_action_kind.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

// What a caller asks the action authorization gateway to authorise: the kind, its own
// operation id (a version-4 UUID, the idempotency key), the target, the registry
// authorization revision it saw and the post-mutation digest (for a registry action: the
// binding's server-argument digest). The digest is held as a private copy.
struct ActionAuthorizationRequest {
    HighRiskActionKind kind;
    QString idempotencyKey;
    QString targetType;
    QString targetId;
    std::int64_t preconditionRevision = 0;
    QByteArray postMutationDigest;

    ActionAuthorizationRequest snapshot() const
    {
        return ActionAuthorizationRequest{kind, idempotencyKey, targetType, targetId, preconditionRevision,
                                          QByteArray(postMutationDigest.constData(), postMutationDigest.size())};
    }
};
