// The read binding, the local commit path and the sync bootstrap lifecycle over a real clinic
// schema: rows and their outbox events land together or not at all, and a write whose binding
// went stale writes nothing.

#include "support/local_db_test_features.h"
#include "local_db_test_fixture.h"
#include "local_db_test_support.h"

#include "runtime/halvyra_error.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/sync_state_bootstrapper.h"
#include "support/wait_until.h"

#include <future>
#include <thread>

using namespace local_db_service_test;

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kDevice = QStringLiteral("ABCD1234");

QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const HalvyraError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// A bootstrapper whose full bootstrap waits for the test, and can be told to fail; its clock
// preflight fails at once when made so.
class GatedBootstrapper final : public SyncStateBootstrapper {
public:
    GatedBootstrapper(QString token, bool preflightFails) : _token(std::move(token)), _preflightFails(preflightFails) {}
    const QString& ownerToken() const override { return _token; }
    void preflightClock() override
    {
        if (_preflightFails)
            throw StateError(QStringLiteral("bootstrap_clock_unsafe"));
    }
    void ensureComplete() override
    {
        gate.get_future().get();
        if (fail)
            throw StateError(QStringLiteral("bootstrap_seed_failed"));
    }
    std::promise<void> gate;
    std::atomic<bool> fail{false};

private:
    QString _token;
    bool _preflightFails;
};

class CommitPathTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
        sink = std::make_shared<Sink>();
        {
            auto s = sink;
            auto& h = dbFeatures;
            h.enqueueCommittedSyncEvents = [s](const QList<SyncEventRecord>& events) {
                std::lock_guard lock(s->mutex);
                for (const auto& e : events)
                    s->entityIds.append(e.entityId());
                s->delivered.notify_all();
            };
        }
        service->attachCommittedEventSink(&dbFeatures);
    }
    void bindIdentity()
    {
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("device_id"), kDevice);
    }
    // Bootstraps made from here on wait for release() (the first n of them).
    void gateBootstraps()
    {
        {
            auto& h = dbFeatures;
            h.makeSyncStateBootstrapper = [this](const SyncStateBootstrapper::Parameters& p) {
                auto b = std::make_shared<GatedBootstrapper>(p.ownerToken, preflightsFail.load());
                std::lock_guard lock(gatesMutex);
                gates.push_back(b);
                return b;
            };
        }
    }
    std::shared_ptr<GatedBootstrapper> gateAt(size_t i)
    {
        std::lock_guard lock(gatesMutex);
        return gates.at(i);
    }
    qint64 count(const QString& table)
    {
        return service->database()->queryValue(QStringLiteral("SELECT COUNT(*) FROM ") + table).toInteger();
    }
    std::optional<QString> row(const QString& key)
    {
        const auto rows =
            service->database()->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {key});
        return rows.isEmpty() ? std::nullopt : std::optional<QString>(rows.first().at(0).toText());
    }
    QStringList delivered()
    {
        std::lock_guard lock(sink->mutex);
        return sink->entityIds;
    }
    void waitForDelivery(qsizetype n)
    {
        std::unique_lock lock(sink->mutex);
        sink->delivered.wait(lock, [&] { return sink->entityIds.size() >= n; });
    }
    // A shared-setting mutation for batches: one row, one event.
    static void appendSetting(SyncMutationBatch& batch, const QString& key, const QString& value)
    {
        batch.appendMutation<bool>(
            SyncAction::upsert, key, SyncEntityType::sharedSetting,
            [key, value](const bool&, const SyncVersion&) {
                return SyncPayloadContracts::encodeUpsert(
                    SyncEntityType::sharedSetting, SyncStoredRow{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
            },
            [key, value](Database& tx, const SyncVersion&) {
                tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"), {key, value});
                return true;
            });
    }

    struct Sink {
        std::mutex mutex;
        std::condition_variable delivered;
        QStringList entityIds;
    };
    std::shared_ptr<Sink> sink;
    std::mutex gatesMutex;
    std::vector<std::shared_ptr<GatedBootstrapper>> gates;
    std::atomic<bool> preflightsFail{false};  // for the bootstrappers made from now on
};

}  // namespace

