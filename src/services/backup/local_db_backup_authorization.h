#pragma once

#include "services/security/clinical_canonical_database_export_authorization.h"
#include "services/security/privileged_action_grant.h"

#include <QByteArray>

class PrivilegedActionGuard;

// Carries a presence-confirmed backup grant from the settings screen to the clinic database
// export, which calls `consume` before it reads anything (within the grant's 30 s).
class LocalDbBackupAuthorization final : public ClinicalCanonicalDatabaseExportAuthorization {
public:
    static const char* const kDigestText;  // "clinic-file-backup"

    LocalDbBackupAuthorization(PrivilegedActionGuard& guard, PrivilegedActionGrant grant);

    // Asks the guard for the backup grant (kind bulkPatientExport, target "clinic" /
    // "file_backup", digest of "clinic-file-backup"); the guard's refusals pass through.
    static LocalDbBackupAuthorization request(PrivilegedActionGuard& guard);

    QByteArray digest() const;
    void consume() override;

private:
    PrivilegedActionGuard& _guard;
    PrivilegedActionGrant _grant;
};
