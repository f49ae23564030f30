/*
 * Drives the billing dashboard, form, preview and history over a bill store in a temporary folder,
 * with a fake payment guard and a host that mostly answers from fixture fields. Tests push a
 * screen on a navigator, send keys or call its methods, and then call settle() so that pool work,
 * posted events and deferred deletes have run before anything is read. Bills are saved through the
 * same service the screens use, and open pages hear of changes over the device's event bus. Text
 * scale and reduced motion are overrides that outlive a screen, so SetUp sets both before the test
 * begins.
 */
#include "../../services/bills/bill_store_fixture.h"
#include "../../support/manual_animation_driver.h"
#include "../../widgets/clinical/widget_test_support.h"

#include "screens/billing/adaptive_form_scroll.h"
#include "screens/billing/bill_preview_page.h"
#include "screens/billing/billing_dashboard_screen.h"
#include "screens/billing/billing_form_screen.h"
#include "screens/billing/billing_history_screen.h"
#include "screens/billing/billing_reconciliation_figures.h"
#include "screens/billing/billing_routes.h"
#include "screens/billing/billing_screen_host.h"
#include "screens/billing/payment_celebration.h"
#include "theme/app_theme_scope.h"
#include "services/billing/bill_payment_guard.h"
#include "services/bills/bill_payment_refused.h"
#include "services/billing/billing_service.h"
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_user_store.h"
#include "utils/rupee_format.h"
#include <QMap>
#include "widgets/clinical/bill_document.h"
#include "widgets/clinical/clinical_adaptive_row.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_odometer.h"
#include "widgets/clinical/clinical_page_header.h"
#include "widgets/clinical/clinical_scaffold.h"
#include "widgets/clinical/clinical_semantic_action.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/professional_bill_view.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

using namespace billtest;

