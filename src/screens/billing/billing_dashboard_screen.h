#pragma once

#include "models/bill.h"
#include "runtime/json_value.h"
#include "screens/billing/billing_screen_host.h"
#include "services/app_event_subscription.h"

#include <QDate>
#include <QPointer>
#include "widgets/clinical/clinical_button.h"
#include <QWidget>
#include <optional>
#include <vector>

class BillingDayFeed;
class BillingService;
class ClinicalPageHeader;
class ClinicalScaffold;
class QVBoxLayout;

// The administrator's view of one day of billing: the day's bills under the three visit types,
// each with its count of bills not yet opened, and the day's reconciliation (cash, UPI, pending,
// collected) for a user allowed to see totals, each showing written to the access log. Opening
// a bill stores it as seen and opens the patient's record.
class BillingDashboardScreen : public QWidget {
    Q_OBJECT
public:
    BillingDashboardScreen(BillingService& service, BillingScreenHost host, QWidget* parent = nullptr);
    ~BillingDashboardScreen() override;

    QDate selectedDate() const { return _date; }
    void setSelectedDate(QDate day);
    bool isAdmin() const { return _admin; }
    bool totalsVisible() const { return _totals; }
    bool isChecking() const { return _checking; }
    int currentTab() const { return _tab; }
    void setCurrentTab(int tab);
    void checkAccess();

Q_SIGNALS:
    void contentRebuilt();

private:
    void openFeeds();
    void closeFeeds();
    void rebuild();
    QWidget* buildBills();
    QWidget* buildBillCard(const Bill& bill);
    QWidget* buildReconciliation();
    void openBill(const Bill& bill);

    BillingService& _service;
    BillingScreenHost _host;
    ClinicalScaffold* _page = nullptr;
    ClinicalPageHeader* _header = nullptr;
    QPointer<ClinicalButton> _dateButton;
    QWidget* _body = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QDate _date;
    int _tab = 0;
    bool _admin = false;
    bool _totals = false;
    bool _checking = true;
    std::optional<bool> _headerAdmin;
    int _check = 0;
    BillingDayFeed* _summaryFeed = nullptr;
    BillingDayFeed* _billFeed = nullptr;
    JsonObject _summary;
    std::optional<std::vector<Bill>> _bills;
    bool _billsFailed = false;
    AppEventSubscription _standing;
};
