#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_foundation_tables.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/dental_runtime_composer.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {

class ScriptedStateStore final : public DentalModuleStateStore {
public:
    explicit ScriptedStateStore(DentalModuleRegistry::StateMap states) : _states(std::move(states)) {}
    DentalModuleManifestSnapshot snapshot() override
    {
        ++calls;
        return {QStringLiteral("device"), false, _states, false};
    }
    int calls = 0;

private:
    DentalModuleRegistry::StateMap _states;
};

DentalModuleId id(const char* text) { return {QString::fromLatin1(text)}; }

// The production catalogue without the handlers whose key is listed.
DentalRuntimeComposer::RegistryFactory productionWithout(QStringList keys)
{
    return [keys] {
        const auto full = DentalClinicalResourceReaders::productionRegistry();
        QList<ClinicalResourceLifecycleHandlerReference> refs = full->catalog().references();
        refs.removeIf([&](const auto& r) { return keys.contains(r.key()); });
        return std::make_shared<const ClinicalResourceHandlerRegistry>(ClinicalResourceHandlerRegistry::foundation(
            std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(refs)));
    };
}

} // namespace

TEST(DentalRuntimeComposer, ProductionCompositionInstallsOnceReaderOnly)
{
    auto store = std::make_shared<ScriptedStateStore>(DentalModuleRegistry::StateMap{});
    DentalRuntimeComposer composer(store);
    const MigrationCoverageReport report = composer.migrationCoverage();
    EXPECT_EQ(report.status, MigrationCoverageStatus::complete);
    EXPECT_EQ(report.entries.size(), 47);
    EXPECT_EQ(report.pendingWriterHandlerIds.size(), 19);
    EXPECT_TRUE(report.missingLifecycleHandlerIds.isEmpty());
    EXPECT_FALSE(DentalRuntimeComposer::writersEligible());

    composer.installEnabledContributions();
    composer.installEnabledContributions();
    EXPECT_TRUE(composer.isInstalled());
    EXPECT_EQ(store->calls, 1);

    auto production = DentalRuntimeComposer::production();
    EXPECT_NO_THROW(production->installEnabledContributions());
    EXPECT_EQ(production->effectiveSnapshot().source, QStringLiteral("unavailable"));
}

TEST(DentalRuntimeComposer, AMissingHandlerBlocksWithItsName)
{
    DentalRuntimeComposer composer(std::make_shared<UnavailableDentalModuleStateStore>(),
                                   productionWithout({QStringLiteral("bounds|canonical|rating|bounds|rating-v1")}));
    const MigrationCoverageReport report = composer.migrationCoverage();
    EXPECT_EQ(report.status, MigrationCoverageStatus::blocked);
    EXPECT_EQ(report.missingLifecycleHandlerIds,
              QStringList{QStringLiteral("canonical:rating|bounds|canonical|rating|bounds|rating-v1")});
    EXPECT_EQ(thrownMessage<StateError>([&] { composer.installEnabledContributions(); }),
              QStringLiteral("migration_dictionary_incomplete"));
    EXPECT_FALSE(composer.isInstalled());

    // A resource reader is required like any other handler.
    DentalRuntimeComposer pending(std::make_shared<UnavailableDentalModuleStateStore>(),
                                  productionWithout({QStringLiteral("reader|dental.lab|dental.lab_case_event.v1|1")}));
    EXPECT_EQ(pending.migrationCoverage().missingLifecycleHandlerIds,
              QStringList{QStringLiteral("resource:dental.lab|dental.lab_case_event.v1|1|reader|dental.lab|dental.lab_case_event.v1|1")});
}

TEST(DentalRuntimeComposer, StoredStatesAreCheckedWithDentalModeOff)
{
    using S = DentalModuleState;
    DentalRuntimeComposer enabled(std::make_shared<ScriptedStateStore>(DentalModuleRegistry::StateMap{{id("dental.core"), S::enabled}}));
    EXPECT_EQ(thrownMessage<StateError>([&] { enabled.installEnabledContributions(); }),
              QStringLiteral("dental_module_state_invalid"));
    EXPECT_FALSE(enabled.isInstalled());

    const DentalModuleRegistry::StateMap quiet{{id("dental.lab"), S::readOnly}, {id("dental.kiosk"), S::disabled}};
    DentalRuntimeComposer reading(std::make_shared<ScriptedStateStore>(quiet));
    reading.installEnabledContributions();
    EXPECT_EQ(reading.effectiveSnapshot().states, quiet);
    EXPECT_EQ(DentalRuntimeComposer::readerOnly({QStringLiteral("x"), false, {{id("dental.core"), S::enabled}}, false}).states,
              (DentalModuleRegistry::StateMap{{id("dental.core"), S::readOnly}}));
}

