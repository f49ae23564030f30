#pragma once

#include "runtime/instant.h"
#include "services/security/high_risk_action_kind.h"

#include <QByteArray>
#include <QString>

// A single-use permission for one high-risk action: the kind, a private copy of the
// 32-byte digest of what the action will change, the moment it stops being valid (30 s
// after it was issued) and its token (unpadded base64url of 32 random bytes), under
// which the guard keeps it until it is redeemed or cleared.
struct PrivilegedActionGrant {
    HighRiskActionKind kind = HighRiskActionKind::bulkPatientExport;
    QByteArray digest;
    Instant expiresAt;
    QString token;

    bool operator==(const PrivilegedActionGrant& other) const
    {
        return kind == other.kind && digest == other.digest && expiresAt == other.expiresAt && token == other.token;
    }
};
