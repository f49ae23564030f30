#pragma once

#include <QString>
#include <QStringList>

// The clinic fingerprint of full backup archives, from a tenant namespace: a legacy
// namespace of 64 lower-case hexadecimal characters is its own fingerprint; a registry
// clinic id (canonical lower-case UUID) maps to the lower-case hex SHA-256 of
// "halvyra-backup-clinic-fingerprint-v1:" + the UUID. Writer and readers use this one
// function. Anything else has no fingerprint (empty).
class ClinicBackupFingerprint {
public:
    static QString fromNamespace(const QString& tenantNamespace);
    // The fingerprints a reader accepts: the primary namespace's, then each alias's, without
    // repeats or empties.
    static QStringList acceptedFor(const QString& primaryNamespace, const QStringList& aliases);
};
