// The dental admission chain and the catalogue's validators as this build binds them: the
// families' checks run in their fixed order, the first code decides, and the role-bundle check
// is reachable only as its resource type's validator.

#include "services/dental/dental_resource_envelopes.h"

#include "services/clinical_resources/clinical_canonical_export_providers.h"
#include "services/dental/dental_clinical_resource_readers.h"

#include <gtest/gtest.h>

using namespace dental_envelopes;

namespace {

using C = ClinicalResourceLifecycleCapability;

const ClinicalResourceLifecycleHandlerCatalog& production()
{
    static const auto registry = DentalClinicalResourceReaders::productionRegistry();
    return registry->catalog();
}

ClinicalResourceValidator validatorOf(C capability, const char* id)
{
    const auto* reference = production().resolve(capability, QString::fromLatin1(id));
    EXPECT_NE(reference, nullptr) << id;
    return std::any_cast<ClinicalResourceValidator>(reference->handler.resolveProvider());
}

QString chain(const JsonObject& doc)
{
    return answer(&DentalClinicalResourceReaders::validateDecoded, doc);
}

JsonObject operatoryRecord(JsonObject payload)
{
    return envelope("dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, "op-1", std::move(payload));
}

JsonObject bundleRecord()
{
    return envelope("dental.operations", "dental.role_bundle.v1", "configured", "clinic", kTenant, "bundle-1",
                    JsonObject{{"id", "nurse"}, {"display_name", "Nurse"}, {"active", true},
                               {"capabilities", JsonArray{"fly"}}});
}

} // namespace

TEST(DentalAdmissionChain, OrderFirstCodeAndTheFamiliesItHolds)
{
    const QStringList owners = DentalClinicalResourceReaders::admissionChainOwners();
    ASSERT_EQ(owners.size(), 20);
    EXPECT_EQ(owners.first(), u"DentalCoreInboundAdmission");
    EXPECT_EQ(owners.indexOf(QStringLiteral("InventoryResourceAdmission")), 1);
    EXPECT_EQ(owners.indexOf(QStringLiteral("ProviderScheduleAdmission")), 14);
    EXPECT_EQ(owners.indexOf(QStringLiteral("OperatoryAdmission")), 15);
    EXPECT_EQ(owners.last(), u"OrthodonticAdmission");
    EXPECT_FALSE(owners.contains(QStringLiteral("DentalRoleBundleAdmission")));

    EXPECT_EQ(DentalClinicalResourceReaders::validateDecoded(ClinicalResourceDecodeResult::malformed(QStringLiteral("x"))),
              u"dental_core_envelope_invalid");
    EXPECT_EQ(chain(operatoryRecord({{"id", "Chair-1"}})), u"dental_operatory_fields_invalid");
    // An inventory schema under the operatories module: the inventory check comes first.
    EXPECT_EQ(chain(with(operatoryRecord({}), {{"schema_name", "dental.supplier.v1"}})), u"inventory_schema_module_mismatch");
    // The operatory schema under the providers module: neither provider check claims it, the
    // operatory check does.
    EXPECT_EQ(chain(with(operatoryRecord({}), {{"module_id", "dental.providers"}})), u"dental_operatory_module_mismatch");
    // A schedule that both the profile and the schedule family could look at.
    EXPECT_EQ(chain(envelope("dental.providers", "dental.provider_schedule.v1", "configured", "clinic", kTenant, "s-1", {})),
              u"dental_provider_schedule_provider_scope_invalid");
    // Records of a module that no check of this build claims pass unchanged, role bundles included.
    EXPECT_EQ(chain(envelope("dental.lab", "dental.tray.v1", "recorded", "clinic", kTenant, "t-1", {})), u"admitted");
    EXPECT_EQ(chain(bundleRecord()), u"admitted");
}

TEST(DentalAdmissionChain, TheCatalogueBindsTheBuiltChecks)
{
    // The validator of each handler id is its family's check, not the stand-in.
    EXPECT_EQ(answer(validatorOf(C::validator, "operatory-law-v1"), operatoryRecord({{"id", "Chair-1"}})),
              u"dental_operatory_fields_invalid");
    EXPECT_EQ(answer(validatorOf(C::validator, "role-bundle-law-v1"), bundleRecord()),
              u"dental_role_bundle_capability_unknown");
    const JsonObject rawSupplier = envelope("dental.core", "dental.supplier.v1", "configured", "clinic", kTenant, "sup-1", {});
    for (const char* id : {"inventory-item-reader-only-writer-gated", "inventory-movement-reader-only-writer-gated"})
        EXPECT_EQ(answer(validatorOf(C::validator, id), rawSupplier), u"inventory_schema_module_mismatch") << id;
    for (const char* id : {"stock-item-scope-exact-v1", "stock-location-scope-exact-v1", "stock-item-optional-patient-scope-v1"})
        EXPECT_EQ(answer(validatorOf(C::scope, id), rawSupplier), u"inventory_schema_module_mismatch") << id;
    EXPECT_EQ(answer(validatorOf(C::validator, "provider-schedule-law-v1"),
                     envelope("dental.providers", "dental.provider_schedule.v1", "configured", "clinic", kTenant, "s-1", {})),
              u"dental_provider_schedule_provider_scope_invalid");
    EXPECT_EQ(answer(validatorOf(C::validator, "provider-profile-law-v1"),
                     envelope("dental.providers", "dental.provider_profile.v1", "configured", "clinic", kTenant, "p-1", {})),
              u"dental_provider_profile_fields_invalid");
    EXPECT_NO_THROW(DentalClinicalResourceReaders::productionRegistry()->requireComplete({}, true));
}
