/*
 * Exercises the dental runtime from composition to teardown: a composer checks its handler
 * catalogue and the stored module states before it installs, and a repository runtime counts
 * generations and write-lease epochs as it is cleared. Publication slots are driven directly to
 * pin down when listeners are told and what happens when they fail or write back. The link repair
 * workers run their drains away from the test's thread, so those tests hold a retry on a promise,
 * act while it waits, then release it and wait for the drain's future. Store hooks are replaced
 * with counters, which makes the side effects of a clear visible without the real stores.
 */
#include "services/local_db/local_db_service.h"
#include "support/local_db_test_features.h"
#include "runtime/state_error.h"
#include "runtime/unsupported_error.h"
#include "services/clinical_resources/clinical_resource_foundation_tables.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/dental_runtime_composer.h"
#include "services/dental/dental_runtime_listener_failure.h"
#include "support/thrown_message.h"
#include "support/wait_until.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace {

// Answers with the states it was given and counts how often it is asked, so a test can tell a
// repeated install from a cached one.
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
ProductionDentalRuntimeComposer::RegistryFactory productionWithout(QStringList keys)
{
    // The keys are captured by value because the composer calls this factory after
    // productionWithout has returned.
    return [keys] {
        const auto full = DentalClinicalResourceReaders::productionRegistry();
        // This is a copy of the list, so removing entries leaves the production catalogue itself
        // complete.
        QList<ClinicalResourceLifecycleHandlerReference> refs = full->catalog().references();
        // The match is on the whole key. A misspelt key would remove nothing and leave the
        // catalogue complete, and a test expecting a blocked report would then fail.
        refs.removeIf([&](const auto& r) { return keys.contains(r.key()); });
        return std::make_shared<const ClinicalResourceHandlerRegistry>(ClinicalResourceHandlerRegistry::foundation(
            std::make_shared<const ClinicalResourceLifecycleHandlerCatalog>(refs)));
    };
}

} // namespace

// Coverage can be read before anything is installed, and reading it does not touch the state
// store: the store's count is still 1 after one report and two installs.
TEST(DentalRuntimeComposer, ProductionCompositionInstallsOnceReaderOnly)
{
    auto store = std::make_shared<ScriptedStateStore>(DentalModuleRegistry::StateMap{});
    ProductionDentalRuntimeComposer composer(store);
    const MigrationCoverageReport report = composer.migrationCoverage();
    EXPECT_EQ(report.status, MigrationCoverageStatus::complete);
    EXPECT_EQ(report.entries.size(), 47);
    // These 19 handlers are still pending while the status is complete, so a pending writer does
    // not block the composition; a missing lifecycle handler does.
    EXPECT_EQ(report.pendingWriterHandlerIds.size(), 19);
    EXPECT_TRUE(report.missingLifecycleHandlerIds.isEmpty());
    EXPECT_FALSE(composer.writerEligibility().eligible());
    // Checked at compile time, so a default eligibility that became eligible would stop the build,
    // not just fail a run.
    static_assert(!DentalRuntimeWriterEligibility().eligible());

    composer.installEnabledContributions();
    // The second call finds the composition installed and returns without asking the store again.
    composer.installEnabledContributions();
    EXPECT_TRUE(composer.isInstalled());
    EXPECT_EQ(store->calls, 1);

    // The factory builds the one implementation, over the unavailable state store, with the
    // readiness gate bound to the database service it is given.
    LocalDbTestFeatures features;
    LocalDbService database{LocalDbService::Dependencies{}, features.features()};
    // Declared after the database because its gate refers to that object; locals are destroyed in
    // reverse order, so the composer goes first.
    const std::unique_ptr<DentalRuntimeComposer> production = DentalRuntimeComposer::production(database);
    const auto* built = dynamic_cast<const ProductionDentalRuntimeComposer*>(production.get());
    ASSERT_NE(built, nullptr);
    ASSERT_NE(production->readinessGateOrNull(), nullptr);
    // Addresses are compared, since the gate must watch this very database and not an equal one.
    EXPECT_EQ(&production->readinessGateOrNull()->database(), &database);
    int resets = 0;
    // Set before the first install, which is what runs it. The second install does not run it
    // again, hence one reset.
    production->setInventoryCutOverReset([&] { ++resets; });
    EXPECT_EQ(production->migrationCoverage().status, MigrationCoverageStatus::complete);
    EXPECT_NO_THROW(production->installEnabledContributions());
    production->installEnabledContributions();
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(built->isInstalled());
    EXPECT_EQ(built->effectiveSnapshot().source, QStringLiteral("unavailable"));
    EXPECT_EQ(built->lifecyclePhase(), ClinicalResourceLifecyclePhase::readerOnlyBootstrap);
}

