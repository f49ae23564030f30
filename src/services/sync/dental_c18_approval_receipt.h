#pragma once

#include "runtime/instant.h"
#include "services/sync/dental_c18_approval_decision.h"

#include <QByteArray>
#include <QString>

// Two approvals (clinical, legal) of the dental core scope "dental.core.c18" for one clinic
// tenant, each signed with its own key over an evidence digest, at a revision, valid from its
// issue time until its expiry. A value; DentalC18ApprovalReceiptCodec checks and writes it.
struct DentalC18ApprovalReceipt {
    QString tenantNamespace;
    QString scope = QStringLiteral("dental.core.c18");
    std::int64_t revision = 0;
    QString receiptId;
    QString evidenceDigest;
    DentalC18ApprovalDecision clinicalDecision = DentalC18ApprovalDecision::pending;
    DentalC18ApprovalDecision legalDecision = DentalC18ApprovalDecision::pending;
    Instant issuedAt;
    Instant validUntil;
    QString clinicalKeyId;
    QByteArray clinicalSignature;  // raw P-256 r || s, 64 bytes
    QString legalKeyId;
    QByteArray legalSignature;

    bool operator==(const DentalC18ApprovalReceipt&) const = default;
};
