// The catalogue's validator handlers of the periodontal and imaging records resolve to their
// families' checks, not to the stand-in that refuses everything.

#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/dental_clinical_resource_readers.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

// Each record is readable by the codec but breaks its family's rules, and the answer is compared
// as text. An envelope that could not be decoded would answer "malformed:" plus a code, and an
// accepted one "admitted", so neither can pass for the expected refusal.
TEST(DentalLifecycleCatalog, PeriodontalAndImagingValidatorsAreTheirChecks)
{
    static const auto registry = DentalClinicalResourceReaders::productionRegistry();
    const auto validatorOf = [](const char* id) {
        const auto* reference = registry->catalog().resolve(ClinicalResourceLifecycleCapability::validator, QString::fromLatin1(id));
        EXPECT_NE(reference, nullptr) << id;
        // Casting by value throws std::bad_any_cast when the provider holds another type, so a
        // handler id bound to something that is not a validator fails here.
        return std::any_cast<ClinicalResourceValidator>(reference->handler.resolveProvider());
    };
    // The patient_id set beside the payload repeats the scope id P0042, so the two agree and the
    // refusal comes from the payload.
    const auto patientRecord = [](const char* module, const char* schema, const char* kind, JsonObject payload) {
        return with(envelope(module, schema, kind, "patient", "P0042", "r-1", std::move(payload)), {{"patient_id", "P0042"}});
    };
    struct Case {
        const char* handler;
        JsonObject refused;
        const char* code;
    };
    // The prevention and risk handlers share one refusal code, so these rows tie both to the same
    // family but do not tell the two apart.
    const Case cases[] = {
        {"periodontal-exam-reader-only-writer-gated",
         patientRecord("dental.periodontal", "dental.periodontal_exam.v1", "finalized", JsonObject{{"exam_id", 1}}),
         "periodontal_value_malformed"},
        {"periodontal-prevention-reader-only-writer-gated",
         patientRecord("dental.periodontal", "dental.prevention_event.v1", "recorded", JsonObject{{"kind", 7}}),
         "periodontal_prevention_malformed"},
        {"periodontal-risk-reader-only-writer-gated",
         patientRecord("dental.periodontal", "dental.risk_assessment.v1", "recorded", JsonObject{{"instrument_version", 0}}),
         "periodontal_prevention_malformed"},
        {"imaging-metadata-reader-only-writer-gated",
         patientRecord("dental.imaging_advanced", "dental.imaging_study.v1", "recorded", JsonObject{{"study_id", "S-1"}}),
         "imaging_metadata_invalid"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer(validatorOf(c.handler), c.refused).toStdString(), c.code) << c.handler;
}