namespace {

// Lets a payment change through with a receipt, or refuses it by throwing BillPaymentRefused,
// depending only on whether refusal is empty. The service holds this same object, so a test can
// set refusal while a screen is open and the next change fails.
struct FakeGuard : BillPaymentGuard {
    BillStatusReceipt sealPaymentChange(const QString& billId, const QString& newStatus) override
    {
        if (!refusal.isEmpty())
            throw BillPaymentRefused(refusal);
        return receiptFor(billId, newStatus, ++sequence);
    }
    // The reason code handed to the exception; it stays in force for later changes until a test
    // empties it.
    QString refusal;
    // Raised before use, so the first receipt carries 1. A refused change throws earlier and takes
    // no number.
    std::int64_t sequence = 0;
};

// Brings the program to rest between an action and its checks. A pool job may post its result to
// this thread, and handling that result may start another job or delete a widget, so the three
// steps are repeated. Six rounds are a fixed bound, not a test for idleness: a longer chain needs
// another call, as the layout loop further down makes.
void settle()
{
    for (int i = 0; i < 6; ++i) {
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
        // Objects given to deleteLater() are not reliably removed by processEvents() when no event
        // loop is running, so their delete events are sent by hand. Checks that a page or overlay
        // is gone depend on this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Screens under test are saved as images when HALVYRA_BILLING_SHOTS names a folder.
void shoot(QWidget* w, const QString& name)
{
    const QString dir = qEnvironmentVariable("HALVYRA_BILLING_SHOTS");
    // Without the variable nothing is rendered at all, and the result of the save is not looked
    // at, so pictures never decide whether a test passes.
    if (!dir.isEmpty())
        w->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// Gathers the label and chip texts that would be on view if root were shown; isVisibleTo() leaves
// out what sits on a hidden tab or page. Labels come first and chips after them, so the list does
// not follow the order on the screen and is meant for contains() checks.
QStringList texts(QWidget* root)
{
    QStringList out;
    for (auto* l : root->findChildren<ClinicalTextLabel*>())
        if (l->isVisibleTo(root))
            out.append(l->text());
    for (auto* c : root->findChildren<ClinicalStatusChip*>())
        if (c->isVisibleTo(root))
            out.append(c->label());
    return out;
}

// Sets up one device with its store, a service over it and a host made of small callbacks. The
// callbacks read admin and totals each time they are called, so a test changes those fields after
// a screen is open and then makes the screen ask again, through a bus event or refreshAdmin().
class BillingScreensTest : public BillStoreTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ReducedMotionSetting::setOverride(true);
        AppTheme::setTextScaleOverride(1.0);
        PayloadAgeCanonicalizer::install(std::make_shared<ContractAge>());
        // This instant is 29 May 2024, 16:26:40 UTC (21:56 in India), the day the dashboard tests
        // select. Bills from saved() take their date from this clock, so moving it to another day
        // empties those dashboards.
        clock->set(Instant::fromMillis(1'717'000'000'123));
        device = std::make_unique<Device>(factory, dir.path(), clock, encryptedOptions());
        guard = std::make_shared<FakeGuard>();
        BillingService::Dependencies deps;
        // A plain pointer goes into the callback and the device keeps ownership, so the service
        // must not be used once the device is gone; TearDown drops it first.
        BillStore* store = device->bills.get();
        deps.store = [store] { return store; };
        deps.guard = guard;
        deps.bus = &device->bus;
        service = std::make_unique<BillingService>(deps);

        host = BillingScreenHost{};
        host.isAdmin = [this] { return admin; };
        host.canViewFinancialTotals = [this] { return totals; };
        host.recordAccess = [this](const QString& action) { accessLog.append(action); };
        host.doctorProfile = [] { return DoctorProfile(); };
        // Only the device name is known. It is what the form is later expected to store as the
        // bill's createdBy; any other key reads as not set.
        host.setting = [](const QString& key) -> std::optional<QString> {
            if (key == u"device_name")
                return QStringLiteral("Front desk PC");
            return std::nullopt;
        };
        host.openPatient = [this](QWidget*, const QString& id) { opened.append(id); };
        host.bus = &device->bus;

        // Has no parent, so TearDown must delete it. It is shown because the tests send it focus
        // and key events.
        nav = new ClinicalNavigator;
        nav->resize(1100, 900);
        nav->show();
    }
    void TearDown() override
    {
        // The order matters: the screens hold a reference to the service, so they go first with
        // their navigator, settle() then lets jobs they started finish, and only after that do the
        // service and the base fixture's part go.
        delete nav;
        settle();
        service.reset();
        BillStoreTest::TearDown();
        ReducedMotionSetting::setOverride(false);
    }

    // Stores a bill with one service line worth the whole amount and returns it for its id. The
    // patient id is P1001 whatever name is passed, so bills under different names all turn up in
    // the history of that one patient.
    Bill saved(const QString& name, double amount, BillType type, const QString& status, const QString& mode = QStringLiteral("Cash"))
    {
        Bill::Draft d;
        d.patientId = QStringLiteral("P1001");
        d.patientName = name;
        d.amount = amount;
        d.description = QStringLiteral("Consultation");
        d.services = {{QStringLiteral("Consultation"), amount}};
        d.type = type;
        d.paymentMode = mode;
        d.status = status;
        d.createdBy = QStringLiteral("Front desk PC");
        Bill b = Bill::create(d, *clock);
        service->saveBill(b);
        return b;
    }

    std::shared_ptr<FakeGuard> guard;
    std::unique_ptr<BillingService> service;
    BillingScreenHost host;
    // Owned by the fixture by hand; the screens pushed on it go with it or when their route is
    // popped.
    ClinicalNavigator* nav = nullptr;
    bool admin = true;
    bool totals = true;
    // Holds one entry for each time a screen reports a showing of the totals, so comparing the
    // whole list also catches a second report.
    QStringList accessLog;
    QStringList opened;
};

}  // namespace

TEST(RupeeFormat, GroupsTheIndianWayWithTwoDecimals)
{
    // Digits group by three once and then by two, so 12345678 reads 1,23,45,678. Rounding may
    // carry into a new group (999.999 gives 1,000.00). 2.125 is exact in binary and its half
    // rounds up to 2.13, while 2.675 is stored slightly below its half and gives 2.67. A negative
    // amount that rounds to zero loses its sign.
    const std::pair<double, const char*> cases[] = {
        {0, "₹0.00"},         {5, "₹5.00"},           {999.999, "₹1,000.00"},  {1234.5, "₹1,234.50"},
        {123456.78, "₹1,23,456.78"}, {12345678, "₹1,23,45,678.00"}, {2.125, "₹2.13"}, {2.675, "₹2.67"},
        {-1500, "-₹1,500.00"}, {-0.001, "₹0.00"},
    };
    for (const auto& [amount, text] : cases)
        EXPECT_EQ(RupeeFormat::text(amount), QString::fromUtf8(text)) << amount;
}

TEST_F(BillingScreensTest, DashboardSortsTheDayByVisitTypeAndStoresOpenedBillsAsSeen)
{
    // One new patient and two returning ones, with both payment modes and both statuses, so each
    // count and figure below has its own source.
    saved(QStringLiteral("Asha Verma"), 800, BillType::newPatient, QStringLiteral("Paid"));
    const Bill returning = saved(QStringLiteral("राम कुमार"), 500, BillType::oldPatient, QStringLiteral("Pending"));
    saved(QStringLiteral("Imran Khan"), 500, BillType::oldPatient, QStringLiteral("Paid"), QStringLiteral("UPI"));
    auto* screen = new BillingDashboardScreen(*service, host);
    nav->push(screen);
    screen->setSelectedDate(QDate(2024, 5, 29));
    settle();
    ASSERT_TRUE(screen->isAdmin());
    // The whole list is compared: opening the page and then choosing a date must report the totals
    // once, not once per load.
    EXPECT_EQ(accessLog, QStringList{QStringLiteral("view_financial_totals")});

    // "New" shows its one bill; the returning tab carries its unseen count.
    EXPECT_EQ(screen->findChild<ClinicalStatusChip*>(QStringLiteral("billing-unseen-1"))->label(), QStringLiteral("2 new"));
    EXPECT_TRUE(texts(screen).contains(QStringLiteral("Asha Verma")));
    EXPECT_FALSE(texts(screen).contains(QStringLiteral("Imran Khan")));
    auto figure = [&](const char* key) {
        return screen->findChild<ClinicalTextLabel*>(QStringLiteral("billing-figure-") + QString::fromLatin1(key))->text();
    };
    // Only paid bills enter the mode figures: 800 in cash and 500 by UPI. The other 500 is a cash
    // bill still pending, so it appears under pending alone and the total is 800 + 500 = 1,300.
    EXPECT_EQ(figure("cashAmount"), QStringLiteral("₹800.00"));
    EXPECT_EQ(figure("upiAmount"), QStringLiteral("₹500.00"));
    EXPECT_EQ(figure("pendingAmount"), QStringLiteral("₹500.00"));
    EXPECT_EQ(figure("totalAmount"), QStringLiteral("₹1,300.00"));
    shoot(nav, QStringLiteral("dashboard-new"));

    // By keyboard: the "Returning" tab, then the first bill card opened with Space.
    auto* tab = screen->findChild<QAbstractButton*>(QStringLiteral("billing-tab-1"));
    tab->setFocus();
    QTest::keyClick(tab, Qt::Key_Space);
    settle();
    EXPECT_EQ(screen->currentTab(), 1);
    shoot(nav, QStringLiteral("dashboard-returning"));
    // Each bill's payment mode: a QR code for UPI, a banknote for cash.
    QMap<QString, ClinicalIcon> modeIcons;
    // Chips of the hidden tabs are children of the screen too, so the visibility test keeps the
    // map to the tab just opened.
    for (auto* chip : screen->findChildren<ClinicalStatusChip*>())
        if (chip->isVisibleTo(screen) && (chip->label() == u"UPI" || chip->label() == u"Cash"))
            modeIcons.insert(chip->label(), chip->icon());
    EXPECT_EQ(modeIcons.value(QStringLiteral("UPI"), ClinicalIcon::none), ClinicalIcon::qrCode);
    EXPECT_EQ(modeIcons.value(QStringLiteral("Cash"), ClinicalIcon::none), ClinicalIcon::payments);
    auto* card = screen->findChild<ClinicalCard*>(QStringLiteral("bill-card-") + returning.id());
    ASSERT_NE(card, nullptr);
    card->setFocus();
    QTest::keyClick(card, Qt::Key_Space);
    settle();
    // Opening a card hands over the patient's id, not the bill's.
    EXPECT_EQ(opened, QStringList{QStringLiteral("P1001")});
    // The store announced the seen flag; the count fell without reopening the page.
    EXPECT_EQ(screen->findChild<ClinicalStatusChip*>(QStringLiteral("billing-unseen-1"))->label(), QStringLiteral("1 new"));

    // A bill saved elsewhere appears on "bill_added".
    saved(QStringLiteral("Free Camp"), 0, BillType::freePatient, QStringLiteral("Pending"));
    settle();
    EXPECT_EQ(screen->findChild<ClinicalStatusChip*>(QStringLiteral("billing-unseen-2"))->label(), QStringLiteral("1 new"));
}

TEST_F(BillingScreensTest, DashboardGatesContentAndTotals)
{
    // The host refuses before the page is built, so the page must start out closed and report no
    // showing of totals.
    admin = false;
    auto* screen = new BillingDashboardScreen(*service, host);
    nav->push(screen);
    settle();
    EXPECT_TRUE(texts(screen).contains(QStringLiteral("Administrator access required")) ||
                screen->findChild<ClinicalStateView*>(QStringLiteral("billing-access-state")) != nullptr);
    EXPECT_TRUE(accessLog.isEmpty());
    shoot(nav, QStringLiteral("dashboard-not-admin"));

    // An assistant on an administrator device sees the bills but not the totals; the doctor
    // signing in brings them and one access-log entry.
    admin = true;
    totals = false;
    saved(QStringLiteral("Asha Verma"), 800, BillType::newPatient, QStringLiteral("Pending"));
    // Changing the fields does not reach an open page by itself; this event makes it ask the host
    // again.
    device->bus.emit(BillingScreenHost::adminChangedEvent());
    settle();
    screen->setSelectedDate(QDate(2024, 5, 29));
    settle();
    EXPECT_NE(screen->findChild<ClinicalStateView*>(QStringLiteral("billing-totals-hidden")), nullptr);
    EXPECT_TRUE(accessLog.isEmpty());
    totals = true;
    device->bus.emit(BillingScreenHost::userChangedEvent());
    settle();
    EXPECT_EQ(screen->findChild<ClinicalStateView*>(QStringLiteral("billing-totals-hidden")), nullptr);
    // Exactly one entry although the page had been open for a while: the report belongs to the
    // moment the totals come into view, not to the opening of the page.
    EXPECT_EQ(accessLog, QStringList{QStringLiteral("view_financial_totals")});
}

namespace {

// Keeps the action and the user name of each entry as one string and drops the other arguments,
// which lets a test compare who saw what in a single list. recent() always answers with nothing,
// so entries can be read only from the field.
struct RecordingAccessLog final : ClinicAccessLog {
    void append(const QString& action, const QString&, const QString&, const QString&, const QString& userName) override
    {
        entries.append(action + u' ' + userName);
    }
    QList<AccessLogEntry> recent(int) override { return {}; }
    QStringList entries;
};

}  // namespace

// The program's own billing host: the day's totals follow the signed-in staff user's role, each
// showing is written to the access log, and a sign-in re-checks an open page by itself.
TEST_F(BillingScreensTest, ProgramHostHidesTotalsFromAnAssistantAndLogsTheDoctorsView)
{
    // Takes the program's host and replaces just the callbacks this test does not examine. The
    // decision about the totals and the writing of the access log stay the program's own and reach
    // the user store configured below.
    host = BillingRoutes::programHost(nullptr);
    host.isAdmin = [] { return true; };
    host.doctorProfile = [] { return DoctorProfile(); };
    host.setting = [](const QString&) -> std::optional<QString> { return std::nullopt; };
    host.bus = &device->bus;

    // Both settings callbacks hold this map through a shared pointer, so a value saved through one
    // is read back through the other, for as long as the store keeps the backend.
    auto settings = std::make_shared<QHash<QString, QString>>();
    auto log = std::make_shared<RecordingAccessLog>();
    ClinicUserStore::Backend backend;
    backend.getSetting = [settings](const QString& key) -> std::optional<QString> {
        // A missing key gives no value rather than an empty string, so the store can tell "never
        // saved" from "saved empty".
        return settings->contains(key) ? std::optional(settings->value(key)) : std::nullopt;
    };
    backend.saveSetting = [settings](const QString& key, const QString& value) { settings->insert(key, value); };
    backend.accessLog = log;
    backend.bus = &device->bus;
    // One store serves the whole process, so users left from another test are cleared before this
    // backend goes in.
    ClinicUserStore& users = ClinicUserStore::shared();
    users.resetForTests();
    users.configure(backend);
    // Clears the shared store on every way out, a failed ASSERT included. Otherwise it would keep
    // a pointer to this fixture's event bus after the device has gone.
    struct Reset {
        ~Reset()
        {
            ClinicUserStore::shared().resetForTests();
            ClinicUserStore::shared().configure({});
        }
    } reset;
    const auto doctor = users.save(std::nullopt, QStringLiteral("Dr. Meera Rao"), QStringLiteral("2468"), ClinicRole::doctor);
    const auto assistant = users.save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("1357"), ClinicRole::assistant);
    ASSERT_TRUE(doctor && assistant);
    ASSERT_TRUE(users.signIn(assistant->id, QStringLiteral("1357")));
    // Saving the users and signing in may write entries of their own; from here the list holds
    // only what the page causes.
    log->entries.clear();

