/*
 * Wires the message log, the messaging limits and the outreach lists to one test device, so that
 * tests exercise the real stores over a real database. The stores reach the device through
 * callbacks that look at its state on each call. A test can therefore close the database or stale
 * the binding after construction and see the next call react.
 */
#pragma once

#include "services/outreach/message_log_store.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/outreach/outreach_lists.h"
#include "services/patients/patient_store_fixture.h"

#include <atomic>
#include <memory>

namespace outreachtest {

using patienttest::Device;

// One device's outreach records over the patient fixture's database, event store, bus and
// clock; its read binding goes stale when `current` is cleared.
struct Outreach {
    explicit Outreach(Device& d) : device(d)
    {
        LocalRecordContext ctx;
        ctx.database = [this]() -> std::shared_ptr<Database> { return device.open ? device.db : nullptr; };
        // The event store's batch call is used with a result type, so the body, which returns
        // nothing, is wrapped to return a dummy zero.
        ctx.runLocalBatch = [this](const std::function<void(SyncMutationBatch&)>& body) {
            device.store->commitBatchWithEvents<int>([&](SyncMutationBatch& batch) {
                body(batch);
                return 0;
            });
        };
        ctx.localEventStore = [this] { return device.store; };
        ctx.bus = &device.bus;
        ctx.clock = device.clock;
        logs = std::make_unique<MessageLogStore>(ctx);
        limits = std::make_unique<MessagingLimitsStore>(ctx, [this] { return binding(); });
        // Built last because it takes references to the other two; the members are declared in the
        // same order, so it is also destroyed first.
        lists = std::make_unique<OutreachLists>(ctx, *logs, *limits);
    }

    std::optional<LocalWriteBinding> binding()
    {
        if (!device.open)
            return std::nullopt;
        LocalWriteBinding b;
        b.database = device.db;
        // Both checks capture `this`, so a binding must not be used after its Outreach is gone.
        b.isCurrent = [this] { return current.load(); };
        b.isCurrentInTransaction = [this](Database&) { return current.load(); };
        return b;
    }
    std::optional<QString> setting(const QString& key) { return device.setting(key); }

    Device& device;
    std::atomic<bool> current{true};
    std::unique_ptr<MessageLogStore> logs;
    std::unique_ptr<MessagingLimitsStore> limits;
    std::unique_ptr<OutreachLists> lists;
};

class OutreachTest : public patienttest::PatientStoreTest {
protected:
    void SetUp() override
    {
        patienttest::PatientStoreTest::SetUp();
        out = std::make_unique<Outreach>(*device);
    }
    void TearDown() override
    {
        // Released before the base tears down the device it refers to.
        out.reset();
        patienttest::PatientStoreTest::TearDown();
    }

    std::unique_ptr<Outreach> out;
};

// Returns a marker text when nothing is thrown, so the comparison fails readably. An exception of
// another type is not caught and fails the test.
template <class E, class F>
QString thrownMessage(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return QStringLiteral("<nothing thrown>");
}

}  // namespace outreachtest