// A missing handler is reported as the requirement that needs it, a bar, and then the handler's
// key: "canonical:rating" followed by "bounds|canonical|rating|bounds|rating-v1". The report
// carries the name, while the install throws a fixed code without it.
TEST(DentalRuntimeComposer, AMissingHandlerBlocksWithItsName)
{
    ProductionDentalRuntimeComposer composer(std::make_shared<UnavailableDentalModuleStateStore>(),
                                             productionWithout({QStringLiteral("bounds|canonical|rating|bounds|rating-v1")}));
    const MigrationCoverageReport report = composer.migrationCoverage();
    EXPECT_EQ(report.status, MigrationCoverageStatus::blocked);
    EXPECT_EQ(report.missingLifecycleHandlerIds,
              QStringList{QStringLiteral("canonical:rating|bounds|canonical|rating|bounds|rating-v1")});
    EXPECT_EQ(thrownMessage<StateError>([&] { composer.installEnabledContributions(); }),
              QStringLiteral("migration_dictionary_incomplete"));
    // The refusal comes before the composer marks itself installed, so a blocked composer does not
    // look usable.
    EXPECT_FALSE(composer.isInstalled());

    // A resource reader is required like any other handler.
    ProductionDentalRuntimeComposer pending(std::make_shared<UnavailableDentalModuleStateStore>(),
                                            productionWithout({QStringLiteral("reader|dental.lab|dental.lab_case_event.v1|1")}));
    // The same rule for a resource: the requirement
    // "resource:dental.lab|dental.lab_case_event.v1|1" comes first, then the reader's key, which
    // repeats the module, schema and version.
    EXPECT_EQ(pending.migrationCoverage().missingLifecycleHandlerIds,
              QStringList{QStringLiteral("resource:dental.lab|dental.lab_case_event.v1|1|reader|dental.lab|dental.lab_case_event.v1|1")});
}

// An enabled module in the store makes the install throw, while read-only and disabled modules are
// accepted and kept as stored.
TEST(DentalRuntimeComposer, StoredStatesAreCheckedWithDentalModeOff)
{
    using S = DentalModuleState;
    ProductionDentalRuntimeComposer enabled(std::make_shared<ScriptedStateStore>(DentalModuleRegistry::StateMap{{id("dental.core"), S::enabled}}));
    EXPECT_EQ(thrownMessage<StateError>([&] { enabled.installEnabledContributions(); }),
              QStringLiteral("dental_module_state_invalid"));
    EXPECT_FALSE(enabled.isInstalled());

    const DentalModuleRegistry::StateMap quiet{{id("dental.lab"), S::readOnly}, {id("dental.kiosk"), S::disabled}};
    ProductionDentalRuntimeComposer reading(std::make_shared<ScriptedStateStore>(quiet));
    reading.installEnabledContributions();
    EXPECT_EQ(reading.effectiveSnapshot().states, quiet);
    // The static conversion does not refuse: it lowers enabled to readOnly. The refusal above
    // therefore belongs to the install, not to this step.
    EXPECT_EQ(ProductionDentalRuntimeComposer::readerOnly({QStringLiteral("x"), false, {{id("dental.core"), S::enabled}}, false}).states,
              (DentalModuleRegistry::StateMap{{id("dental.core"), S::readOnly}}));
}