TEST_F(CommitPathTest, BoundSharedSettingWriteCommitsRowAndEventTogetherAndAStaleOneWritesNothing)
{
    bindIdentity();
    auto binding = service->captureReadBinding();
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->tenantNamespace(), kTenant);

    // The first commit installs the first lifecycle, which makes this binding stale.
    EXPECT_EQ(errorOf([&] {
                  SaveSettingOptions o;
                  o.binding = binding;
                  service->saveSetting(QStringLiteral("template_rx"), QStringLiteral("v0"), o);
              }),
              QStringLiteral("<no error>"));
    EXPECT_FALSE(service->isReadBindingCurrent(*binding));

    binding = service->captureReadBinding();
    ASSERT_TRUE(binding.has_value());
    SaveSettingOptions bound;
    bound.binding = binding;
    service->saveSetting(QStringLiteral("template_rx"), QStringLiteral("Take after food"), bound);
    EXPECT_EQ(row(QStringLiteral("template_rx")), QStringLiteral("Take after food"));
    const auto outbox = service->database()->query(
        QStringLiteral("SELECT entity_type, entity_id, action, status, payload, v2_clinic_id FROM drive_outbox ORDER BY rowid"));
    ASSERT_EQ(outbox.size(), 2);
    EXPECT_EQ(outbox.last().at(0).toText(), QStringLiteral("setting"));
    EXPECT_EQ(outbox.last().at(1).toText(), QStringLiteral("template_rx"));
    EXPECT_EQ(outbox.last().at(2).toText(), QStringLiteral("upsert"));
    EXPECT_EQ(outbox.last().at(3).toText(), QStringLiteral("pending"));
    EXPECT_EQ(outbox.last().at(4).toText(), QStringLiteral("{\"key\":\"template_rx\",\"value\":\"Take after food\"}"));
    EXPECT_EQ(outbox.last().at(5).toText(), kTenant);
    EXPECT_TRUE(service->isReadBindingCurrent(*binding));

    // A restore puts a handle in place (here the same file again): every earlier binding is
    // stale, and the bound write changes neither table.
    auto db = service->database();
    service->bindDatabase(nullptr);
    service->bindDatabase(db);
    const qint64 outboxBefore = count(QStringLiteral("drive_outbox"));
    const qint64 statesBefore = count(QStringLiteral("sync_entity_state"));
    EXPECT_FALSE(service->isReadBindingCurrent(*binding));
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_rx"), QStringLiteral("changed"), bound); }),
              QStringLiteral("cloud_sync_database_rebound"));
    EXPECT_EQ(row(QStringLiteral("template_rx")), QStringLiteral("Take after food"));
    EXPECT_EQ(count(QStringLiteral("drive_outbox")), outboxBefore);
    EXPECT_EQ(count(QStringLiteral("sync_entity_state")), statesBefore);

    // Unbound, the same write goes through. A first bootstrap still running at the rebind fails
    // as stale, and its lifecycle is dropped at a moment of its own: before the write's
    // configuration, between it and the wait, or after; the write goes through each time.
    service->saveSetting(QStringLiteral("template_rx"), QStringLiteral("changed"));
    EXPECT_EQ(count(QStringLiteral("drive_outbox")), outboxBefore + 1);
}

TEST_F(CommitPathTest, RemovingASharedSettingRecordsADeleteAtTheVersionTime)
{
    bindIdentity();
    service->saveSetting(QStringLiteral("dismiss_banner"), QStringLiteral("1"));
    service->removeSetting(QStringLiteral("dismiss_banner"));
    EXPECT_EQ(row(QStringLiteral("dismiss_banner")), std::nullopt);
    const auto rows = service->database()->query(
        QStringLiteral("SELECT action, payload, version FROM drive_outbox ORDER BY rowid DESC LIMIT 1"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].at(0).toText(), QStringLiteral("delete"));
    const SyncVersion version = SyncVersion::parse(rows[0].at(2).toText());
    EXPECT_EQ(rows[0].at(1).toText(),
              QStringLiteral("{\"deleted_at\":\"") + SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(version.physicalMicros()))
                  + QStringLiteral("\",\"key\":\"dismiss_banner\"}"));
}

TEST_F(CommitPathTest, TheGateRefusesAnIncompleteIdentityAndNeverMintsADeviceId)
{
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_a"), QStringLiteral("v")); }),
              QStringLiteral("A bound local tenant identity is required before clinical writes."));
    service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_a"), QStringLiteral("v")); }),
              QStringLiteral("A stable local device identity is required before clinical writes."));
    EXPECT_EQ(row(QStringLiteral("device_id")), std::nullopt);
    EXPECT_EQ(row(QStringLiteral("template_a")), std::nullopt);
    EXPECT_EQ(count(QStringLiteral("drive_outbox")), 0);
    EXPECT_EQ(service->syncLifecycle().current(), nullptr);

    service->bindDatabase(nullptr);
    EXPECT_EQ(errorOf([&] { service->commitPath().localMutationLifecycle(); }),
              QStringLiteral("Local database is unavailable."));
    // Settings writes with the database closed fail instead of doing nothing.
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("device_id"), kDevice); }),
              QStringLiteral("Local database is unavailable."));
    EXPECT_EQ(errorOf([&] { service->removeSetting(QStringLiteral("device_id")); }),
              QStringLiteral("Local database is unavailable."));
    EXPECT_EQ(errorOf([&] { service->getDeviceId(); }), QStringLiteral("Local database is unavailable."));
}

