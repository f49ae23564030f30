#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// One device of the clinic's registry roster: its registry id, the local event-source id its
// events carry (the 8-character device id, when the registry listed it), its signing key (id,
// generation and P-256 SubjectPublicKeyInfo DER, when known) and whether it is an administrator.
struct SyncAdmissionPeer {
    QString deviceId;
    QString localDeviceId;
    std::optional<QString> signingKeyId;
    std::int64_t keyGeneration = 0;
    std::optional<QByteArray> signingKeySpkiDer;
    bool isAdmin = false;
    bool adminEvidence = false;

    // The registry id or the local alias.
    bool answersTo(const QString& id) const { return !id.isEmpty() && (id == deviceId || id == localDeviceId); }
    bool operator==(const SyncAdmissionPeer&) const = default;
};