    saved(QStringLiteral("Asha Verma"), 800, BillType::newPatient, QStringLiteral("Pending"));
    auto* screen = new BillingDashboardScreen(*service, host);
    nav->push(screen);
    screen->setSelectedDate(QDate(2024, 5, 29));
    settle();
    EXPECT_NE(screen->findChild<ClinicalStateView*>(QStringLiteral("billing-totals-hidden")), nullptr);
    EXPECT_FALSE(texts(screen).contains(QStringLiteral("Daily reconciliation")));
    EXPECT_TRUE(log->entries.isEmpty());
    shoot(nav, QStringLiteral("dashboard-assistant"));

    ASSERT_TRUE(users.signIn(doctor->id, QStringLiteral("2468")));
    log->entries.clear();  // the sign-in's own entry
    // The list has to be cleared before this call and not after it: the page hears of the sign-in
    // and writes its own entry while events are handled here, and that entry is the one being
    // checked.
    settle();
    EXPECT_EQ(screen->findChild<ClinicalStateView*>(QStringLiteral("billing-totals-hidden")), nullptr);
    EXPECT_EQ(log->entries, QStringList{QStringLiteral("view_financial_totals Dr. Meera Rao")});

    users.signOut();
    settle();
    // Signing out takes the totals off the open page again, so nobody signed in counts the same as
    // an assistant.
    EXPECT_NE(screen->findChild<ClinicalStateView*>(QStringLiteral("billing-totals-hidden")), nullptr);
}

