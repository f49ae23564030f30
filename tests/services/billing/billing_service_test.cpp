/*
 * Runs BillingService over a real BillStore in a temporary database, with the payment guard
 * replaced by a fake that numbers its receipts. A save or status change passes through the service
 * to the store, and the tests then read back the bill rows, receipts and outbox events to see what
 * was kept. The day feeds deliver their results later, so a test has to call settle() before it
 * looks at what a callback collected. The summary tests need no database, since they call static
 * functions on plain maps. The last test also configures the shared ClinicUserStore and has to put
 * it back.
 */
#include "../bills/bill_store_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/billing/bill_payment_guard.h"
#include "services/bills/bill_payment_refused.h"
#include "services/billing/billing_day_feed.h"
#include "services/billing/billing_service.h"
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_user_store.h"

#include <QThreadPool>

using namespace billtest;

namespace {

// Stands in for the privileged-action guard: one presence prompt per session, receipts numbered
// in the session; refuses with a set code.
struct FakeGuard : BillPaymentGuard {
    BillStatusReceipt sealPaymentChange(const QString& billId, const QString& newStatus) override
    {
        // The refusal is thrown before the session or the sequence is touched, so a refused call
        // opens no prompt and uses up no receipt number.
        if (!refusal.isEmpty())
            throw BillPaymentRefused(refusal);
        // Nothing sets sessionLive back to false, so prompts stays at 1 however many changes one
        // test seals.
        if (!sessionLive) {
            ++prompts;
            sessionLive = true;
        }
        // The increment comes first, so the first receipt of a test carries sequence 1. The
        // collision test below depends on that number.
        return receiptFor(billId, newStatus, ++sequence);
    }
    QString refusal;
    bool sessionLive = false;
    int prompts = 0;
    std::int64_t sequence = 0;
};

// Waits for the pool's running reads, then lets the event loop deliver what they posted. One round
// is not enough: a delivered event can start a new read in the pool, whose result has to be waited
// for and delivered in the next round.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
}

class BillingServiceTest : public BillStoreTest {
protected:
    void SetUp() override
    {
        // The base fixture creates the device, and the lines below take its store and bus, so this
        // call has to come first.
        BillStoreTest::SetUp();
        guard = std::make_shared<FakeGuard>();
        BillingService::Dependencies deps;
        BillStore* store = device->bills.get();
        // The flag is read on each call, so a test can take the store away from a service that is
        // already built.
        deps.store = [this, store]() -> BillStore* { return storeOpen ? store : nullptr; };
        deps.guard = guard;
        // The store publishes on this same bus. With another one, the feeds would not hear of
        // bills saved through the service.
        deps.bus = &device->bus;
        service = std::make_unique<BillingService>(deps);
    }

    // Builds an unsaved bill dated by the fixture's clock. The tests' totals rest on its fixed
    // amount and type: two paid drafts make 1000, and one unseen draft counts as one old patient.
    Bill draftBill(const QString& status, const QString& patientId = QStringLiteral("P1001"))
    {
        Bill::Draft d;
        d.patientId = patientId;
        d.patientName = QStringLiteral("Asha Verma");
        d.amount = 500;
        d.description = QStringLiteral("Consultation");
        d.services = {{QStringLiteral("Consultation"), 500.0}};
        d.type = BillType::oldPatient;
        d.paymentMode = QStringLiteral("Cash");
        d.status = status;
        d.createdBy = QStringLiteral("Front desk");
        return Bill::create(d, *clock);
    }
    // Reads the stored row, not the Bill in memory. The id has to exist, because the result is
    // dereferenced directly.
    QString status(const QString& id) { return bills().getBillById(id)->value(QStringLiteral("status")).toString(); }

    std::shared_ptr<FakeGuard> guard;
    std::unique_ptr<BillingService> service;
    // False makes the service find no store at all. Setting device->open to false is a different
    // case: the store is still there but gets no database.
    bool storeOpen = true;
};

}  // namespace

