#pragma once

#include "services/drive/google_drive_app_data_file.h"
#include "services/security/drive_media_descriptor.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QList>
#include <QString>

class ClinicalTransportAuthorization;
class DriveSyncCipher;
class GoogleDriveBackupService;
class LocalDbService;

// Admission of the media descriptors that other devices of the clinic sealed on Drive into this
// device's Drive media index, during a pull: a full scan of the clinic's descriptor objects
// after a bootstrap, or the descriptor files the change feed listed. Only while the lease taken
// at the start stays current and carries the given Drive binding (else
// ClinicalTransportAuthorizationRequired or MediaRecoveryEnqueueDenied), only for a clinic id
// that the store's sync lifecycle accepts, and only for media paths of the clinic: a managed
// patient media path under one of its storage keys, or a legacy profile photo. Any refusal,
// one rejected descriptor included, fails the whole admission, so the pull that called it does
// not advance and the next one reads the same descriptors again. Synchronous; any thread.
class DriveMediaDescriptorAdmission {
public:
    DriveMediaDescriptorAdmission() = delete;

    static void admit(LocalDbService& store, ClinicalTransportAuthorization& lease, const DriveSyncCipher& cipher,
                      GoogleDriveBackupService& client, const QString& clinicId, bool fullScan,
                      const QList<GoogleDriveAppDataFile>& observed, const ClinicalDriveBindingIdentity& binding);

    // One authenticated descriptor into the store's index, under the path's remote-mutation lock.
    // A provider signature path is taken only for the content its path names and while the
    // path's publication decision is allow. A patient media path's current locator then goes
    // through the remote locator reconciliation, so that a copy of an erased patient's file is
    // queued for deletion.
    static void importAuthenticatedDescriptor(LocalDbService& store, ClinicalTransportAuthorization& lease,
                                              const QString& clinicId, const DriveMediaDescriptor& descriptor,
                                              const ClinicalDriveBindingIdentity& binding);

    // The indexed descriptors of one path for the clinic and binding, by object id, so that a
    // restore fetches the right object; under the same lease, lifecycle and tenant checks.
    static QList<DriveMediaDescriptor> driveMediaDescriptorsForRestore(LocalDbService& store,
                                                                       ClinicalTransportAuthorization& lease,
                                                                       const QString& clinicId,
                                                                       const ClinicalDriveBindingIdentity& binding,
                                                                       const QString& relativePath);
};