TEST_F(BillingScreensTest, FormFillsDefaultsKeepsTypedAmountsAndSavesTheBill)
{
    auto* form = new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("Asha Verma")},
                                                            {QStringLiteral("mobile_number"), QStringLiteral("9876543210")},
                                                            {QStringLiteral("patient_number"), QStringLiteral("P1001")},
                                                            {QStringLiteral("age"), 34},
                                                            {QStringLiteral("gender"), QStringLiteral("Female")}});
    nav->push(new QWidget);  // the page that opened the form
    nav->push(form);
    settle();
    // A new form starts with one service line, whose amount is the fee for the current visit type:
    // 500 at first, 800 for a new patient and 0 for a free one. It follows the visit type only
    // until someone edits it.
    ASSERT_EQ(form->lines().size(), 1);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("500"));  // as staff type a fee, no ".0"
    form->setVisitType(BillType::newPatient);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("800"));
    form->setVisitType(BillType::freePatient);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("0"));

    // Typed by hand: a later visit type or profile leaves it alone.
    form->lines()[0]->amount->lineEditor()->selectAll();
    // Keys go to the inner editor, as from a keyboard. The text was selected first, so 450
    // replaces the 0 instead of being added to it.
    QTest::keyClicks(form->lines()[0]->amount->lineEditor(), QStringLiteral("450"));
    form->setVisitType(BillType::oldPatient);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("450"));

    // A second line with the same name as the first, to show that the form adds equal names
    // together when it collects the services.
    form->addLine(QStringLiteral("Consultation"), 50);
    form->addLine(QStringLiteral("Dressing"), 1000);
    form->lines()[2]->amount->setText(QStringLiteral("1e3"));
    // The sum is 450 + 50 + 1000; "1e3" is read as the number 1000. The three lines become two
    // services, because both consultations join into one of 500.
    EXPECT_DOUBLE_EQ(form->total(), 1500);
    const Bill::Services services = form->collectServices();
    ASSERT_EQ(services.size(), 2);
    EXPECT_EQ(services[0], (QPair<QString, double>{QStringLiteral("Consultation"), 500.0}));
    shoot(nav, QStringLiteral("bill-form"));

    // The signal's first argument is the stored bill's id, which the checks use to read the row
    // back from the store instead of trusting what the form shows.
    QSignalSpy saved(form, &BillingFormScreen::billSaved);
    form->generateBill();
    settle();
    ASSERT_EQ(saved.count(), 1);
    const auto stored = bills().getBillById(saved.first().first().toString());
    ASSERT_TRUE(stored);
    // The description is made from the collected services, so the joined consultation is named
    // once.
    EXPECT_EQ(stored->value(QStringLiteral("description")).toString(), QStringLiteral("Consultation, Dressing"));
    EXPECT_DOUBLE_EQ(stored->value(QStringLiteral("amount")).toReal(), 1500);
    EXPECT_EQ(stored->value(QStringLiteral("createdBy")).toString(), QStringLiteral("Front desk PC"));
    EXPECT_EQ(stored->value(QStringLiteral("patientId")).toString(), QStringLiteral("P1001"));
    shoot(nav, QStringLiteral("bill-saved-dialog"));

    // "Open print preview" replaces the form: back returns below it.
    auto* preview = nav->topRoute()->findChild<QAbstractButton*>(QStringLiteral("bill-saved-preview"));
    ASSERT_NE(preview, nullptr);
    preview->setFocus();
    QTest::keyClick(preview, Qt::Key_Return);
    settle();
    auto* page = qobject_cast<BillPreviewPage*>(nav->topRoute());
    ASSERT_NE(page, nullptr);
    // Two routes are left, the page below and the preview. A count of three or more would mean
    // that the dialog or the form is still underneath and that going back would return to it.
    EXPECT_EQ(nav->routeCount(), 2);
    EXPECT_EQ(page->billView()->shownTotal(), QStringLiteral("1500.00"));
    shoot(nav, QStringLiteral("bill-preview"));
    // The stored bill's receipt as the "Print / PDF" action writes it, for people to open.
    const QString shots = qEnvironmentVariable("HALVYRA_BILLING_SHOTS");
    if (!shots.isEmpty()) {
        const auto row = bills().getBillById(saved.first().first().toString());
        QFile pdf(QDir(shots).filePath(QStringLiteral("bill-receipt.pdf")));
        ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
        pdf.write(BillDocument::pdf(Bill::fromJson(*row), std::nullopt));
    }
}

TEST_F(BillingScreensTest, FormRefusesInvalidFieldsAndAPatientWithoutAChartNumber)
{
    // The patient has a name but no chart number, so the form has two reasons to refuse, and the
    // test takes them one at a time.
    auto* form = new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("Walk-in")}});
    nav->push(form);
    settle();
    form->phoneField()->setText(QStringLiteral("12345"));
    form->generateBill();
    settle();
    EXPECT_EQ(form->phoneField()->shownError(), QStringLiteral("Enter a valid phone number"));
    // An empty phone number is allowed, unlike a malformed one, so the second attempt gets past
    // the fields and stops at the missing chart number.
    form->phoneField()->setText(QString());
    form->generateBill();
    settle();
    // Counted in the table itself, after both attempts, so it covers the refusal at the field as
    // well as the one at the chart number.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills")), 0);
    auto* snack = ClinicalSnackbar::current(form);
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->widget()->message(), QStringLiteral("This patient has no chart number yet. The bill was not saved."));
}

