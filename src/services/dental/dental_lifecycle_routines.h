#pragma once

#include "services/clinical_resources/clinical_resource_lifecycle_providers.h"

#include <QHash>
#include <QString>
#include <any>

// The routines of the services that own each stage of a dental resource's life, as the
// lifecycle catalogue binds them. A routine the build does not have yet is left empty: the
// catalogue then binds a ClinicalPendingRoutine (or, for a validator, one that refuses every
// resource with "dental_reader_pending"), so its handler exists and nothing is admitted or
// done in its name.
struct DentalLifecycleRoutines {
    // By owner ("DentalCoreInboundAdmission", "ImagingResourceAdmission", ...).
    QHash<QString, ClinicalResourceValidator> validators;
    std::any retentionPolicy;                 // RetentionService.policy
    std::any retentionStatusForDatabase;      // RetentionService.statusForDatabase
    std::any patientErasure;                  // PatientErasure.erase
    std::any patientExperienceErasureChunks;  // PatientExperienceErasurePlanner.chunks
    std::any screeningBatchErasurePolicy;     // ScreeningBatchErasurePolicy

    // The validator of an owner: the one given, else the refusing stand-in.
    ClinicalResourceValidator validator(const QString& owner) const;
    // The routine given, else a ClinicalPendingRoutine naming the owner.
    static std::any orPending(const std::any& routine, const QString& owner);

    // What this build has: the media store, the search rebuild and the projection rebuild
    // are bound by the catalogue itself; of the owners above, the validators that
    // current() registers (the core, finance, relationship, periodontal, imaging, specialty,
    // screening, inventory and operations families, provider profiles and role bundles).
    static DentalLifecycleRoutines current();
};
