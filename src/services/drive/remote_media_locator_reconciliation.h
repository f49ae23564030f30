#pragma once

#include "services/transport/clinical_drive_binding_identity.h"

#include <QString>
#include <QStringList>

class ClinicalTransportAuthorization;
class LocalDbService;

// What a Drive pull saw of the clinic's media backup objects, set against the erased patients:
// every media locator that belongs to a patient with an erasure barrier queues the deletion of
// that remote copy in the erasure media queue, so that an erased patient's media do not survive
// on Drive.
//
// A locator counts only when it decodes to a media path of this clinic (a managed patient media
// path under one of its storage keys in the current or older form, or a legacy profile photo in
// the current form under a storage key or the clinic code); anything else, and a patient without
// a barrier, is skipped. The rows of one call are written in one transaction under the queue's
// merge; a row a drain left "blocked" is put back to pending. Only while an active transport
// lease carries the caller's Drive binding and the database and sync lifecycle taken at the
// start are still the store's (else MediaRecoveryEnqueueDenied, nothing written); while a clinic
// restore is in progress, ClinicRestoreInProgressException. Synchronous; any thread.
class RemoteMediaLocatorReconciliation {
public:
    RemoteMediaLocatorReconciliation() = delete;

    // The number of queue rows inserted, changed or revived. StateError "Sync lifecycle
    // unavailable", "No accepted tenant namespace" or "Storage namespace unavailable" when the
    // store has none of these; FormatError "Malformed erasure barrier" for a barrier row whose
    // namespace or event id is not text.
    static int reconcileRemoteMediaLocators(LocalDbService& store, const ClinicalTransportAuthorization& lease,
                                            const QStringList& locators, const ClinicalDriveBindingIdentity& binding);

    // The queue's document type of a path's kind folder ("profile_photos" for a legacy photo).
    static QString docTypeForKind(const QString& kind);
};