TEST(DentalRepositoryRuntime, ClearsCountAndRevokeWithoutNotifying)
{
    int registryClears = 0;
    DentalRuntimeStoreHooks hooks;
    hooks.clearClinicalResourceHandlerRegistry = [&] { ++registryClears; };
    DentalRepositoryRuntime runtime(hooks);
    int heard = 0;
    const auto listener = std::make_shared<const std::function<void()>>([&] { ++heard; });
    runtime.publication().slots().first()->addListener(listener);

    runtime.clear();
    runtime.clear();
    EXPECT_EQ(runtime.generation(), 2u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 2u);
    EXPECT_EQ(runtime.appointmentLinkRepairWorkerGeneration(), 2u);
    EXPECT_EQ(registryClears, 2);
    EXPECT_EQ(heard, 0);
    for (const auto& slot : runtime.publication().slots())
        EXPECT_FALSE(slot->hasValue());

    runtime.clear({[] { return false; }, true, false});
    EXPECT_EQ(runtime.generation(), 2u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 2u);

    runtime.clear({{}, false, false});
    EXPECT_EQ(runtime.generation(), 2u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 3u);

    // A clear started by a step of a clear only bumps the generation.
    hooks.clearClinicalResourceHandlerRegistry = [&] {
        ++registryClears;
        runtime.clear();
    };
    runtime.configureStoreHooks(hooks);
    runtime.clear();
    EXPECT_EQ(runtime.generation(), 4u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 4u);
    EXPECT_EQ(registryClears, 4);
    EXPECT_FALSE(runtime.isClearing());
}

TEST(DentalRuntimePublication, ReentrancyAndListenerFailures)
{
    DentalRuntimePublication publication;
    ASSERT_EQ(publication.slots().size(), 13);
    EXPECT_EQ(publication.slots().last()->typeName(), QStringLiteral("PatientExperienceRuntimeContribution"));

    // Clearing while a slot is publishing is refused, and every slot is reset.
    publication.slots()[3]->beginPublication();
    EXPECT_EQ(thrownMessage<StateError>([&] { publication.clear(); }), QStringLiteral("dental_runtime_publication_reentrant"));
    for (const auto& slot : publication.slots())
        EXPECT_FALSE(slot->isPublishing());

    // A listener that writes a slot during the notification of a publication is refused; a
    // failing listener never stops the others.
    auto& core = *publication.slots().first();
    core.setValue(std::any(1));  // outside a publication: an immediate change, no listeners yet
    int later = 0;
    QString refused;
    core.addListener(std::make_shared<const std::function<void()>>([&] {
        refused = thrownMessage<StateError>([&] { publication.slots()[1]->setValue(std::any(2)); });
        throw StateError(QStringLiteral("listener broke"));
    }));
    core.addListener(std::make_shared<const std::function<void()>>([&] { ++later; }));
    publication.clear();  // the one real change: core's value goes
    EXPECT_EQ(refused, QStringLiteral("dental_runtime_publication_reentrant_write"));
    EXPECT_EQ(later, 1);
    EXPECT_FALSE(core.hasValue());
    EXPECT_EQ(publication.dispatchDepth(), 0);

    // Removing drops the last active registration of the token.
    const auto token = std::make_shared<const std::function<void()>>([] {});
    core.addListener(token);
    core.addListener(token);
    core.removeListener(token);
    EXPECT_EQ(core.listenerCount(), 3);
    core.dispose();
    EXPECT_EQ(core.listenerCount(), 0);
}

// A token refresh clears the dental runtime, which clears the store's handler registry: inbound
// clinical resources must still find their canonical writer afterwards.
TEST(DentalRepositoryRuntime, InboundResourcesKeepTheirWriterAcrossATokenRefresh)
{
    auto& holder = ClinicalResourceHandlerRegistryHolder::process();
    ASSERT_TRUE(holder.resolveCanonicalWriter(SyncEntityType::clinicalResource));
    int authorityForgotten = 0;
    int everythingForgotten = 0;
    DentalRuntimeStoreHooks hooks = DentalRuntimeStoreHooks::defaults();
    hooks.forgetAdmissionAuthority = [&] { ++authorityForgotten; };
    hooks.forgetAdmissionRosterAndAuthority = [&] { ++everythingForgotten; };
    DentalRepositoryRuntime runtime(hooks);

    runtime.invalidateStrictAuthority();  // token refreshed
    EXPECT_EQ(authorityForgotten, 1);
    EXPECT_FALSE(holder.holdsRegistry());
    EXPECT_TRUE(holder.resolveCanonicalWriter(SyncEntityType::clinicalResource));

    runtime.invalidateIdentityBoundary();  // signed out
    EXPECT_EQ(everythingForgotten, 1);
    EXPECT_TRUE(holder.resolveCanonicalWriter(SyncEntityType::patient));
    EXPECT_EQ(runtime.generation(), 2u);
}
