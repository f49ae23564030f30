#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The registry's answer to an enrollment: the clinic, the pending device id this installation
// is bound to (it stays the device's id once approved), the device's status, its administrator
// flag, and the clinic's recovery key (its key id and P-256 SPKI).
struct RegistryEnrollmentResult {
    QString clinicId;
    QString deviceId;
    QString status;
    bool isAdmin = false;
    QString recoveryKeyId;
    QByteArray recoveryPublicKey;

    // "pending", "envelopePending", "authorized", "draining", "denied", "revoked",
    // "snapshotRequired".
    static const QStringList& statuses();
    bool isPending() const { return status == QLatin1String("pending"); }
    bool isAuthorized() const { return status == QLatin1String("authorized"); }

    bool operator==(const RegistryEnrollmentResult&) const = default;
};