TEST_F(BillingScreensTest, HistoryChangesStatusThroughTheGuardAndReportsRefusals)
{
    const Bill a = saved(QStringLiteral("Asha Verma"), 500, BillType::oldPatient, QStringLiteral("Pending"));
    auto* history = new BillingHistoryScreen(
        *service, host, [this](const QString& n) { return service->billsForPatient(n); }, QStringLiteral("P1001"),
        QStringLiteral("Asha Verma"), true);
    nav->push(history);
    settle();
    // The list is loaded through the callback given to the screen, and the patient id P1001 is its
    // argument.
    ASSERT_EQ(history->bills().size(), 1);
    EXPECT_TRUE(history->editingAllowed());
    EXPECT_TRUE(texts(history).contains(QStringLiteral("₹500.00")));
    shoot(nav, QStringLiteral("billing-history"));

    auto* chip = history->findChild<QWidget*>(QStringLiteral("bill-status-0"));
    ASSERT_NE(chip, nullptr);
    chip->setFocus();
    // Space on the chip changes Pending to Paid without a further question from the screen; the
    // guard's receipt is what lets the change through.
    QTest::keyClick(chip, Qt::Key_Space);
    settle();
    EXPECT_EQ(bills().getBillById(a.id())->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));

    // The chip answers the mouse as it answers the keyboard: a click moves the bill back.
    EXPECT_EQ(history->findChild<ClinicalPageHeader*>()->subtitle(), QStringLiteral("Asha Verma · 1 bill"));
    // The chip is looked up again for each press, because the list may have been rebuilt after the
    // previous change and an old pointer could then be dangling.
    QTest::mouseClick(history->findChild<QWidget*>(QStringLiteral("bill-status-0")), Qt::LeftButton);
    settle();
    EXPECT_EQ(bills().getBillById(a.id())->value(QStringLiteral("status")).toString(), QStringLiteral("Pending"));
    // This click lands on the widget inside the action, where a real press on the chip falls,
    // while the one before was sent to the action itself. Both must work, and the bill goes from
    // Paid to Pending and back.
    QTest::mouseClick(history->findChild<ClinicalSemanticAction*>(QStringLiteral("bill-status-0"))->child(), Qt::LeftButton);
    settle();
    EXPECT_EQ(bills().getBillById(a.id())->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));

    // The guard now throws, so the row must keep "Paid" and the screen must turn the code into a
    // sentence that names the status asked for.
    guard->refusal = QStringLiteral("presence_cancelled");
    history->changeStatus(0, QStringLiteral("Pending"));
    settle();
    EXPECT_EQ(bills().getBillById(a.id())->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));
    auto* snack = ClinicalSnackbar::current(history);
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->widget()->message(), QStringLiteral("This bill was not marked as Pending because the change was not confirmed. The record is unchanged."));

    // Only exactly "Paid" is paid: a "paid" stored by an older build offers the change to "Paid".
    device->db->execute(QStringLiteral("UPDATE bills SET status = 'paid' WHERE id = ?"), {a.id()});
    // The row was changed directly in the table, past the service, so no event tells the page and
    // it has to be loaded by hand.
    history->load();
    settle();
    auto* action = history->findChild<ClinicalSemanticAction*>(QStringLiteral("bill-status-0"));
    ASSERT_NE(action, nullptr);
    // The name is built from the stored word and the status on offer. Since "paid" differs from
    // "Paid" in case, the bill is treated as unpaid and the offer is "Paid".
    EXPECT_EQ(action->accessibleName(), QStringLiteral("Change paid bill to Paid"));

    // Lost standing: plain chips until it returns.
    admin = false;
    // Here the page is asked directly, without a bus event, to check the administrator's standing
    // again.
    history->refreshAdmin();
    settle();
    EXPECT_FALSE(history->editingAllowed());
}

// A bill saved as paid plays the ring and then the flare over the total, on the animation
// clock, before the "Bill saved" dialog; the save button is usable again meanwhile. A pending
// bill, or any bill with animations turned off, goes to the dialog at once.
TEST_F(BillingScreensTest, APaidBillCelebratesOverTheTotalBeforeTheDialog)
{
    const struct {
        const char* status;
        bool reduced;
        bool celebrates;
    } cases[] = {{"Paid", false, true}, {"Pending", false, false}, {"Paid", true, false}};
    // Stays at the bottom of the stack for all three cases; each case pushes its form above it and
    // ends with that form gone.
    nav->push(new QWidget);  // the page that opens the form
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.reduced ? " reduced" : " motion"));
        ReducedMotionSetting::setOverride(c.reduced);
        // Takes over animation time for this case, so the celebration moves only by the amounts
        // given to advance() and settle() alone never ends it.
        ManualAnimationDriver driver;
        auto* form = new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("प्रिया शर्मा")},
                                                                {QStringLiteral("patient_number"), QStringLiteral("P1001")}});
        nav->push(form);
        settle();
        // Counted before the save, so that the dialog is recognised by an extra route that also
        // holds the preview button; either sign alone could mislead.
        const int routes = nav->routeCount();
        form->setStatus(QString::fromLatin1(c.status));
        form->generateBill();
        settle();
        auto dialogShown = [&] { return nav->routeCount() > routes && nav->topRoute()->findChild<QAbstractButton*>(QStringLiteral("bill-saved-preview")); };
        // Holds in all three cases: the save itself is over by now, even where the celebration
        // still keeps the dialog back.
        EXPECT_FALSE(form->isSaving());
        if (!c.celebrates) {
            EXPECT_EQ(form->celebration(), nullptr);
            EXPECT_TRUE(dialogShown());
        } else {
            PaymentCelebration* celebration = form->celebration();
            ASSERT_NE(celebration, nullptr);
            EXPECT_TRUE(form->isCelebrating());
            EXPECT_FALSE(dialogShown());
            // The celebration is a child laid over the whole total card. It lets mouse presses
            // through, so the card and the save button can be used while it plays.
            EXPECT_EQ(celebration->parentWidget(), form->totalCard());
            EXPECT_EQ(celebration->geometry(), form->totalCard()->rect());
            EXPECT_TRUE(celebration->testAttribute(Qt::WA_TransparentForMouseEvents));
            EXPECT_TRUE(form->saveButton()->isEnabled());
            EXPECT_EQ(celebration->ringDurationMs(), 600);
            EXPECT_EQ(celebration->flareDurationMs(), 240);

            // Early in the ring it is still inside the card and drawn; half way through it has
            // grown past half its radius (eased out).
            driver.advance(48);
            EXPECT_EQ(celebration->phase(), PaymentCelebration::Phase::ring);
            const QImage ring = celebration->grab().toImage();
            // Counts the pixels that are not fully transparent, which tells a drawn ring from an
            // overlay that exists but paints nothing.
            int painted = 0;
            for (int y = 0; y < ring.height(); ++y)
                for (int x = 0; x < ring.width(); ++x)
                    painted += qAlpha(ring.pixel(x, y)) > 0;
            EXPECT_GT(painted, 100);
            shoot(form->totalCard(), QStringLiteral("bill-celebration-ring"));
            // 48 + 252 makes 300 ms, half of the ring's 600. The expected 0.875 is 1 - 0.5³, a
            // cubic ease-out; the tolerance leaves room for where the first frame starts counting.
            driver.advance(252);
            EXPECT_EQ(celebration->phase(), PaymentCelebration::Phase::ring);
            EXPECT_NEAR(celebration->progress(), 0.875, 0.06);

            // 300 + 400 makes 700 ms, past the ring at 600 but before the flare ends at 600 + 240
            // = 840. The next 300 go to 1000, beyond both, and the dialog may follow.
            driver.advance(400);
            EXPECT_EQ(celebration->phase(), PaymentCelebration::Phase::flare);
            EXPECT_FALSE(dialogShown());
            shoot(form->totalCard(), QStringLiteral("bill-celebration-flare"));
            driver.advance(300);
            // The clock only ends the animation; removing the overlay and showing the dialog may
            // still need events to be handled.
            settle();
            EXPECT_FALSE(form->isCelebrating());
            EXPECT_EQ(form->celebration(), nullptr);
            EXPECT_TRUE(dialogShown());
        }
        // Dismissing the dialog closes the form as "Close" does.
        QPointer<BillingFormScreen> page(form);
        // Popping without a result is what dismissing the dialog amounts to. The guarded pointer
        // turns null only when the form has really been destroyed, so it is read after settle().
        nav->popRouteOf(nav->topRoute(), std::nullopt);
        settle();
        EXPECT_TRUE(page.isNull());
    }
    // Back to the fixture's own setting, since the last case may not be the one that leaves it so
    // if the table changes.
    ReducedMotionSetting::setOverride(true);
}

