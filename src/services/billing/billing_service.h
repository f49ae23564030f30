#pragma once

#include "models/bill.h"
#include "runtime/json_value.h"

#include <QDate>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class AppEventBus;
class BillPaymentGuard;
class BillStore;
class BillingDayFeed;
class QObject;

// The result of a payment status change: whether the store changed the bill, and the guard's
// denial code when the guard refused (none in every other case).
struct BillStatusChange {
    bool changed = false;
    std::optional<QString> reason;
};

// The one service between the billing screens and the bill store: saves new bills, offers the
// live feeds of one day (summary and bills), stores a bill as seen and changes a payment status
// under the privileged-action guard. Keeps no data of its own. Its operations are synchronous
// (screens run them off the UI thread); the feeds live on the UI thread.
class BillingService {
public:
    struct Dependencies {
        std::function<BillStore*()> store;  // null while no clinic database is open
        std::shared_ptr<BillPaymentGuard> guard;
        AppEventBus* bus = nullptr;  // default: one the service owns (no other listener)
    };

    explicit BillingService(Dependencies dependencies);

    // Refuses a bill without a chart number (ArgumentError "patientId"). A bill saved "Paid" is
    // sealed by the guard first and stored with its receipt; a refusal (BillPaymentRefused)
    // saves nothing.
    void saveBill(const Bill& bill);
    // Stores the bill as seen; failures are logged and swallowed.
    void markAsSeen(const Bill& bill);
    BillStatusChange updateBillStatus(const QString& billId, const QString& newStatus);

    // The patient's live bills, newest first (empty while no clinic database is open).
    QList<JsonObject> billsForPatient(const QString& patientNumber) const;

    // The day's totals; empty for a signed-in user the staff roster does not let see the clinic's
    // financial totals. A payment change (a bill saved paid, a status change) is entered in the
    // access log as "change_bill_payment" for the signed-in user.
    BillingDayFeed* watchDailySummary(QDate day, QObject* parent);
    BillingDayFeed* watchBillsForDay(QDate day, QObject* parent);

    static JsonObject normalizeBillMap(const JsonObject& map);
    // Over the day's normalised bill maps, all ten keys.
    static JsonObject dailySummary(const QList<JsonObject>& bills);
    // The one reading of "paid": the status text, trimmed, equals "paid" in any case.
    static bool isPaid(const JsonValue& status);
    static bool isPaid(const QString& status);
    // An amount: a number as is, a text read as a decimal number, anything else 0.
    static double amountOf(const JsonValue& amount);
    // The visit type a bill map names (index, its digit text or its name), or none.
    static std::optional<BillType> typeOf(const JsonValue& type);

private:
    BillStore& requireStore() const;
    QList<JsonObject> readDay(QDate day) const;

    Dependencies _deps;
    std::shared_ptr<AppEventBus> _ownedBus;  // the bus when none was given
};