// One full clear moves the generation, the write-lease epoch and the repair worker's generation
// together, so two clears bring each from 0 to 2.
TEST(DentalRepositoryRuntime, ClearsCountAndRevokeWithoutNotifying)
{
    int registryClears = 0;
    DentalRuntimeStoreHooks hooks;
    hooks.clearClinicalResourceHandlerRegistry = [&] { ++registryClears; };
    DentalRepositoryRuntime runtime(hooks);
    int heard = 0;
    const auto listener = std::make_shared<const std::function<void()>>([&] { ++heard; });
    DentalRuntimePublicationSlot& core = *runtime.publication().slots().first();
    // The slot holds no value, and clearing an empty slot is no change, so this listener must stay
    // unheard through both clears.
    core.addListener(listener);

    runtime.clear();
    runtime.clear();
    EXPECT_EQ(runtime.generation(), 2u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 2u);
    EXPECT_EQ(runtime.runtimeGeneration().value(), 2u);
    EXPECT_EQ(runtime.registry().writeLease.epoch(), 2u);
    EXPECT_EQ(runtime.appointmentLinkRepairWorkerGeneration(), 2u);
    EXPECT_EQ(registryClears, 2);
    EXPECT_EQ(heard, 0);
    for (const auto& slot : runtime.publication().slots())
        EXPECT_FALSE(slot->hasValue());

    // The first member is a condition. As it answers false, the clear is dropped whole: neither
    // the generation nor the lease epoch moves.
    runtime.clear({[] { return false; }, true, false});
    EXPECT_EQ(runtime.generation(), 2u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 2u);

    // With no condition and both flags false the generation stays at 2, yet the lease is still
    // revoked (2 to 3) and the registry hook still runs, its third call.
    runtime.clear({{}, false, false});
    EXPECT_EQ(runtime.generation(), 2u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 3u);
    EXPECT_EQ(runtime.registry().writeLease.epoch(), 3u);

    // A clear started by a step of a clear only bumps the generation.
    hooks.clearClinicalResourceHandlerRegistry = [&] {
        ++registryClears;
        runtime.clear();
    };
    runtime.configureStoreHooks(hooks);
    // The outer clear takes the generation from 2 to 3 and the nested one to 4. The nested call
    // neither revokes the lease nor runs the hook again, so the epoch goes from 3 to 4 and the
    // hook count from 3 to 4; otherwise the hook would recurse without end.
    runtime.clear();
    EXPECT_EQ(runtime.generation(), 4u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 4u);
    EXPECT_EQ(registryClears, 4);
    EXPECT_FALSE(runtime.isClearing());
    // Returns the new generation and leaves the lease alone: the epoch is still 4 here and reaches
    // 5 through the separate revoke that follows.
    EXPECT_EQ(runtime.invalidateGeneration(), 5u);
    runtime.revokeWriteLease();
    EXPECT_EQ(runtime.runtimeGeneration().value(), 5u);
    EXPECT_EQ(runtime.registry().writeLease.epoch(), 5u);
}

// Both counters start at 0 and go up by one per call, even when nothing happened in between, so a
// holder of an older number can tell that it is stale.
TEST(DentalRepositoryRuntime, GenerationAndWriteLeaseOnlyGrow)
{
    DentalRuntimeGeneration generation;
    EXPECT_EQ(generation.value(), 0u);
    EXPECT_EQ(generation.invalidate(), 1u);
    EXPECT_EQ(generation.invalidate(), 2u);
    EXPECT_EQ(generation.value(), 2u);

    DentalRepositoryRuntimeRegistry registry;
    EXPECT_EQ(registry.writeLease.epoch(), 0u);
    registry.writeLease.revoke();
    registry.writeLease.revoke();
    EXPECT_EQ(registry.writeLease.epoch(), 2u);
}

