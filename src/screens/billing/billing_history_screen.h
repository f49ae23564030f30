#pragma once

#include "runtime/json_value.h"
#include "screens/billing/billing_screen_host.h"
#include "services/app_event_subscription.h"

#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

class BillStore;
class BillingService;
class ClinicalPageHeader;
class QVBoxLayout;

// Every bill of one patient, newest first, as receipt cards; on an administrator device a bill's
// status switches between "Pending" and "Paid" through the billing service's guarded change.
// Every bill event reloads the list.
class BillingHistoryScreen : public QWidget {
    Q_OBJECT
public:
    // Reads the patient's bills off the UI thread (the store's bills of a patient).
    using Load = std::function<QList<JsonObject>(const QString& patientNumber)>;

    BillingHistoryScreen(BillingService& service, BillingScreenHost host, Load load, QString patientNumber, QString patientName, bool admin,
                         QWidget* parent = nullptr);
    ~BillingHistoryScreen() override;

    bool isLoading() const { return _loading; }
    bool editingAllowed() const { return _editing; }
    const QList<JsonObject>& bills() const { return _bills; }
    std::optional<QString> errorText() const { return _error; }
    void load();
    void refreshAdmin();
    // The card's status change, as its chip runs it.
    void changeStatus(int index, const QString& newStatus);

    static QString titleOf(const JsonObject& bill);
    static QString dateOf(const JsonObject& bill);

Q_SIGNALS:
    void contentRebuilt();
    void statusChangeFinished(bool changed);

private:
    void rebuild();
    QWidget* buildCard(int index);

    BillingService& _service;
    BillingScreenHost _host;
    Load _load;
    QString _number;
    QString _name;
    bool _admin;
    QList<JsonObject> _bills;
    bool _loading = true;
    std::optional<QString> _error;
    bool _editing = false;
    int _check = 0;
    ClinicalPageHeader* _header = nullptr;
    QVBoxLayout* _bodyLayout = nullptr;
    QWidget* _body = nullptr;
    AppEventSubscription _events;
    AppEventSubscription _standing;
};