TEST(PaymentCelebration, RingReachesSevenTenthsOfTheLongerSideWithinBounds)
{
    // The end radius is 0.7 of the longer side, held between 1 and 4096, and is then multiplied by
    // t. So 200 gives 140, and 70 half way; an empty size gives 1; 10000 would give 7000 and is
    // cut to 4096. At t = 0 the result is 0, so the lower limit applies to the end radius and not
    // to the product.
    const struct {
        QSize size;
        double t;
        double radius;
    } cases[] = {{{200, 80}, 1.0, 140}, {{200, 80}, 0.5, 70}, {{0, 0}, 1.0, 1}, {{10000, 20}, 1.0, 4096}, {{200, 80}, 0.0, 0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(PaymentCelebration::ringRadius(c.size, c.t), c.radius) << c.size.width() << "x" << c.size.height() << " t " << c.t;
}

// The billing screens in both palettes at the desktop sizes and at 560 wide: from 560 of card
// width the amount stands beside the details (bill cards, history cards, service lines) and
// the figures are four columns; narrower, everything stacks and the figures scroll sideways.
// The total's label and figure stack when text is scaled to 1.5.
TEST_F(BillingScreensTest, NarrowWindowsStackCardsAndScrollTheFiguresSideways)
{
    ReducedMotionSetting::setOverride(true);
    // Two bills for new patients and one for a returning one, all under P1001: the dashboard's
    // first tab therefore shows two cards, and the history shows three.
    saved(QStringLiteral("Asha Verma"), 800, BillType::newPatient, QStringLiteral("Paid"));
    saved(QStringLiteral("प्रिया शर्मा"), 1250.5, BillType::newPatient, QStringLiteral("Pending"), QStringLiteral("UPI"));
    saved(QStringLiteral("Imran Khan"), 500, BillType::oldPatient, QStringLiteral("Paid"), QStringLiteral("UPI"));
    for (bool dark : {false, true}) {
        for (QSize size : {QSize(1280, 720), QSize(800, 600), QSize(560, 900)}) {
            // Measured on the window, while the screens decide by the width of the card. Of the
            // three sizes only 560 is narrow: margins bring its cards below 560, and the cards at
            // 800 stay above it.
            const bool narrow = size.width() < 600;
            const QString tag = QStringLiteral("%1-%2x%3").arg(dark ? u"dark" : u"light").arg(size.width()).arg(size.height());
            SCOPED_TRACE(tag.toStdString());
            QWidget window;
            // The palette is set on this window's own scope, so each pass has its theme without
            // touching the fixture's navigator.
            auto* scope = new AppThemeScope(&window, 0, false);
            scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            auto* windowNav = new ClinicalNavigator;
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(windowNav);
            window.resize(size);
            window.show();

            auto* dashboard = new BillingDashboardScreen(*service, host);
            windowNav->push(dashboard);
            dashboard->setSelectedDate(QDate(2024, 5, 29));
            settle();
            auto cards = dashboard->findChildren<ClinicalAdaptiveRow*>();
            // Layout requests climb one level per pass of the event loop.
            for (int pass = 0; pass < 20 && !std::all_of(cards.begin(), cards.end(), [](auto* r) { return r->height() == r->heightForWidth(r->width()); }); ++pass)
                settle();
            // The wait above gives up after 20 passes, so a row that never reaches its proper
            // height fails in the checks below instead of hanging the test.
            ASSERT_EQ(cards.size(), 2);
            for (auto* row : cards) {
                EXPECT_EQ(row->isSideBySide(), !narrow) << row->width();
                // The card gives the row the height of the form it stands in.
                EXPECT_EQ(row->height(), row->heightForWidth(row->width()));

            }
            auto* figures = dashboard->findChild<BillingReconciliationFigures*>();
            ASSERT_NE(figures, nullptr);
            EXPECT_EQ(figures->isColumns(), !narrow);
            // Figures that scroll sideways must be reachable by keyboard, so the scroll area takes
            // focus. In four columns there is nothing to scroll, and it must not be an extra Tab
            // stop.
            EXPECT_EQ(figures->scrollArea()->focusPolicy(), narrow ? Qt::StrongFocus : Qt::NoFocus);
            shoot(&window, QStringLiteral("dashboard-") + tag);
            windowNav->popRouteOf(dashboard, std::nullopt);
            settle();

            auto* history = new BillingHistoryScreen(
                *service, host, [this](const QString& n) { return service->billsForPatient(n); }, QStringLiteral("P1001"),
                QStringLiteral("Asha Verma"), true);
            windowNav->push(history);
            settle();
            const auto receipts = history->findChildren<ClinicalAdaptiveRow*>();
            ASSERT_EQ(receipts.size(), 3);
            for (auto* row : receipts)
                EXPECT_EQ(row->isSideBySide(), !narrow) << row->width();
            shoot(&window, QStringLiteral("history-") + tag);
            windowNav->popRouteOf(history, std::nullopt);
            settle();

            auto* form = new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("प्रिया शर्मा")},
                                                                    {QStringLiteral("mobile_number"), QStringLiteral("9876543210")},
                                                                    {QStringLiteral("patient_number"), QStringLiteral("P1001")}});
            windowNav->push(form);
            // The form opens with one line, so this makes the two whose rows are checked next.
            form->addLine(QStringLiteral("Dressing"), 150);
            settle();
            for (int i = 0; i < 2; ++i) {
                auto* line = form->findChild<ClinicalAdaptiveRow*>(QStringLiteral("bill-service-fields-%1").arg(i));
                ASSERT_NE(line, nullptr);
                EXPECT_EQ(line->isSideBySide(), !narrow) << line->width();
            }
            auto* total = form->findChild<ClinicalAdaptiveRow*>(QStringLiteral("bill-total-row"));
            ASSERT_NE(total, nullptr);
            // Unlike the service lines, the total stays on one line even at 560, because its short
            // label and figure fit there; large text is what makes it stack.
            EXPECT_TRUE(total->isSideBySide());
            shoot(&window, QStringLiteral("bill-form-") + tag);
            windowNav->popRouteOf(form, std::nullopt);
            settle();
        }
    }

    // Text scaled to 1.5: the total's label and figure stack even on a wide card.
    AppTheme::setTextScaleOverride(1.5);
    // Built after the scale is set and pushed on the fixture's navigator, which is 1100 wide, so
    // the width cannot be what stacks the row.
    auto* form = new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_number"), QStringLiteral("P1001")}});
    nav->push(form);
    settle();
    EXPECT_FALSE(form->findChild<ClinicalAdaptiveRow*>(QStringLiteral("bill-total-row"))->isSideBySide());
    AppTheme::setTextScaleOverride(1.0);
}

