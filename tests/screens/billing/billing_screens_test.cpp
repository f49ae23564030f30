#include "../../services/bills/bill_store_fixture.h"
#include "../../widgets/clinical/widget_test_support.h"

#include "screens/billing/bill_preview_page.h"
#include "screens/billing/billing_dashboard_screen.h"
#include "screens/billing/billing_form_screen.h"
#include "screens/billing/billing_history_screen.h"
#include "screens/billing/billing_screen_host.h"
#include "services/billing/bill_payment_guard.h"
#include "services/billing/bill_payment_refused.h"
#include "services/billing/billing_service.h"
#include "utils/rupee_format.h"
#include "widgets/clinical/clinical_card.h"
#include "widgets/clinical/clinical_dialog.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_odometer.h"
#include "widgets/clinical/clinical_snackbar.h"
#include "widgets/clinical/clinical_state_view.h"
#include "widgets/clinical/clinical_status_chip.h"
#include "widgets/clinical/clinical_text_field.h"
#include "widgets/clinical/clinical_text_label.h"
#include "widgets/clinical/professional_bill_view.h"

#include <QAbstractButton>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using namespace billtest;

namespace {

struct FakeGuard : BillPaymentGuard {
    BillStatusReceipt sealPaymentChange(const QString& billId, const QString& newStatus) override
    {
        if (!refusal.isEmpty())
            throw BillPaymentRefused(refusal);
        return receiptFor(billId, newStatus, ++sequence);
    }
    QString refusal;
    std::int64_t sequence = 0;
};

void settle()
{
    for (int i = 0; i < 6; ++i) {
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Screens under test are saved as images when HALVYRA_BILLING_SHOTS names a folder.
void shoot(QWidget* w, const QString& name)
{
    const QString dir = qEnvironmentVariable("HALVYRA_BILLING_SHOTS");
    if (!dir.isEmpty())
        w->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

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

class BillingScreensTest : public BillStoreTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ReducedMotionSetting::setOverride(true);
        AppTheme::setTextScaleOverride(1.0);
        PayloadAgeCanonicalizer::install(std::make_shared<ContractAge>());
        clock->set(Instant::fromMillis(1'717'000'000'123));
        device = std::make_unique<Device>(factory, dir.path(), clock, encryptedOptions());
        guard = std::make_shared<FakeGuard>();
        BillingService::Dependencies deps;
        BillStore* store = device->bills.get();
        deps.store = [store] { return store; };
        deps.guard = guard;
        deps.bus = &device->bus;
        service = std::make_unique<BillingService>(deps);

        BillingScreenHost host;
        host.isAdmin = [this] { return admin; };
        host.canViewFinancialTotals = [this] { return totals; };
        host.recordAccess = [this](const QString& action) { accessLog.append(action); };
        host.doctorProfile = [] { return DoctorProfile(); };
        host.setting = [](const QString& key) -> std::optional<QString> {
            if (key == u"device_name")
                return QStringLiteral("Front desk PC");
            return std::nullopt;
        };
        host.openPatient = [this](QWidget*, const QString& id) { opened.append(id); };
        host.bus = &device->bus;
        BillingScreenHost::install(host);

        nav = new ClinicalNavigator;
        nav->resize(1100, 900);
        nav->show();
    }
    void TearDown() override
    {
        delete nav;
        settle();
        BillingScreenHost::install(BillingScreenHost{});
        service.reset();
        BillStoreTest::TearDown();
        ReducedMotionSetting::setOverride(false);
    }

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
    ClinicalNavigator* nav = nullptr;
    bool admin = true;
    bool totals = true;
    QStringList accessLog;
    QStringList opened;
};

}  // namespace

TEST(RupeeFormat, GroupsTheIndianWayWithTwoDecimals)
{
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
    saved(QStringLiteral("Asha Verma"), 800, BillType::newPatient, QStringLiteral("Paid"));
    const Bill returning = saved(QStringLiteral("राम कुमार"), 500, BillType::oldPatient, QStringLiteral("Pending"));
    saved(QStringLiteral("Imran Khan"), 500, BillType::oldPatient, QStringLiteral("Paid"), QStringLiteral("UPI"));
    auto* screen = new BillingDashboardScreen(*service);
    nav->push(screen);
    screen->setSelectedDate(QDate(2024, 5, 29));
    settle();
    ASSERT_TRUE(screen->isAdmin());
    EXPECT_EQ(accessLog, QStringList{QStringLiteral("view_financial_totals")});

    // "New" shows its one bill; the returning tab carries its unseen count.
    EXPECT_EQ(screen->findChild<ClinicalStatusChip*>(QStringLiteral("billing-unseen-1"))->label(), QStringLiteral("2 new"));
    EXPECT_TRUE(texts(screen).contains(QStringLiteral("Asha Verma")));
    EXPECT_FALSE(texts(screen).contains(QStringLiteral("Imran Khan")));
    auto figure = [&](const char* key) {
        return screen->findChild<ClinicalTextLabel*>(QStringLiteral("billing-figure-") + QString::fromLatin1(key))->text();
    };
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
    auto* card = screen->findChild<ClinicalCard*>(QStringLiteral("bill-card-") + returning.id());
    ASSERT_NE(card, nullptr);
    card->setFocus();
    QTest::keyClick(card, Qt::Key_Space);
    settle();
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
    admin = false;
    auto* screen = new BillingDashboardScreen(*service);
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
    EXPECT_EQ(accessLog, QStringList{QStringLiteral("view_financial_totals")});
}

TEST_F(BillingScreensTest, FormFillsDefaultsKeepsTypedAmountsAndSavesTheBill)
{
    auto* form = new BillingFormScreen(*service, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("Asha Verma")},
                                                            {QStringLiteral("mobile_number"), QStringLiteral("9876543210")},
                                                            {QStringLiteral("patient_number"), QStringLiteral("P1001")},
                                                            {QStringLiteral("age"), 34},
                                                            {QStringLiteral("gender"), QStringLiteral("Female")}});
    nav->push(new QWidget);  // the page that opened the form
    nav->push(form);
    settle();
    ASSERT_EQ(form->lines().size(), 1);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("500.0"));
    form->setVisitType(BillType::newPatient);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("800.0"));
    form->setVisitType(BillType::freePatient);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("0.0"));

    // Typed by hand: a later visit type or profile leaves it alone.
    form->lines()[0]->amount->lineEditor()->selectAll();
    QTest::keyClicks(form->lines()[0]->amount->lineEditor(), QStringLiteral("450"));
    form->setVisitType(BillType::oldPatient);
    EXPECT_EQ(form->lines()[0]->amount->text(), QStringLiteral("450"));

    form->addLine(QStringLiteral("Consultation"), 50);
    form->addLine(QStringLiteral("Dressing"), 1000);
    form->lines()[2]->amount->setText(QStringLiteral("1e3"));
    EXPECT_DOUBLE_EQ(form->total(), 1500);
    const Bill::Services services = form->collectServices();
    ASSERT_EQ(services.size(), 2);
    EXPECT_EQ(services[0], (QPair<QString, double>{QStringLiteral("Consultation"), 500.0}));
    shoot(nav, QStringLiteral("bill-form"));

    QSignalSpy saved(form, &BillingFormScreen::billSaved);
    form->generateBill();
    settle();
    ASSERT_EQ(saved.count(), 1);
    const auto stored = bills().getBillById(saved.first().first().toString());
    ASSERT_TRUE(stored);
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
    EXPECT_EQ(nav->routeCount(), 2);
    EXPECT_EQ(page->billView()->shownTotal(), QStringLiteral("1500.00"));
    shoot(nav, QStringLiteral("bill-preview"));
}

