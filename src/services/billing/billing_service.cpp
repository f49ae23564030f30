/*
 * Saves bills, changes their payment status and builds the live day feeds on top of a store that
 * may be absent. A change to paid through saveBill, and any change through updateBillStatus, first
 * obtains a receipt from the guard and only then touches the store, which gets the receipt along
 * with the change. Reads give an empty list without a store, while writes go through
 * requireStore() and fail. The static helpers bring stored rows to one shape and total them, and
 * the day feeds use them on each delivery.
 */
#include "services/billing/billing_service.h"

#include "services/clinic_users/clinic_user_store.h"

#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/billing/bill_payment_guard.h"
#include "services/bills/bill_payment_refused.h"
#include "services/billing/billing_day_feed.h"
#include "services/bills/bill_store.h"
#include "utils/clinic_date_time.h"
#include "utils/clinic_date_utils.h"
#include "utils/value_text.h"


namespace {

const QString kPaymentChangeAction = QStringLiteral("change_bill_payment");

const QString kPaid = QStringLiteral("Paid");

}  // namespace

BillingService::BillingService(Dependencies dependencies) : _deps(std::move(dependencies))
{
    // After construction guard and bus are both non-null, so the other methods use them unchecked.
    // A bus created here is kept alive by _ownedBus, as _deps.bus is only a raw pointer.
    if (!_deps.guard)
        _deps.guard = BillPaymentGuard::unavailable();
    if (!_deps.bus) {
        _ownedBus = std::make_shared<AppEventBus>();
        _deps.bus = _ownedBus.get();
    }
}

BillStore& BillingService::requireStore() const
{
    // The store is asked for on each call rather than kept, so one that appears or goes away later
    // is noticed. Both an empty provider and a null result count as unavailable.
    BillStore* store = _deps.store ? _deps.store() : nullptr;
    if (!store)
        throw StateError(QStringLiteral("Local database is unavailable."));
    return *store;
}

QList<JsonObject> BillingService::readDay(QDate day) const
{
    BillStore* store = _deps.store ? _deps.store() : nullptr;
    if (!store)
        return {};
    return store->getBillsForDay(ClinicDateTime::localMidnight(day));
}

QList<JsonObject> BillingService::billsForPatient(const QString& patientNumber) const
{
    BillStore* store = _deps.store ? _deps.store() : nullptr;
    return store ? store->getBillsForPatient(patientNumber) : QList<JsonObject>{};
}

void BillingService::saveBill(const Bill& bill)
{
    try {
        // Thrown inside the try so that this rejection is logged like any other failure before it
        // reaches the caller. A patient id of only blanks counts as empty.
        if (TextUtils::trim(bill.patientId()).isEmpty())
            throw ArgumentError(QStringLiteral("patientId"), QStringLiteral("A bill needs the patient's chart number."));
        JsonObject map = bill.toJson();
        BillStore& store = requireStore();
        if (!isPaid(bill.status())) {
            store.saveBill(map);
            return;
        }
        // A bill is never stored as paid without a sealed receipt: the guard seals first, then
        // the bill, its "Paid" status and the receipt are stored in one transaction, so a failure
        // leaves nothing behind that a second save would duplicate.
        const BillStatusReceipt receipt = _deps.guard->sealPaymentChange(bill.id(), kPaid);
        // A false result becomes an exception; otherwise the caller would take an unrecorded
        // payment for a saved one, and the action would be recorded below.
        if (!store.savePaidBill(map, receipt))
            throw StateError(QStringLiteral("bill_payment_not_recorded"));
        // Who marked it paid, beside the sealed receipt.
        ClinicUserStore::shared().record(kPaymentChangeAction, QStringLiteral("bill"), bill.id());
    } catch (...) {
        HV_DEBUG("[Billing] ", QStringLiteral("Error saving bill: ") + HalvyraError::typeNameOf(std::current_exception()));
        throw;
    }
}