TEST(DentalRuntimePublication, ReentrancyAndListenerFailures)
{
    DentalRuntimePublication publication;
    ASSERT_EQ(publication.slots().size(), 13);
    EXPECT_EQ(publication.slots().last()->typeName(), QStringLiteral("PatientExperienceRuntimeContribution"));

    // Clearing while a slot is publishing is refused, and every slot is reset.
    publication.slots()[3]->beginPublication();
    // The refusal does not leave the slots half cleared: the publishing mark set above is gone
    // afterwards, so the publication can be used again.
    EXPECT_EQ(thrownMessage<StateError>([&] { publication.clear(); }), QStringLiteral("dental_runtime_publication_reentrant"));
    for (const auto& slot : publication.slots())
        EXPECT_FALSE(slot->isPublishing());

    // A listener that writes a slot during the notification of a publication is refused; a
    // failing listener never stops the others.
    auto& core = *publication.slots().first();
    core.setValue(std::any(1));  // outside a publication: an immediate change, no listeners yet
    int later = 0;
    QString refused;
    // The refused write is caught inside the listener so that its message can be kept; the
    // listener then fails with an error of its own, which tests both rules in one notification.
    core.addListener(std::make_shared<const std::function<void()>>([&] {
        refused = thrownMessage<StateError>([&] { publication.slots()[1]->setValue(std::any(2)); });
        throw StateError(QStringLiteral("listener broke"));
    }));
    core.addListener(std::make_shared<const std::function<void()>>([&] { ++later; }));
    // The listener's failure does not come out of this call, unlike in endPublication below, and
    // the dispatch depth is back at 0 although a listener threw.
    publication.clear();  // the one real change: core's value goes
    EXPECT_EQ(refused, QStringLiteral("dental_runtime_publication_reentrant_write"));
    EXPECT_EQ(later, 1);
    EXPECT_FALSE(core.hasValue());
    EXPECT_EQ(publication.dispatchDepth(), 0);

    // Within a slot's own publication the first failure comes out once every listener ran, in the
    // runtime's words, and the slot is publishing no more.
    auto& lab = *publication.slots()[5];
    int afterFailure = 0;
    lab.addListener(std::make_shared<const std::function<void()>>([] { throw StateError(QStringLiteral("listener broke")); }));
    lab.addListener(std::make_shared<const std::function<void()>>([] { throw StateError(QStringLiteral("second")); }));
    lab.addListener(std::make_shared<const std::function<void()>>([&] { ++afterFailure; }));
    // From here until endPublication a new value is stored without telling the listeners, so they
    // hear of it when the publication is finished.
    lab.beginPublication();
    lab.setValue(std::any(3));
    EXPECT_EQ(afterFailure, 0) << "nothing is told before the publication ends";
    // Two listeners fail but the first one's words are reported; "second" is dropped. The third
    // listener has still run by then.
    EXPECT_EQ(thrownMessage<DentalRuntimeListenerFailure>([&] { lab.endPublication(); }),
              QStringLiteral("Dental runtime listener failed: listener broke"));
    EXPECT_EQ(afterFailure, 1);
    EXPECT_FALSE(lab.isPublishing());
    // Ending a publication that is already over reports no failure again.
    EXPECT_EQ(thrownMessage<DentalRuntimeListenerFailure>([&] { lab.endPublication(); }), QStringLiteral("<accepted>"));

    // Removing drops the last active registration of the token.
    const auto token = std::make_shared<const std::function<void()>>([] {});
    core.addListener(token);
    core.addListener(token);
    core.removeListener(token);
    // Two listeners remain from above and the token was added twice, which makes 4; one removal
    // takes away a single registration and leaves 3.
    EXPECT_EQ(core.listenerCount(), 3);
    core.dispose();
    EXPECT_EQ(core.listenerCount(), 0);
}