TEST_F(BillingScreensTest, FormRefusesInvalidFieldsAndAPatientWithoutAChartNumber)
{
    auto* form = new BillingFormScreen(*service, JsonObject{{QStringLiteral("patient_name"), QStringLiteral("Walk-in")}});
    nav->push(form);
    settle();
    form->phoneField()->setText(QStringLiteral("12345"));
    form->generateBill();
    settle();
    EXPECT_EQ(form->phoneField()->shownError(), QStringLiteral("Enter a valid phone number"));
    form->phoneField()->setText(QString());
    form->generateBill();
    settle();
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM bills")), 0);
    auto* snack = ClinicalSnackbar::current(form);
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->widget()->message(), QStringLiteral("This patient has no chart number yet. The bill was not saved."));
}

TEST_F(BillingScreensTest, HistoryChangesStatusThroughTheGuardAndReportsRefusals)
{
    const Bill a = saved(QStringLiteral("Asha Verma"), 500, BillType::oldPatient, QStringLiteral("Pending"));
    auto* history = new BillingHistoryScreen(
        *service, [this](const QString& n) { return service->billsForPatient(n); }, QStringLiteral("P1001"),
        QStringLiteral("Asha Verma"), true);
    nav->push(history);
    settle();
    ASSERT_EQ(history->bills().size(), 1);
    EXPECT_TRUE(history->editingAllowed());
    EXPECT_TRUE(texts(history).contains(QStringLiteral("₹500.00")));
    shoot(nav, QStringLiteral("billing-history"));

    auto* chip = history->findChild<QWidget*>(QStringLiteral("bill-status-0"));
    ASSERT_NE(chip, nullptr);
    chip->setFocus();
    QTest::keyClick(chip, Qt::Key_Space);
    settle();
    EXPECT_EQ(bills().getBillById(a.id())->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));

    guard->refusal = QStringLiteral("presence_cancelled");
    history->changeStatus(0, QStringLiteral("Pending"));
    settle();
    EXPECT_EQ(bills().getBillById(a.id())->value(QStringLiteral("status")).toString(), QStringLiteral("Paid"));
    auto* snack = ClinicalSnackbar::current(history);
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->widget()->message(), QStringLiteral("This bill was not marked as Pending because the change was not confirmed. The record is unchanged."));

    // Lost standing: plain chips until it returns.
    admin = false;
    history->refreshAdmin();
    settle();
    EXPECT_FALSE(history->editingAllowed());
}