void BillingService::markAsSeen(const Bill& bill)
{
    if (bill.isSeen())
        return;
    try {
        // A failure is logged and swallowed here, unlike in saveBill: the caller is not told that
        // the mark was not stored.
        requireStore().markBillSeen(bill.id());
    } catch (...) {
        HV_DEBUG("[Billing] ", QStringLiteral("Error marking bill as seen: ") + HalvyraError::typeNameOf(std::current_exception()));
    }
}

BillStatusChange BillingService::updateBillStatus(const QString& billId, const QString& newStatus)
{
    BillStatusReceipt receipt;
    try {
        // An id with blanks around it is refused rather than trimmed, so the receipt is sealed for
        // exactly the id that the store is then given: "B7" passes, "B7 " gives invalid_target.
        if (TextUtils::trim(billId).isEmpty() || billId != TextUtils::trim(billId))
            throw BillPaymentRefused(QStringLiteral("invalid_target"));
        receipt = _deps.guard->sealPaymentChange(billId, newStatus);
    } catch (const BillPaymentRefused& refused) {
        HV_DEBUG("[Billing] ", QStringLiteral("Payment change refused: ") + refused.code());
        return BillStatusChange{false, refused.code()};
    }
    try {
        const bool changed = requireStore().updateBillStatus(billId, newStatus, receipt);
        // The action is recorded only when the store reports a change. A false result without an
        // exception comes back as changed = false with no refusal code.
        if (changed)
            ClinicUserStore::shared().record(kPaymentChangeAction, QStringLiteral("bill"), billId);
        return BillStatusChange{changed, std::nullopt};
    } catch (...) {
        HV_DEBUG("[Billing] ", QStringLiteral("Error updating bill status: ") + HalvyraError::typeNameOf(std::current_exception()));
        return BillStatusChange{};
    }
}

BillingDayFeed* BillingService::watchDailySummary(QDate day, QObject* parent)
{
    // The day's totals are the clinic's financial totals: computed only for whom the staff
    // roster lets see them (everyone on a device without one).
    return new BillingDayFeed(
        BillingDayFeed::Kind::summary, day,
        [this](QDate d) {
            // Checked inside the read, so each refresh asks again and a changed permission takes
            // effect at the next one. Without the permission the feed still delivers a summary,
            // with every amount and count at zero.
            if (!ClinicUserStore::shared().can(ClinicCapability::viewFinancialTotals))
                return QList<JsonObject>{};
            return readDay(d);
        },
        _deps.bus, parent);
}

BillingDayFeed* BillingService::watchBillsForDay(QDate day, QObject* parent)
{
    return new BillingDayFeed(BillingDayFeed::Kind::bills, day, [this](QDate d) { return readDay(d); }, _deps.bus, parent);
}

JsonObject BillingService::normalizeBillMap(const JsonObject& map)
{
    JsonObject out = map;
    static const std::pair<const char*, const char*> aliases[] = {
        {"invoice_no", "invoiceNo"},     {"transaction_id", "transactionId"},   {"patient_id", "patientId"},
        {"patient_name", "patientName"}, {"patient_phone", "patientPhone"},     {"payment_mode", "paymentMode"},
        {"consulting_doctor", "consultingDoctor"}, {"referred_by", "referredBy"}, {"created_by", "createdBy"},
        {"is_seen", "isSeen"},
    };
    // A camelCase key that is already present wins, even if its value is null, and the snake_case
    // key stays in the map. So {"patient_id": "7"} gains patientId "7" and keeps patient_id.
    for (const auto& [snake, camel] : aliases) {
        const QString s = QString::fromLatin1(snake);
        const QString c = QString::fromLatin1(camel);
        if (!out.contains(c) && out.contains(s))
            out.insert(c, out.value(s));
    }
    // The time of day is dropped: a date that parses is rewritten as local midnight of its day.
    // One that does not parse is left as it was.
    if (const auto date = ClinicDateUtils::parseDate(out.value(QStringLiteral("date"))))
        out.insert(QStringLiteral("date"), ClinicDateUtils::storageDateTime(ClinicDateTime::localMidnight(*date)));
    // Only text is converted: "1" and "TRUE" become true, any other text becomes false. Numbers
    // and booleans pass through, which is why dailySummary accepts both 1 and true.
    if (const JsonValue* seen = out.find(QStringLiteral("isSeen")); seen && seen->isString()) {
        const QString t = seen->toString();
        out.insert(QStringLiteral("isSeen"), t == u"1" || t.toLower() == u"true");
    }
    return out;
}