// A token refresh clears the dental runtime, which clears the store's handler registry: inbound
// clinical resources must still find their canonical writer afterwards.
TEST(DentalRepositoryRuntime, InboundResourcesKeepTheirWriterAcrossATokenRefresh)
{
    // The holder is shared by the whole process, so what this test clears is also cleared for the
    // tests that run after it.
    auto& holder = ClinicalResourceHandlerRegistryHolder::process();
    ASSERT_TRUE(holder.resolveCanonicalWriter(SyncEntityType::clinicalResource));
    int authorityForgotten = 0;
    int everythingForgotten = 0;
    // The default hooks are kept so that the real registry is cleared; just the two admission
    // hooks are replaced by counters.
    DentalRuntimeStoreHooks hooks = DentalRuntimeStoreHooks::defaults();
    hooks.forgetAdmissionAuthority = [&] { ++authorityForgotten; };
    hooks.forgetAdmissionRosterAndAuthority = [&] { ++everythingForgotten; };
    DentalRepositoryRuntime runtime(hooks);

    runtime.invalidateStrictAuthority();  // token refreshed
    EXPECT_EQ(authorityForgotten, 1);
    // The held registry really is gone, so the writer found on the next line does not depend on
    // it.
    EXPECT_FALSE(holder.holdsRegistry());
    EXPECT_TRUE(holder.resolveCanonicalWriter(SyncEntityType::clinicalResource));

    // Signing out uses the wider hook, which forgets the roster as well as the authority. Each of
    // the two invalidations raises the generation by one, which gives 2 at the end.
    runtime.invalidateIdentityBoundary();  // signed out
    EXPECT_EQ(everythingForgotten, 1);
    EXPECT_TRUE(holder.resolveCanonicalWriter(SyncEntityType::patient));
    EXPECT_EQ(runtime.generation(), 2u);
}

namespace {

// A repair service whose retries are counted and, while `hold` is set, wait for its release.
template <typename Base, typename Report>
struct ScriptedRepairs final : Base {
    // Atomic because a drain raises it on another thread while the test polls it.
    std::atomic<int> retries{0};
    // A default shared_future is not valid, so a service without a hold retries at once.
    std::shared_future<void> hold;
    bool fail = false;
    Report retryPending() override
    {
        // Counted before the wait, so a test that sees the number rise knows the drain is now
        // inside its retry and held there.
        ++retries;
        if (hold.valid())
            hold.wait();
        if (fail)
            throw StateError(QStringLiteral("repair_failed"));
        return {};
    }
};
using SpecialtyRepairs = ScriptedRepairs<DentalSpecialtyLinkRepairService, DentalSpecialtyLinkRepairReport>;
using AppointmentRepairs = ScriptedRepairs<DentalAppointmentLinkRepairService, DentalAppointmentLinkRepairReport>;

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but not the
// calling test. The future is copied out first, so a drain started later does not change what is
// waited for.
template <typename Worker>
void waitForLastDrain(const Worker& worker)
{
    const auto drain = worker.lastDrain();
    ASSERT_TRUE(drain.has_value());
    drain->wait();
}

const Instant kResumedAt = Instant::fromUtc(2026, 5, 1, 6, 0, 0);

}  // namespace

// Expiry raises the generation once (its clear does not raise it again), clears the store's
// handler registry and tears the runtime down.
TEST(DentalRepositoryRuntime, WriterExpiryRaisesTheGenerationOnceAndTearsDown)
{
    int registryClears = 0;
    DentalRuntimeStoreHooks hooks;
    hooks.clearClinicalResourceHandlerRegistry = [&] { ++registryClears; };
    DentalRepositoryRuntime runtime(hooks);
    // Registered so that the teardown leaves a visible trace: the service must be gone afterwards.
    runtime.specialtyLinkRepairWorker().registerService(std::make_shared<SpecialtyRepairs>());

    runtime.expireDentalRuntimeWriters();
    EXPECT_EQ(runtime.generation(), 1u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 1u);
    // One expiry runs the hook twice, once for the expiry itself and once for the clear it
    // performs, although the generation rises by just one.
    EXPECT_EQ(registryClears, 2);
    EXPECT_EQ(runtime.specialtyLinkRepairWorkerGeneration(), 1u);
    EXPECT_EQ(runtime.specialtyLinkRepairWorker().service(), nullptr) << "a clear unregisters the repair services";
}

