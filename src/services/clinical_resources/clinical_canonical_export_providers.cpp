/*
 * Fills every slot of the provider set with a placeholder that carries its export's name, such as
 * "ClinicalCanonicalExportProviders.bills".
 */
#include "services/clinical_resources/clinical_canonical_export_providers.h"

#include "services/clinical_resources/clinical_pending_routine.h"

ClinicalCanonicalExportProviderSet ClinicalCanonicalExportProviders::contextFirstProviderSet()
{
    const auto pending = [](const char* what) {
        return std::any(ClinicalPendingRoutine{QStringLiteral("ClinicalCanonicalExportProviders.") + QLatin1String(what)});
    };
    // Values are matched to members by position and all are std::any, so the compiler would not
    // notice two swapped entries.
    return {pending("canonicalResources"), pending("patientErasureBarriers"), pending("sharedSettings"),
            pending("batchManifests"),     pending("patients"),               pending("bills"),
            pending("appointments"),       pending("documents"),              pending("ratings"),
            pending("messageLogs")};
}
