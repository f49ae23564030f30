#pragma once

#include <QByteArray>
#include <QString>

// What one adoption will do. Its digest (SHA-256 of the compact JSON array of a fixed domain
// label and the nine fields in this order) is what the presence grant is bound to.
struct MediaRecoveryAdoptionIntent {
    static const QString kDomain;  // "halvyra-media-recovery-adoption-v1"

    QString tenantNamespace;
    QString actorId;
    QString ownerType;
    QString ownerId;
    QString ownerEventId;
    QString sourceRelativePath;
    QString objectId;
    QString contentHash;
    QString targetRelativePath;

    // 32 bytes.
    QByteArray digest() const;
};