// Resume: with no deadline and no repair service nothing changes; a deadline expires the
// writers only once it is not later than the resume time; both workers are nudged.
TEST(DentalRepositoryRuntime, ResumeExpiresPastDeadlinesAndNudgesBothWorkers)
{
    DentalRepositoryRuntime runtime{DentalRuntimeStoreHooks{}};
    // The time is passed in, so the test compares exact instants and does not depend on the clock.
    runtime.resume(kResumedAt);
    EXPECT_EQ(runtime.generation(), 0u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 0u);
    EXPECT_EQ(runtime.appointmentLinkRepairWorkerGeneration(), 0u);
    EXPECT_EQ(runtime.specialtyLinkRepairWorkerGeneration(), 0u);
    EXPECT_FALSE(runtime.appointmentLinkRepairWorker().lastDrain().has_value());
    EXPECT_FALSE(runtime.specialtyLinkRepairWorker().lastDrain().has_value());

    runtime.setWriterDeadline(kResumedAt.plusMillis(1));
    runtime.resume(kResumedAt);
    EXPECT_EQ(runtime.generation(), 0u) << "a deadline still ahead keeps the writers";
    // A deadline equal to the resume time counts as passed; one millisecond later, as above, does
    // not.
    runtime.setWriterDeadline(kResumedAt);
    runtime.resume(kResumedAt);
    EXPECT_EQ(runtime.generation(), 1u);
    EXPECT_EQ(runtime.writeLeaseEpoch(), 1u);

    const auto specialty = std::make_shared<SpecialtyRepairs>();
    const auto appointments = std::make_shared<AppointmentRepairs>();
    // Removed before the services are registered: an expiry during the next resume would clear the
    // runtime and unregister them before they were nudged.
    runtime.setWriterDeadline(std::nullopt);
    runtime.specialtyLinkRepairWorker().registerService(specialty);
    runtime.appointmentLinkRepairWorker().registerService(appointments);
    runtime.resume(kResumedAt);
    waitForLastDrain(runtime.appointmentLinkRepairWorker());
    waitForLastDrain(runtime.specialtyLinkRepairWorker());
    EXPECT_EQ(appointments->retries, 1);
    EXPECT_EQ(specialty->retries, 1);
    EXPECT_FALSE(runtime.appointmentLinkRepairWorker().isRunning());
    EXPECT_FALSE(runtime.specialtyLinkRepairWorker().isRunning());
}

// One drain at a time; a failing retry still frees the worker; a drain whose service or
// generation is no longer the worker's retries nothing; a clear during a drain frees the worker
// for the next generation without the old drain taking the new one's flag.
TEST(DentalRepositoryRuntime, LinkRepairWorkersDrainOneAtATimeUnderTheirGeneration)
{
    DentalRepositoryRuntime runtime{DentalRuntimeStoreHooks{}};
    auto& worker = runtime.specialtyLinkRepairWorker();
    const auto repairs = std::make_shared<SpecialtyRepairs>();
    std::promise<void> release;
    repairs->hold = release.get_future().share();
    repairs->fail = true;
    worker.registerService(repairs);

    runtime.runDentalSpecialtyLinkRepairWorker();
    EXPECT_TRUE(worker.isRunning());
    // Kept before the second run, so the wait below is for the drain that is known to be held.
    const auto running = worker.lastDrain();
    runtime.runDentalSpecialtyLinkRepairWorker();
    release.set_value();
    running->wait();
    EXPECT_EQ(repairs->retries, 1) << "the second run found a drain running";
    EXPECT_FALSE(worker.isRunning()) << "a failed retry frees the worker";

    // The right service under a generation one too high, then the right generation with a service
    // that is not registered. Both must match, and both futures still complete, so nobody waits on
    // a stale drain for ever.
    runtime.drainDentalSpecialtyLinkRepairs(repairs, worker.generation() + 1).wait();
    runtime.drainDentalSpecialtyLinkRepairs(std::make_shared<SpecialtyRepairs>(), worker.generation()).wait();
    EXPECT_EQ(repairs->retries, 1) << "stale drains retry nothing";

    // A clear while a drain waits: the next generation's drain runs at once and keeps its flag
    // when the old drain ends.
    std::promise<void> releaseOld;
    // The hold and the fail flag are plain members, so they are changed here, after the earlier
    // drain has ended and before the next one starts.
    repairs->hold = releaseOld.get_future().share();
    repairs->fail = false;
    runtime.runDentalSpecialtyLinkRepairWorker();
    const auto old = worker.lastDrain();
    waitUntil([&] { return repairs->retries == 2; });  // the old drain is inside its retry
    // The clear unregisters the service as well as freeing the worker, so another one has to be
    // registered before the next run.
    runtime.clear();
    EXPECT_FALSE(worker.isRunning());
    const auto next = std::make_shared<SpecialtyRepairs>();
    std::promise<void> releaseNext;
    next->hold = releaseNext.get_future().share();
    worker.registerService(next);
    runtime.runDentalSpecialtyLinkRepairWorker();
    const auto current = worker.lastDrain();
    // The old drain is let go while the new one is still held. Released the other way round, the
    // flag would be down in any case and the check below would prove nothing.
    releaseOld.set_value();
    old->wait();
    EXPECT_TRUE(worker.isRunning()) << "the old drain leaves the new one's flag alone";
    releaseNext.set_value();
    current->wait();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(next->retries, 1);
}

