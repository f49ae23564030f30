#pragma once

#include <any>

// The ten export providers of the canonical types, one per kind of data. Each is held as the
// provider value its export handler hands out.
struct ClinicalCanonicalExportProviderSet {
    std::any canonicalResources;
    std::any patientErasureBarriers;
    std::any sharedSettings;
    std::any batchManifests;
    std::any patients;
    std::any bills;
    std::any appointments;
    std::any documents;
    std::any ratings;
    std::any messageLogs;
};

class ClinicalCanonicalExportProviders {
public:
    // The set the lifecycle catalogue is built over. Until the plain exports are part of the
    // build, every member is a ClinicalPendingRoutine naming its export.
    static ClinicalCanonicalExportProviderSet contextFirstProviderSet();
};