TEST_F(BillingServiceTest, PaymentChangesUseOneSessionAndReportRefusals)
{
    const Bill b = draftBill(QStringLiteral("Pending"));
    service->saveBill(b);
    EXPECT_EQ(status(b.id()), QStringLiteral("Pending"));

    const BillStatusChange paid = service->updateBillStatus(b.id(), QStringLiteral("Paid"));
    EXPECT_TRUE(paid.changed);
    EXPECT_FALSE(paid.reason);
    EXPECT_TRUE(service->updateBillStatus(b.id(), QStringLiteral("Pending")).changed);
    EXPECT_EQ(guard->prompts, 1);
    // The highest number is 2 after one save and two changes: saving a pending bill takes no
    // receipt, while going to Paid and going back to Pending take one each.
    EXPECT_EQ(device->count(QStringLiteral("SELECT MAX(sequence) FROM privileged_action_receipts")), 2);

    guard->refusal = QStringLiteral("presence_cancelled");
    // On a status change the refusal comes back as a reason code and does not throw; saveBill lets
    // the same refusal through as an exception, as the next test shows.
    const BillStatusChange refused = service->updateBillStatus(b.id(), QStringLiteral("Paid"));
    EXPECT_FALSE(refused.changed);
    EXPECT_EQ(refused.reason, QStringLiteral("presence_cancelled"));
    EXPECT_EQ(status(b.id()), QStringLiteral("Pending"));
    guard->refusal.clear();

    // An empty id is the guard's target refusal; an unknown id or a store failure carries no reason.
    EXPECT_EQ(service->updateBillStatus(QString(), QStringLiteral("Paid")).reason, QStringLiteral("invalid_target"));
    const BillStatusChange unknown = service->updateBillStatus(QStringLiteral("b-unknown"), QStringLiteral("Paid"));
    EXPECT_FALSE(unknown.changed);
    EXPECT_FALSE(unknown.reason);
    storeOpen = false;
    EXPECT_FALSE(service->updateBillStatus(b.id(), QStringLiteral("Paid")).changed);
}