// The appointment worker runs again when its service was replaced during a drain.
TEST(DentalRepositoryRuntime, TheAppointmentWorkerRestartsForANewService)
{
    DentalRepositoryRuntime runtime{DentalRuntimeStoreHooks{}};
    auto& worker = runtime.appointmentLinkRepairWorker();
    const auto first = std::make_shared<AppointmentRepairs>();
    std::promise<void> release;
    first->hold = release.get_future().share();
    worker.registerService(first);
    runtime.runDentalAppointmentLinkRepairWorker();
    const auto drain = worker.lastDrain();
    waitUntil([&] { return first->retries == 1; });  // the drain is inside its retry
    const auto second = std::make_shared<AppointmentRepairs>();
    // Replaced while the first service is inside its retry, so the running drain finds another
    // service registered when it ends.
    worker.registerService(second);
    release.set_value();
    drain->wait();
    // The restarted drain must already be the last one when the first drain's future is ready;
    // otherwise this would wait on the finished drain and the second service's count could still
    // be 0.
    waitForLastDrain(worker);
    EXPECT_EQ(first->retries, 1);
    EXPECT_EQ(second->retries, 1);
    EXPECT_FALSE(worker.isRunning());

    // The specialty worker does not restart itself.
    auto& specialty = runtime.specialtyLinkRepairWorker();
    // The same replacement during a held retry as above, but here the new service stays at 0
    // retries until something runs the worker again.
    const auto held = std::make_shared<SpecialtyRepairs>();
    std::promise<void> releaseHeld;
    held->hold = releaseHeld.get_future().share();
    specialty.registerService(held);
    runtime.runDentalSpecialtyLinkRepairWorker();
    const auto specialtyDrain = specialty.lastDrain();
    waitUntil([&] { return held->retries == 1; });
    const auto replacement = std::make_shared<SpecialtyRepairs>();
    specialty.registerService(replacement);
    releaseHeld.set_value();
    specialtyDrain->wait();
    EXPECT_EQ(replacement->retries, 0);
}

// The base services can be created directly, and their own retryPending throws; the scripted
// services in the tests above override it.
TEST(DentalRepositoryRuntime, RepairServicesOfThisBuildCannotRetry)
{
    EXPECT_EQ(thrownMessage<UnsupportedError>([] { (void)DentalSpecialtyLinkRepairService().retryPending(); }),
              QStringLiteral("dental_link_repair_unavailable"));
    EXPECT_EQ(thrownMessage<UnsupportedError>([] { (void)DentalAppointmentLinkRepairService().retryPending(); }),
              QStringLiteral("dental_link_repair_unavailable"));
}