TEST_F(CommitPathTest, ABatchCommitsEveryMutationOrNone)
{
    bindIdentity();
    service->commitPath().commitLocalBatch<int>([](SyncMutationBatch& batch) {
        for (const char* key : {"template_1", "template_2", "template_3"})
            appendSetting(batch, QString::fromLatin1(key), QStringLiteral("v"));
        return 3;
    });
    EXPECT_EQ(count(QStringLiteral("drive_outbox")), 3);
    EXPECT_EQ(row(QStringLiteral("template_3")), QStringLiteral("v"));

    EXPECT_EQ(errorOf([&] {
                  service->commitPath().commitLocalBatch<int>([](SyncMutationBatch& batch) {
                      appendSetting(batch, QStringLiteral("template_4"), QStringLiteral("v"));
                      appendSetting(batch, QStringLiteral("template_5"), QStringLiteral("v"));
                      throw StateError(QStringLiteral("third_mutation_failed"));
                      return 0;
                  });
              }),
              QStringLiteral("third_mutation_failed"));
    EXPECT_EQ(count(QStringLiteral("drive_outbox")), 3);
    EXPECT_EQ(row(QStringLiteral("template_4")), std::nullopt);

    // A fence that answers false rolls back the row with its event.
    LocalCommitOptions fenced;
    fenced.postWriteFence = [](Database&) { return false; };
    EXPECT_EQ(errorOf([&] {
                  service->commitPath().commitLocalMutation<bool>(
                      SyncAction::upsert, QStringLiteral("template_6"), SyncEntityType::sharedSetting,
                      [](const bool&, const SyncVersion&) {
                          return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting,
                                                                    SyncStoredRow{{QStringLiteral("key"), QStringLiteral("template_6")},
                                                                                  {QStringLiteral("value"), QStringLiteral("v")}});
                      },
                      [](Database& tx, const SyncVersion&) {
                          tx.execute(QStringLiteral("INSERT INTO device_settings VALUES ('template_6', 'v')"));
                          return true;
                      },
                      fenced);
              }),
              QStringLiteral("sync_mutation_post_write_fence_denied"));
    EXPECT_EQ(row(QStringLiteral("template_6")), std::nullopt);
    EXPECT_EQ(count(QStringLiteral("drive_outbox")), 3);
}

TEST_F(CommitPathTest, BindingsFollowTheTenantTheLifecycleAndTheTransition)
{
    bindIdentity();
    ASSERT_TRUE(service->configureSyncBootstrapIfBound());
    const auto lifecycle = service->syncLifecycle().current();
    // Unchanged identity: nothing is rebuilt.
    ASSERT_TRUE(service->configureSyncBootstrapIfBound());
    EXPECT_EQ(service->syncLifecycle().current(), lifecycle);

    auto binding = service->captureReadBinding();
    ASSERT_TRUE(binding.has_value());
    // The stored tenant changes while the lifecycle still names the old one.
    service->database()->execute(QStringLiteral("UPDATE device_settings SET value = ?1 WHERE key = ?2"),
                                 {QStringLiteral("7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f"),
                                  QStringLiteral("local_data_tenant_namespace")});
    EXPECT_TRUE(service->isReadBindingCurrent(*binding));
    EXPECT_FALSE(service->database()->transaction(
        [&](Database& tx) { return service->commitPath().isReadBindingCurrentInTransaction(*binding, tx); }));
    service->database()->execute(QStringLiteral("UPDATE device_settings SET value = ?1 WHERE key = ?2"),
                                 {kTenant, QStringLiteral("local_data_tenant_namespace")});

    // A forced configuration builds a new lifecycle: bindings captured before are stale.
    const int eventsBefore = pumpBindingEvents();
    ASSERT_TRUE(service->configureSyncBootstrapIfBound(true));
    EXPECT_NE(service->syncLifecycle().current(), lifecycle);
    EXPECT_FALSE(service->isReadBindingCurrent(*binding));
    EXPECT_GT(pumpBindingEvents(), eventsBefore);
    // The new lifecycle's bootstrap runs on its activation chain: let it finish before the
    // transition below, so that nothing but the transition moves the binding.
    service->waitForSyncStateBootstrap();

    binding = service->captureReadBinding();
    ASSERT_TRUE(binding.has_value());
    LocalDbCommitPath& path = service->commitPath();
    path.setTenantBindingTransitionActive(true);
    EXPECT_FALSE(service->captureReadBinding().has_value());
    EXPECT_FALSE(service->isReadBindingCurrent(*binding));
    EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_a"), QStringLiteral("v")); }),
              QStringLiteral("cloud_sync_binding_transition"));
    path.setTenantBindingTransitionActive(false);
    EXPECT_TRUE(service->isReadBindingCurrent(*binding));
}

