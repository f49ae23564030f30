// The lifecycle catalogue of this build binds the finance and patient-experience handler ids
// to their families' checks and the erasure batches, not to the stand-ins that refuse.

#include "finance_records.h"
#include "services/dental/dental_resource_envelopes.h"

#include "services/dental/dental_clinical_resource_readers.h"

#include <gtest/gtest.h>

namespace {

using C = ClinicalResourceLifecycleCapability;

// Returns a reference into the registry, so the registry is static: a local one would be destroyed
// on return and leave the catalogue dangling.
const ClinicalResourceLifecycleHandlerCatalog& production()
{
    static const auto registry = DentalClinicalResourceReaders::productionRegistry();
    return registry->catalog();
}

// An unknown id fails the expectation and yields an empty std::any, so the test goes on without
// following a null pointer.
std::any providerOf(C capability, const char* id)
{
    const auto* reference = production().resolve(capability, QString::fromLatin1(id));
    EXPECT_NE(reference, nullptr) << id;
    return reference ? reference->handler.resolveProvider() : std::any();
}

// An empty provider, or one of another type, makes this cast throw std::bad_any_cast. Scope
// handlers go through it too, so they must hold the same function type as the validators.
QString answerOf(C capability, const char* id, const JsonObject& doc)
{
    return dental_envelopes::answer(std::any_cast<ClinicalResourceValidator>(providerOf(capability, id)), doc);
}

} // namespace

TEST(DentalFinanceCatalogue, HandlerIdsBindTheFamiliesChecks)
{
    using dental_envelopes::envelope;
    using dental_envelopes::with;
    // The schema is filed under dental.core, which the check refuses as a mismatch before the
    // empty payload matters.
    const JsonObject rawEstimate =
        with(envelope("dental.core", "dental.estimate_snapshot.v1", "created", "patient", QStringLiteral("P1"),
                      QStringLiteral("est-1"), {}),
             {{"patient_id", "P1"}});
    EXPECT_EQ(answerOf(C::validator, "finance-estimate-writer-v1-reader-only-writer-gated", rawEstimate),
              u"finance_estimate_schema_module_mismatch");
    // Just the schema name changes, so the module is still the wrong one and the other family's
    // code must come back.
    const JsonObject rawEntry = with(rawEstimate, {{"schema_name", "dental.financial_event.v1"}});
    EXPECT_EQ(answerOf(C::validator, "financial-event-reader-only-writer-gated", rawEntry),
              u"financial_event_schema_module_mismatch");

    // The event kind "archived" is what gets refused. The scope id names P-1 as the patient_id
    // does.
    const JsonObject archivedGuardian =
        with(envelope("dental.relationships", "dental.guardian_authority_event.v1", "archived", "household",
                      QStringLiteral("guardian:P-1>P-2"), QStringLiteral("auth-1"), {}),
             {{"patient_id", "P-1"}});
    // The three ids answer the same code to the same guardian record, so this shows that they
    // reach the family's check, not which of its laws each one applies.
    for (const char* id : {"patient-experience-relationship-law-v1-reader-only-writer-gated",
                           "patient-experience-guardian-law-v1-reader-only-writer-gated",
                           "patient-experience-financial-law-v1-reader-only-writer-gated"})
        EXPECT_EQ(answerOf(C::validator, id, archivedGuardian), u"patient_experience_event_unsupported") << id;
    for (const char* id : {"patient-experience-household-scope-v1", "patient-experience-financial-scope-v1"})
        EXPECT_EQ(answerOf(C::scope, id, archivedGuardian), u"patient_experience_event_unsupported") << id;

    // The erasure handler keeps the routine's factory as its provider.
    const std::any factory = providerOf(C::erasure, "patient-experience-patient-tombstone-v1");
    // The pointer form of any_cast gives null for a wrong type where the value form would throw,
    // so the assertion can report it. The provider is itself a factory and has to be called once
    // more to obtain the planner.
    const auto* produce = std::any_cast<DentalClinicalResourceReaders::ProviderFactory>(&factory);
    ASSERT_NE(produce, nullptr);
    const std::any chunks = (*produce)();
    const auto* planner = std::any_cast<std::function<QList<QStringList>(const QStringList&)>>(&chunks);
    ASSERT_NE(planner, nullptr);
    // The repeated "a" is dropped and the first appearance sets the order, so three ids become one
    // batch of two.
    EXPECT_EQ((*planner)({"a", "b", "a"}), (QList<QStringList>{{"a", "b"}}));
    EXPECT_NO_THROW(DentalClinicalResourceReaders::productionRegistry()->requireComplete({}, true));
}