namespace {

// The innermost scroll view around `w`, or null.
QScrollArea* scrollViewAround(QWidget* w)
{
    // The search begins at the parent, so a scroll area passed in is not taken for its own
    // container. A null widget gives null.
    for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto* s = qobject_cast<QScrollArea*>(p))
            return s;
    return nullptr;
}

// Tells whether any part of the widget lies within the visible part of its nearest scroll view. A
// widget outside every scroll view counts as shown, since nothing can scroll it away; "Save bill"
// on the fixed page is such a case.
bool shownInItsScrollView(QWidget* w)
{
    QScrollArea* scroll = scrollViewAround(w);
    if (!scroll)
        return true;
    // Expressed in the viewport's own coordinates, which already include the scroll position, so a
    // widget scrolled off the top has a negative y and does not intersect.
    const QRect r(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
    return scroll->viewport()->rect().intersects(r);
}

// Measured against the window and not the parent, so the value changes when a scroll view around
// the widget moves.
int yIn(QWidget* w, QWidget* window) { return w->mapTo(window, QPoint(0, 0)).y(); }

} // namespace

// Compact mode: only in a window under 600 wide with text scaled to 1.5 or more does the
// whole page, header included, scroll as one (the header stacks, "Save bill" ends the page);
// otherwise the header and "Save bill" stay put and the form scrolls between them. Tab
// reaches every field and then "Save bill", each scrolled into view, in both modes.
TEST_F(BillingScreensTest, CompactModeScrollsTheWholePageOnlyInANarrowWindowWithLargeText)
{
    // Both conditions are needed, and the pairs sit on their limits: 560 wide is compact at 1.5
    // but not at 1.0, and at scale 2.0 a width of 599 is compact while 600 is not.
    const struct {
        QSize size;
        double scale;
        bool compact;
    } cases[] = {
        {{1280, 720}, 1.0, false}, {{1280, 720}, 1.5, false}, {{800, 600}, 1.0, false}, {{800, 600}, 1.5, false},
        {{560, 900}, 1.0, false},  {{560, 900}, 1.5, true},   {{599, 700}, 2.0, true},  {{600, 700}, 2.0, false},
    };
    for (bool dark : {false, true}) {
        for (const auto& c : cases) {
            const QString tag = QStringLiteral("%1-%2x%3-scale%4")
                                    .arg(dark ? u"dark" : u"light")
                                    .arg(c.size.width())
                                    .arg(c.size.height())
                                    .arg(c.scale, 0, 'f', 1);
            SCOPED_TRACE(tag.toStdString());
            AppTheme::setTextScaleOverride(c.scale);
            QWidget window;
            auto* scope = new AppThemeScope(&window, 0, false);
            scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            auto* windowNav = new ClinicalNavigator;
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(windowNav);
            window.resize(c.size);
            window.show();
            window.activateWindow();
            // Qt reports a focus widget only while a window of the program is active, and the Tab
            // walk below depends on it.
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            windowNav->push(new QWidget);  // the page that opened the form
            auto* form = new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("प्रिया शर्मा")},
                                                                    {QStringLiteral("mobile_number"), QStringLiteral("9876543210")},
                                                                    {QStringLiteral("patient_number"), QStringLiteral("P1001")}});
            windowNav->push(form);
            form->addLine(QStringLiteral("Dressing"), 150);
            settle();

            EXPECT_EQ(form->isCompactMode(), c.compact);
            ClinicalScaffold* page = form->scaffold();
            EXPECT_EQ(page->arrangement(), c.compact ? ClinicalScaffold::Arrangement::scrollingPage : ClinicalScaffold::Arrangement::fixedPage);
            if (c.compact)
                EXPECT_TRUE(form->header()->isStacked());
            ASSERT_NE(page->actionArea(), nullptr);
            EXPECT_TRUE(page->actionArea()->isAncestorOf(form->saveButton()));
            QScrollArea* own = form->formScroll()->scrollArea();
            QScrollArea* pageScroll = page->pageScroll();
            // The one scroll view that moves the form, and what moves with it.
            QScrollArea* mover = c.compact ? pageScroll : own;
            ASSERT_NE(mover, nullptr);
            // Exactly one of the two scroll views exists in each mode. With both present the form
            // would scroll inside a page that scrolls as well.
            EXPECT_EQ(own == nullptr, c.compact);
            EXPECT_EQ(pageScroll != nullptr, c.compact);
            EXPECT_TRUE(mover->isAncestorOf(form->nameField()));
            EXPECT_EQ(mover->isAncestorOf(form->header()), c.compact);
            EXPECT_EQ(mover->isAncestorOf(form->saveButton()), c.compact);
            EXPECT_EQ(scrollViewAround(form->nameField()), mover);
            shoot(&window, QStringLiteral("bill-form-mode-") + tag);

            // Scrolling to the end moves the form; the header goes with it only in compact mode.
            ASSERT_GT(mover->verticalScrollBar()->maximum(), 0);
            // Taken with the view at its top, as the base for the comparisons after scrolling.
            const int headerY = yIn(form->header(), &window);
            const int nameY = yIn(form->nameField(), &window);
            const int saveY = yIn(form->saveButton(), &window);
            mover->verticalScrollBar()->setValue(mover->verticalScrollBar()->maximum());
            settle();
            EXPECT_LT(yIn(form->nameField(), &window), nameY);
            // Each side is a yes or no, so one line covers both modes: the header must have moved
            // up in compact mode and must not have moved otherwise. The next line asks the same of
            // "Save bill".
            EXPECT_EQ(yIn(form->header(), &window) < headerY, c.compact);
            EXPECT_EQ(yIn(form->saveButton(), &window) == saveY, !c.compact);
            if (c.compact)
                shoot(&window, QStringLiteral("bill-form-mode-") + tag + QStringLiteral("-end"));
            // Back to the top, so that the Tab walk starts with the lower fields out of view where
            // the form is longer than its viewport.
            mover->verticalScrollBar()->setValue(0);
            settle();

            // Keyboard alone: from the name field Tab visits the rest of the form, each stop in
            // view, and ends on "Save bill".
            if (!dark) {
                form->nameField()->lineEditor()->setFocus(Qt::OtherFocusReason);
                QStringList visited;
                QList<QWidget*> reached;
                // Stops at "Save bill" or after 40 presses, so a focus that is stuck or goes round
                // in circles ends in a failed check that lists the stops visited.
                for (int i = 0; i < 40 && QApplication::focusWidget() != form->saveButton(); ++i) {
                    QWidget* from = QApplication::focusWidget();
                    ASSERT_NE(from, nullptr);
                    // The key goes to whichever widget has the focus now, so the walk follows the
                    // real Tab order and not a list kept by the test.
                    QTest::keyClick(from, Qt::Key_Tab);
                    settle();
                    QWidget* now = QApplication::focusWidget();
                    ASSERT_NE(now, nullptr);
                    visited.append(now->objectName());
                    reached.append(now);
                    // Focus must not leave the form on the way, for example to the page below it.
                    EXPECT_TRUE(form->isAncestorOf(now)) << visited.join(u',').toStdString();
                    EXPECT_TRUE(shownInItsScrollView(now)) << now->objectName().toStdString();
                }
                EXPECT_EQ(QApplication::focusWidget(), form->saveButton()) << visited.join(u',').toStdString();
                // Reaching the button is not enough, as a walk could skip fields; the amount of
                // the second service line and the phone field stand for the lower and upper parts
                // of the form.
                EXPECT_TRUE(reached.contains(form->lines()[1]->amount->lineEditor()));
                EXPECT_TRUE(reached.contains(form->phoneField()->lineEditor()));
            }
            windowNav->popRouteOf(form, std::nullopt);
            settle();
        }
    }

    // The mode follows the window: narrowing it with large text switches to one scrolling page
    // and back, around the same fields, and the field being typed in keeps its text and focus.
    AppTheme::setTextScaleOverride(1.5);
    QWidget window;
    auto* windowNav = new ClinicalNavigator;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(windowNav);
    window.resize(800, 600);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* form = new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_number"), QStringLiteral("P1001")}});
    windowNav->push(form);
    settle();
    ASSERT_FALSE(form->isCompactMode());
    form->nameField()->lineEditor()->setFocus(Qt::OtherFocusReason);
    settle();
    ASSERT_TRUE(form->nameField()->lineEditor()->hasFocus());
    // Typed before the first resize, so the text and the focus have something to lose at each
    // switch.
    QTest::keyClicks(form->nameField()->lineEditor(), QStringLiteral("Asha"));
    // Starting from 800, the widths switch to compact, back, and to compact again. Qt takes the
    // focus from a widget that is moved to another parent, so the focus check fails if the fields
    // are moved between scroll views and the focus is not given back.
    for (const auto& [width, compact] : {std::pair{560, true}, std::pair{800, false}, std::pair{599, true}}) {
        SCOPED_TRACE(width);
        window.resize(width, 600);
        settle();
        EXPECT_EQ(form->isCompactMode(), compact);
        EXPECT_EQ(form->scaffold()->arrangement(),
                  compact ? ClinicalScaffold::Arrangement::scrollingPage : ClinicalScaffold::Arrangement::fixedPage);
        EXPECT_EQ(form->nameField()->text(), QStringLiteral("Asha"));
        EXPECT_TRUE(form->nameField()->lineEditor()->hasFocus());
        EXPECT_TRUE(form->nameField()->isVisibleTo(&window));
    }
    // Text scaled back below 1.5 in the narrow window: the header stays again.
    AppTheme::setTextScaleOverride(1.0);
    // Changing the override does not resize anything, so the form is told to decide again. The
    // window is still 599 wide, which leaves the text scale as the only reason for the change.
    form->updateLayoutMode();
    settle();
    EXPECT_FALSE(form->isCompactMode());
    EXPECT_EQ(form->scaffold()->arrangement(), ClinicalScaffold::Arrangement::fixedPage);
}