TEST_F(BillingServiceTest, ABillIsNeverStoredPaidWithoutAReceiptOrWithoutAChartNumber)
{
    guard->refusal = QStringLiteral("guard_unavailable");
    const Bill refused = draftBill(QStringLiteral("Paid"));
    // A bill created as Paid needs a receipt just as a later change to Paid does. When the guard
    // refuses, the bill is not kept as Pending either: no row is written.
    EXPECT_THROW(service->saveBill(refused), BillPaymentRefused);
    EXPECT_FALSE(bills().getBillById(refused.id()));

    guard->refusal.clear();
    const Bill paid = draftBill(QStringLiteral("Paid"));
    service->saveBill(paid);
    EXPECT_EQ(status(paid.id()), QStringLiteral("Paid"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM privileged_action_receipts WHERE target_id = ?"), {paid.id()}), 1);

    // The patient id is two spaces, so a blank id counts as missing. The bill is Pending, which
    // shows that the check does not depend on payment.
    EXPECT_THROW(service->saveBill(draftBill(QStringLiteral("Pending"), QStringLiteral("  "))), ArgumentError);
}

// A paid bill is reported saved only when it is stored "Paid", and a failed save stores nothing,
// so pressing "Save bill" again never makes a second bill.
TEST_F(BillingServiceTest, APaidBillIsStoredWholeOrNotAtAll)
{
    // The guard's first receipt collides with one already recorded: its insert fails.
    recordReceipt(*device->db, receiptFor(QStringLiteral("b-earlier"), QStringLiteral("Paid"), 1));
    const Bill paid = draftBill(QStringLiteral("Paid"));
    // The fake guard issues sequence 1 in the session that already holds it, which breaks the
    // receipts table's primary key. The bill and its outbox event must vanish together with the
    // failed receipt.
    EXPECT_ANY_THROW(service->saveBill(paid));
    EXPECT_FALSE(bills().getBillById(paid.id()));
    EXPECT_EQ(device->billEvents(), 0);

    // The failed attempt has used up number 1 in the guard, so the retry is sealed as 2 and its
    // receipt can be inserted. The same Bill object keeps its id, hence one row.
    service->saveBill(paid);  // the retry
    EXPECT_EQ(status(paid.id()), QStringLiteral("Paid"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills")), 1);
    EXPECT_EQ(device->billEvents(), 1);

    // A store whose database has closed cannot store it: the save fails instead of reporting it saved.
    device->open = false;
    // A try block is used because the error code is checked too, not just the exception type.
    try {
        service->saveBill(draftBill(QStringLiteral("Paid")));
        ADD_FAILURE() << "saved with the database closed";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("bill_payment_not_recorded"));
    }
}

TEST_F(BillingServiceTest, MarkingSeenIsStoredAndFailuresAreSwallowed)
{
    const Bill b = draftBill(QStringLiteral("Pending"));
    service->saveBill(b);
    service->markAsSeen(b);
    EXPECT_EQ(bills().getBillById(b.id())->value(QStringLiteral("isSeen")), JsonValue(true));
    storeOpen = false;
    // The bill is passed in again, but the service now has no store to write to; the seen mark is
    // lost without an error reaching the caller.
    EXPECT_NO_THROW(service->markAsSeen(b));
}

TEST(BillingSummary, ReadsAmountsStatusesTypesAndSeenFlagsOneWay)
{
    // Values go in as loosely typed JSON, so one list can mix numbers, text, booleans and missing
    // values.
    auto bill = [](JsonValue amount, JsonValue status, JsonValue mode, JsonValue type, JsonValue seen) {
        return JsonObject{{QStringLiteral("amount"), amount},   {QStringLiteral("status"), status},
                          {QStringLiteral("paymentMode"), mode}, {QStringLiteral("type"), type},
                          {QStringLiteral("isSeen"), seen}};
    };
    EXPECT_EQ(BillingService::dailySummary({}).value(QStringLiteral("totalAmount")), JsonValue(0.0));
    // A day without bills still yields the full set of ten keys, with a total of zero.
    EXPECT_EQ(BillingService::dailySummary({}).size(), 10);
    const JsonObject s = BillingService::dailySummary({
        bill(500.0, " PAID ", "Cash", "1", false),       // paid cash, returning, unseen
        bill("250.5", "Paid", "UPI", 0, true),            // paid UPI, new, seen
        bill(100.0, "Paid", "cash", "freePatient", 1),    // paid, neither cash nor UPI
        bill("abc", "Paid", "Cash", "2", false),          // not a number: 0
        bill(800.0, "Pending", "Cash", "3", false),       // pending, no count
        bill(40.0, JsonValue(), "UPI", JsonValue(), false),  // no status: pending
    });
    // 500 + 250.5 + 100 + 0 = 850.5. The status matches despite its spaces and capitals, and an
    // amount given as text is parsed.
    EXPECT_DOUBLE_EQ(s.value(QStringLiteral("totalAmount")).toReal(), 850.5);
    // The payment mode is matched by exact case: the 100 paid as "cash" is in the total but in
    // neither split, so 500 + 250.5 falls short of 850.5 by 100.
    EXPECT_DOUBLE_EQ(s.value(QStringLiteral("cashAmount")).toReal(), 500.0);
    EXPECT_DOUBLE_EQ(s.value(QStringLiteral("upiAmount")).toReal(), 250.5);
    // 800 + 40 = 840, the second from the bill that has no status.
    EXPECT_DOUBLE_EQ(s.value(QStringLiteral("pendingAmount")).toReal(), 840.0);
    // The type may be a number, a digit as text or a name. Type "3" and the missing type add to
    // none of the three counts. Being pending is not the cause, since the feed test below finds a
    // pending bill in oldUnseen.
    EXPECT_EQ(s.value(QStringLiteral("newCount")).toInteger(), 1);
    EXPECT_EQ(s.value(QStringLiteral("oldCount")).toInteger(), 1);
    EXPECT_EQ(s.value(QStringLiteral("freeCount")).toInteger(), 2);
    EXPECT_EQ(s.value(QStringLiteral("newUnseen")).toInteger(), 0);
    EXPECT_EQ(s.value(QStringLiteral("oldUnseen")).toInteger(), 1);
    // Two bills are free, but the one with isSeen given as the number 1 counts as seen.
    EXPECT_EQ(s.value(QStringLiteral("freeUnseen")).toInteger(), 1);
}

TEST(BillingSummary, NormalisingFoldsAliasesWithoutOverwriting)
{
    const JsonObject n = BillingService::normalizeBillMap(JsonObject{
        {QStringLiteral("patient_name"), QStringLiteral("Old")},
        {QStringLiteral("patientName"), JsonValue()},
        {QStringLiteral("invoice_no"), QStringLiteral("INV-7")},
        {QStringLiteral("is_seen"), QStringLiteral("TRUE")},
        {QStringLiteral("date"), QStringLiteral("2024-05-29T15:40:00.000")},
    });
    // The key patientName is present, though null, so the alias "Old" is not copied over it.
    // Presence decides, not the value.
    EXPECT_TRUE(n.value(QStringLiteral("patientName")).isNull());
    EXPECT_EQ(n.value(QStringLiteral("invoiceNo")).toString(), QStringLiteral("INV-7"));
    EXPECT_TRUE(n.contains(QStringLiteral("invoice_no")));
    EXPECT_EQ(n.value(QStringLiteral("isSeen")), JsonValue(true));
    // The time of day is cut to midnight, so bills of one day share one date text.
    EXPECT_EQ(n.value(QStringLiteral("date")).toString(), QStringLiteral("2024-05-29T00:00:00.000"));
}

TEST_F(BillingServiceTest, FeedsRefreshOnBillEventsAndDropReadsAfterCancel)
{
    const QDate day(2024, 5, 29);
    std::vector<JsonObject> summaries;
    std::vector<size_t> lists;
    // Declared after the vectors that the callbacks write to, so it is destroyed before them.
    QObject owner;
    BillingDayFeed* summary = service->watchDailySummary(day, &owner);
    // Callbacks are attached after the watch call has returned, yet the first result is expected
    // to reach them, so it must not be delivered inside that call.
    summary->onSummary = [&](const JsonObject& s) { summaries.push_back(s); };
    BillingDayFeed* feed = service->watchBillsForDay(day, &owner);
    feed->onBills = [&](const std::vector<Bill>& b) { lists.push_back(b.size()); };
    EXPECT_EQ(feed->timer().interval(), 15000);
    EXPECT_TRUE(feed->timer().isActive());
    settle();
    ASSERT_EQ(lists, (std::vector<size_t>{0}));
    ASSERT_EQ(summaries.size(), 1u);

    // A bill saved (here or applied from another device) announces itself with "bill_added".
    service->saveBill(draftBill(QStringLiteral("Pending")));
    settle();
    // One save leads to exactly one more delivery, well before the 15-second timer could fire.
    EXPECT_EQ(lists, (std::vector<size_t>{0, 1}));
    EXPECT_DOUBLE_EQ(summaries.back().value(QStringLiteral("pendingAmount")).toReal(), 500.0);
    EXPECT_EQ(summaries.back().value(QStringLiteral("oldUnseen")).toInteger(), 1);

    // A refresh started and then cancelled delivers nothing.
    feed->refresh();
    // The read may already be running in the pool when the feed is cancelled; its result must
    // still be dropped.
    feed->cancel();
    settle();
    EXPECT_EQ(lists.size(), 2u);
    EXPECT_FALSE(feed->timer().isActive());
}

// With a staff roster: a payment change is entered in the access log under the signed-in user,
// and the day's totals are read for the doctor only (an assistant still sees the day's bills).
TEST_F(BillingServiceTest, PaymentChangesNameWhoMadeThemAndTotalsAreTheDoctors)
{
    struct Log final : ClinicAccessLog {
        void append(const QString& action, const QString& entityId, const QString& entityType, const QString&,
                    const QString& userName) override
        {
            // Writes the type before the id, unlike the parameter order, and leaves out the
            // unnamed fourth argument.
            entries << action + u'|' + entityType + u'|' + entityId + u'|' + userName;
        }
        QList<AccessLogEntry> recent(int) override { return {}; }
        QStringList entries;
    };
    // The user store is shared by the whole process. A destructor resets it even when an ASSERT
    // leaves the test early, so this roster does not reach later tests.
    struct SharedRosterReset {
        ~SharedRosterReset()
        {
            ClinicUserStore::shared().resetForTests();
            ClinicUserStore::shared().configure({});
        }
    } reset;
    QMap<QString, QString> settings;
    auto log = std::make_shared<Log>();
    ClinicUserStore::Backend backend;
    backend.getSetting = [&settings](const QString& key) -> std::optional<QString> {
        return settings.contains(key) ? std::optional<QString>(settings.value(key)) : std::nullopt;
    };
    backend.saveSetting = [&settings](const QString& key, const QString& value) { settings.insert(key, value); };
    backend.accessLog = log;
    ClinicUserStore& users = ClinicUserStore::shared();
    users.configure(backend);
    const auto doctor = users.save(std::nullopt, QStringLiteral("Dr Meera Rao"), QStringLiteral("2468"), ClinicRole::doctor);
    const auto assistant = users.save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("1357"), ClinicRole::assistant);
    ASSERT_TRUE(doctor && assistant);
    ASSERT_TRUE(users.signIn(assistant->id, QStringLiteral("1357")));
    // Drops whatever creating the users and signing in has logged, so the comparison below sees
    // just the bill actions.
    log->entries.clear();

    const Bill b = draftBill(QStringLiteral("Pending"));
    service->saveBill(b);
    ASSERT_TRUE(service->updateBillStatus(b.id(), QStringLiteral("Paid")).changed);
    const Bill paid = draftBill(QStringLiteral("Paid"), QStringLiteral("P1002"));
    service->saveBill(paid);
    // Two entries for three operations: saving the pending bill logs nothing, while the status
    // change and the save of a paid bill log one each.
    EXPECT_EQ(log->entries, (QStringList{QStringLiteral("change_bill_payment|bill|") + b.id() + QStringLiteral("|Ravi"),
                                         QStringLiteral("change_bill_payment|bill|") + paid.id() + QStringLiteral("|Ravi")}));

    const QDate day(2024, 5, 29);
    // Opens both feeds afresh under whoever is signed in and returns the day's total with the
    // number of bills listed. value_or keeps the return valid when a feed delivered nothing and
    // the check above it has failed.
    const auto readOnce = [&] {
        QObject owner;
        std::optional<JsonObject> summary;
        std::optional<size_t> listed;
        service->watchDailySummary(day, &owner)->onSummary = [&](const JsonObject& s) { summary = s; };
        service->watchBillsForDay(day, &owner)->onBills = [&](const std::vector<Bill>& bills) { listed = bills.size(); };
        settle();
        EXPECT_TRUE(summary && listed);
        return std::make_pair(summary.value_or(JsonObject{}).value(QStringLiteral("totalAmount")).toReal(),
                              listed.value_or(0));
    };
    // The assistant's summary callback does run, but its total reads 0, while both bills are
    // listed.
    EXPECT_EQ(readOnce(), std::make_pair(0.0, size_t(2)));
    users.signOut();
    ASSERT_TRUE(users.signIn(doctor->id, QStringLiteral("2468")));
    // Both bills are now paid, 500 each, and the doctor sees the sum.
    EXPECT_EQ(readOnce(), std::make_pair(1000.0, size_t(2)));
}
