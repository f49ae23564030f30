/*
 * Runs one day's read through UiTask, drops the result if the feed was closed meanwhile, and
 * otherwise normalizes the rows and hands them to the callback for its kind. Construction, bus
 * events and timer ticks all go through refresh(), which does nothing once cancel() has set
 * _closed.
 */
#include "services/billing/billing_day_feed.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/app_event_bus.h"
#include "services/billing/billing_service.h"
#include "runtime/ui_task.h"

BillingDayFeed::BillingDayFeed(Kind kind, QDate day, Read read, AppEventBus* bus, QObject* parent)
    : QObject(parent), _kind(kind), _day(day), _read(std::move(read))
{
    refresh();
    // Without a bus the feed still works, driven by the timer alone.
    if (bus)
        _events = bus->onAny({QStringLiteral("bill_added"), QStringLiteral("bill_updated")},
                             [this](const AppEvent&) { refresh(); }, this);
    _timer.setInterval(refreshIntervalMs);
    connect(&_timer, &QTimer::timeout, this, &BillingDayFeed::refresh);
    _timer.start();
}

BillingDayFeed::~BillingDayFeed() { cancel(); }

void BillingDayFeed::cancel()
{
    if (_closed)
        return;
    _closed = true;
    _events.cancel();
    _timer.stop();
}

void BillingDayFeed::refresh()
{
    if (_closed)
        return;
    // The read gets copies of the function and the day, so its lambda does not reach into the
    // feed's members while it runs.
    auto read = _read;
    const QDate day = _day;
    // Refreshes are not queued behind each other: each delivers when its own read completes.
    UiTask::run(
        this, [read, day] { return read(day); },
        [this](UiTask::Outcome<QList<JsonObject>> outcome) {
            // cancel() does not stop a read already under way, so the flag is checked again before
            // delivery.
            if (_closed)
                return;
            if (!outcome.ok()) {
                const QString type = HalvyraError::typeNameOf(outcome.failure);
                if (_kind == Kind::summary) {
                    HV_DEBUG("[Billing] ", QStringLiteral("Error in watchDailySummary: ") + type);
                } else {
                    HV_DEBUG("[Billing] ", QStringLiteral("Error in watchBillsForDay: ") + type);
                    if (onError)
                        onError(type);
                }
                return;
            }
            deliver(*outcome.value);
        });
}

void BillingDayFeed::deliver(const QList<JsonObject>& rows)
{
    QList<JsonObject> normalized;
    normalized.reserve(rows.size());
    // Both kinds start from the same normalized rows, so dailySummary and Bill::fromJson see the
    // same keys.
    for (const auto& r : rows)
        normalized.append(BillingService::normalizeBillMap(r));
    if (_kind == Kind::summary) {
        if (onSummary)
            onSummary(BillingService::dailySummary(normalized));
        return;
    }
    std::vector<Bill> bills;
    bills.reserve(size_t(normalized.size()));
    for (const auto& m : normalized)
        bills.push_back(Bill::fromJson(m));
    if (onBills)
        onBills(bills);
}