#include "support/accessibility_probe.h"

// The dashboard and the bill form in both palettes: every Tab stop named and reached in reading
// order both ways (the date button among them, the form's scroll view none of them), the focus
// visible in a grab of the window, and the controls' boundaries and texts at WCAG AA.
TEST_F(BillingScreensTest, TheDashboardAndTheBillFormPassTheKeyboardAndContrastChecks)
{
    ReducedMotionSetting::setOverride(true);
    // Saved once before the loops, so all four passes run over the same stored data.
    saved(QStringLiteral("Asha Verma"), 500, BillType::oldPatient, QStringLiteral("Pending"));
    for (const bool dark : {false, true}) {
        for (const bool form : {false, true}) {
            QWidget window;
            auto* scope = new AppThemeScope(&window, 0, false);
            scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
            auto* pages = new ClinicalNavigator;
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(pages);
            // Both pages are opened above another one, as in the program, so neither is the bottom
            // route.
            pages->push(new QWidget);
            if (form)
                pages->push(new BillingFormScreen(*service, host, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("Asha Verma")},
                                                                       {QStringLiteral("mobile_number"), QStringLiteral("9876543210")},
                                                                       {QStringLiteral("patient_number"), QStringLiteral("P1001")}}));
            else
                pages->push(new BillingDashboardScreen(*service, host));
            window.resize(1280, 720);
            window.show();
            // Loading and layout have to be finished first, because the probe judges the window as
            // it stands at that moment.
            settle();
            // An empty list means that the page passed. The findings are joined into the message,
            // so one failing run names all the problems of that page and palette together.
            const QStringList findings = AccessibilityProbe(&window).findings();
            EXPECT_TRUE(findings.isEmpty()) << (form ? "bill form" : "dashboard") << (dark ? " (dark)" : " (light)") << ":\n  "
                                            << findings.join(QStringLiteral("\n  ")).toStdString();
        }
    }
}