double BillingService::amountOf(const JsonValue& v)
{
    if (v.isNumber())
        return v.toReal();
    // Text that parseReal cannot read counts as 0.0, so one bad amount does not stop a whole day's
    // summary.
    if (v.isString())
        return ValueText::parseReal(TextUtils::trim(v.toString())).value_or(0.0);
    return 0.0;
}

// Blanks and letter case are ignored, so " PAID " is paid. saveBill relies on this to decide
// whether a receipt is needed.
bool BillingService::isPaid(const QString& status) { return TextUtils::trim(status).toLower() == u"paid"; }

bool BillingService::isPaid(const JsonValue& status)
{
    if (status.isNull())
        return false;
    return isPaid(status.isString() ? status.toString() : ValueText::of(status));
}

std::optional<BillType> BillingService::typeOf(const JsonValue& type)
{
    std::optional<std::int64_t> index;
    if (type.isInteger())
        index = type.toInteger();
    else if (type.isString()) {
        const QString t = type.toString();
        if (t == u"newPatient")
            return BillType::newPatient;
        if (t == u"oldPatient")
            return BillType::oldPatient;
        if (t == u"freePatient")
            return BillType::freePatient;
        // The names above match exactly, including case; other text is tried as an index, so " 2 "
        // ends up as 2.
        index = ValueText::parseInteger(TextUtils::trim(t));
    }
    // The range check must come before the cast, since dailySummary uses the result as an index
    // into arrays of three. An index of 3 or -1 gives no type.
    if (index && *index >= 0 && *index <= 2)
        return BillType(*index);
    return std::nullopt;
}

JsonObject BillingService::dailySummary(const QList<JsonObject>& bills)
{
    double total = 0, cash = 0, upi = 0, pending = 0;
    std::int64_t counts[3] = {0, 0, 0};
    std::int64_t unseen[3] = {0, 0, 0};
    // Paid 500 by Cash, paid 300 by UPI and an unpaid 200 give total 800, cash 500, UPI 300 and
    // pending 200. The total covers paid bills only.
    for (const auto& b : bills) {
        const double amount = amountOf(b.value(QStringLiteral("amount")));
        if (isPaid(b.value(QStringLiteral("status")))) {
            total += amount;
            const JsonValue& mode = b.value(QStringLiteral("paymentMode"));
            // Modes are compared exactly. A paid bill with another mode, or none, adds to the
            // total alone, so cash and UPI need not sum to it.
            if (mode.isString() && mode.toString() == u"Cash")
                cash += amount;
            if (mode.isString() && mode.toString() == u"UPI")
                upi += amount;
        } else {
            pending += amount;
        }
        // A bill without a recognizable type is left out of the counts, though its amount has
        // already been added above.
        if (const auto type = typeOf(b.value(QStringLiteral("type")))) {
            const int i = int(*type);
            ++counts[i];
            const JsonValue& seen = b.value(QStringLiteral("isSeen"));
            // Seen means integer 1 or true; everything else, a missing value included, counts as
            // unseen.
            if (!((seen.isInteger() && seen.toInteger() == 1) || (seen.isBool() && seen.toBool())))
                ++unseen[i];
        }
    }
    return JsonObject{
        {QStringLiteral("totalAmount"), total},      {QStringLiteral("cashAmount"), cash},
        {QStringLiteral("upiAmount"), upi},          {QStringLiteral("pendingAmount"), pending},
        {QStringLiteral("newCount"), counts[0]},     {QStringLiteral("oldCount"), counts[1]},
        {QStringLiteral("freeCount"), counts[2]},    {QStringLiteral("newUnseen"), unseen[0]},
        {QStringLiteral("oldUnseen"), unseen[1]},    {QStringLiteral("freeUnseen"), unseen[2]},
    };
}