TEST_F(CommitPathTest, CriticalSectionsRunInQueueOrderAndAFailureStopsOnlyItsOwnCaller)
{
    bindIdentity();
    auto binding = service->captureReadBinding();
    ASSERT_TRUE(binding.has_value());
    LocalDbCommitPath& path = service->commitPath();
    std::promise<void> release;
    std::promise<void> entered;
    std::mutex orderMutex;
    QStringList order;
    auto note = [&](const QString& what) {
        std::lock_guard lock(orderMutex);
        order.append(what);
    };

    std::thread step([&] {
        path.runTenantBindingTransitionCriticalSection([&] {
            entered.set_value();
            release.get_future().get();
            note(QStringLiteral("binding step"));
        });
    });
    entered.get_future().get();
    std::promise<QString> firstOutcome;
    std::thread first([&] {
        firstOutcome.set_value(errorOf([&] {
            path.runBoundLocalCommit(binding, [&] {
                note(QStringLiteral("first"));
                throw StateError(QStringLiteral("first_failed"));
            });
        }));
    });
    waitUntil([&] { return path.criticalSectionCount() == 2; });
    std::thread second([&] { path.runBoundLocalCommit(binding, [&] { note(QStringLiteral("second")); }); });
    waitUntil([&] { return path.criticalSectionCount() == 3; });
    release.set_value();
    step.join();
    first.join();
    second.join();
    EXPECT_EQ(firstOutcome.get_future().get(), QStringLiteral("first_failed"));
    EXPECT_EQ(order, (QStringList{QStringLiteral("binding step"), QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(path.criticalSectionCount(), 0);
}

TEST_F(CommitPathTest, CommittedEventsReachLanPeersOnlyAfterTheBootstrapOfTheCurrentLifecycle)
{
    gateBootstraps();
    bindIdentity();
    // The write waits for the preflight only; its event is held until the bootstrap completes.
    service->saveSetting(QStringLiteral("template_held"), QStringLiteral("v"));
    EXPECT_EQ(row(QStringLiteral("template_held")), QStringLiteral("v"));
    EXPECT_TRUE(delivered().isEmpty());
    gateAt(0)->gate.set_value();
    waitForDelivery(1);
    EXPECT_EQ(delivered(), QStringList{QStringLiteral("template_held")});

    // A lifecycle replaced before its bootstrap completed never delivers.
    ASSERT_TRUE(service->configureSyncBootstrapIfBound(true));
    service->saveSetting(QStringLiteral("template_dropped"), QStringLiteral("v"));
    ASSERT_TRUE(service->configureSyncBootstrapIfBound(true));
    gateAt(1)->gate.set_value();
    gateAt(2)->gate.set_value();
    service->waitForSyncStateBootstrap();
    service->saveSetting(QStringLiteral("template_after"), QStringLiteral("v"));
    waitForDelivery(2);
    EXPECT_EQ(delivered(), (QStringList{QStringLiteral("template_held"), QStringLiteral("template_after")}));
}

TEST_F(CommitPathTest, ATransactionAskingForItsLifecycleDoesNotWaitForAConfigurationThatWaitsForIt)
{
    bindIdentity();
    ASSERT_NE(service->localMutationLifecycle(), nullptr);
    // Another thread enters the configuration and then reads a setting, which waits for the
    // worker; the worker meanwhile runs a transaction that asks for the lifecycle again.
    std::thread other;
    std::shared_ptr<const LocalMutationLifecycle> inside;
    auto done = std::async(std::launch::async, [&] {
        service->database()->transaction([&](Database&) {
            other = std::thread([this] { (void)service->commitPath().loadAuthenticatedSyncTenantBinding(); });
            while (!service->syncLifecycle().configurationsQueued())
                std::this_thread::yield();
            inside = service->localMutationLifecycle();
        });
    });
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the transaction waits for the configuration that waits for it";
        std::_Exit(1);  // nothing can end the two threads now
    }
    done.get();
    other.join();
    EXPECT_NE(inside, nullptr);
}

TEST_F(CommitPathTest, AFailedBootstrapDropsItsLifecycleAndTheNextUseBuildsAnother)
{
    gateBootstraps();
    bindIdentity();
    service->saveSetting(QStringLiteral("template_a"), QStringLiteral("v"));  // after the preflight
    const auto failed = service->syncLifecycle().current();
    local_db_test::DebugCapture log;
    gateAt(0)->fail = true;
    gateAt(0)->gate.set_value();
    EXPECT_EQ(errorOf([&] { failed->completion().get(); }), QStringLiteral("bootstrap_seed_failed"));
    // The drop runs on the activation chain right after the bootstrap; the next waiter sees
    // either the failure or a new lifecycle, never the failed one. The drop says why.
    waitUntil([&] { return service->syncLifecycle().current() != failed; });
    const QString why = QStringLiteral("[SyncBootstrap] bootstrap failed (StateError: bootstrap_seed_failed), lifecycle dropped");
    waitUntil([&] { return log.contains(why); });
    dbFeatures.makeSyncStateBootstrapper = &SqliteSyncStateBootstrapFactory::make;
    EXPECT_NO_THROW(service->waitForSyncStateBootstrap());
    EXPECT_NE(service->syncLifecycle().current(), failed);
    EXPECT_NE(service->syncLifecycle().current(), nullptr);
    EXPECT_EQ(row(QStringLiteral("template_a")), QStringLiteral("v"));
}

// The lifecycle a write's configuration answers fails and is dropped before the write looks at
// it. The write gets what it would have got a moment earlier: the failure of the preflight it
// waits for, or, when that passed and only the full bootstrap failed, a new lifecycle; never the
// sentence for a clinic without a bound identity.
TEST_F(CommitPathTest, AWriteWhoseLifecycleFailsRightAfterItsConfigurationGetsTheFailureOrANewLifecycle)
{
    const auto gated = [](const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle) {
        return std::dynamic_pointer_cast<GatedBootstrapper>(lifecycle->bootstrapper());
    };
    struct Case {
        const char* name;
        bool preflightFails;
        QString outcome;
    };
    for (const Case& c : {Case{"the preflight fails", true, QStringLiteral("bootstrap_clock_unsafe")},
                          Case{"the full bootstrap fails", false, QStringLiteral("<no error>")}}) {
        SCOPED_TRACE(c.name);
        // The same device started afresh, every bootstrap of it gated (the open's too).
        preflightsFail = c.preflightFails;
        makeService();
        gateBootstraps();
        service->init();
        bindIdentity();
        // With a preflight that passes, a first write leaves a lifecycle whose full bootstrap waits.
        std::shared_ptr<const SyncBootstrapLifecycle> first;
        if (!c.preflightFails) {
            service->saveSetting(QStringLiteral("template_first"), QStringLiteral("v"));
            first = service->syncLifecycle().current();
            ASSERT_NE(first, nullptr);
            ASSERT_NE(gated(first), nullptr);
        }
        int configurations = 0;
        service->syncLifecycle().setAfterConfigurationStep([&] {
            if (++configurations > 1)
                return;
            if (first) {
                gated(first)->fail = true;
                gated(first)->gate.set_value();
            }
            // The completion handler drops the failed lifecycle on the activation chain.
            waitUntil([&] { return service->syncLifecycle().current() == nullptr; });
        });
        EXPECT_EQ(errorOf([&] { service->saveSetting(QStringLiteral("template_w"), QStringLiteral("v")); }), c.outcome);
        service->syncLifecycle().setAfterConfigurationStep(nullptr);
        const auto now = service->syncLifecycle().current();
        if (c.preflightFails) {
            EXPECT_EQ(row(QStringLiteral("template_w")), std::nullopt);
            EXPECT_EQ(now, nullptr);
        } else {
            // Written under the lifecycle the next round built.
            EXPECT_EQ(row(QStringLiteral("template_w")), QStringLiteral("v"));
            EXPECT_EQ(configurations, 2);
            ASSERT_NE(now, nullptr);
            EXPECT_NE(now, first);
            gated(now)->gate.set_value();
            EXPECT_NO_THROW(service->waitForSyncStateBootstrap());
        }
    }
}

TEST_F(CommitPathTest, ALoadedTenantBindingNamesTheLifecycleTenants)
{
    bindIdentity();
    const SyncTenantBinding binding = service->commitPath().loadAuthenticatedSyncTenantBinding();
    EXPECT_EQ(binding.primaryTenantNamespace, kTenant);
    EXPECT_EQ(binding.acceptedTenantNamespaces, QStringList{kTenant});
}
