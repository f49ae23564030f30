#pragma once

#include <QString>

// How far a patient record copy got, in the order of its steps.
enum class PatientRecordExportOutcome {
    denied,
    authorizationDenied,
    notFoundOrStale,
    saveCancelledBeforeGeneration,
    generatedButSaveCancelled,
    failedSave,
    failedGeneration,
    saved,
};

// The outcome's name as the audit text carries it ("authorizationDenied", ...).
QString patientRecordExportOutcomeName(PatientRecordExportOutcome outcome);

enum class PatientRecordExportPatientResolution { found, notFoundOrStale };

enum class PatientRecordExportSaveStatus { saved, cancelled, failed };
