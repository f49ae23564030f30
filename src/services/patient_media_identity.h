#pragma once

#include <QString>

// Whose a current-layout media path is: its kind folder, the patient's canonical
// chart number and the storage-key folder.
struct PatientMediaIdentity {
    QString kind;
    QString patientId;
    QString storageKey;
    bool operator==(const PatientMediaIdentity&) const = default;
};
