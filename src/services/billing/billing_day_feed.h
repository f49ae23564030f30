#pragma once

#include "models/bill.h"
#include "runtime/json_value.h"
#include "services/app_event_subscription.h"

#include <QDate>
#include <QObject>
#include <QTimer>
#include <functional>
#include <vector>

class AppEventBus;

// A live feed over one local calendar day of bills: refreshed at once, on every "bill_added" or
// "bill_updated" of the bus and every 15 seconds. Each refresh reads the day again off the UI
// thread and delivers when its read completes; nothing is delivered once cancelled (deleting the
// feed cancels it). The summary feed delivers the daily summary map, the bill feed the day's
// bills in the store's order; a failed read reaches onError for the bill feed only.
class BillingDayFeed : public QObject {
    Q_OBJECT
public:
    enum class Kind { summary, bills };
    using Read = std::function<QList<JsonObject>(QDate day)>;
    static constexpr int refreshIntervalMs = 15000;

    BillingDayFeed(Kind kind, QDate day, Read read, AppEventBus* bus, QObject* parent = nullptr);
    ~BillingDayFeed() override;

    std::function<void(const JsonObject& summary)> onSummary;
    std::function<void(const std::vector<Bill>& bills)> onBills;
    std::function<void(const QString& failureType)> onError;

    Kind kind() const { return _kind; }
    QDate day() const { return _day; }
    bool isClosed() const { return _closed; }
    const QTimer& timer() const { return _timer; }
    void refresh();
    void cancel();

private:
    void deliver(const QList<JsonObject>& rows);

    Kind _kind;
    QDate _day;
    Read _read;
    QTimer _timer;
    AppEventSubscription _events;
    bool _closed = false;
};
