#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class ConsentPendingSignedForms;
class ConsentStore;
class PatientConsentFormPersistence;

// What a crash left of the signed forms being saved for a patient, resolved when the consent page
// opens for them. A form that was filed has its ledger entries completed under their own ids
// (ConsentStore::completeSignedForms). A form that never was filed, recorded by an earlier run of
// the program, cannot be finished (its capture is gone): its filing intent and any file written
// for it are discarded once proven unfiled, and its record cleared, so that the tablet can be
// handed over again. A form of this run is left alone, as its screen may still be retrying, and
// nothing is discarded without the write authority. Synchronous, off the UI thread.
class ConsentSignedFormRecovery {
public:
    ConsentSignedFormRecovery() = delete;

    // The days ("dd MMM yyyy") of the forms whose entries are now complete. Never throws.
    static QStringList resolve(const QString& patientId, const std::function<bool()>& authority, const ConsentStore& store,
                               const PatientConsentFormPersistence& persistence,
                               const ConsentPendingSignedForms& pending);
};
