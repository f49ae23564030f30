#pragma once

#include "runtime/json_value.h"
#include "screens/billing/billing_screen_host.h"

#include <QString>
#include <memory>

class LocalDbService;
class BillingService;
class QWidget;

// The billing pages as the application's routes build them: the dashboard (route "/billing"),
// the bill form for a patient's row and the patient's billing history, all over the billing
// service the composition gives and the installed screen host.
class BillingRoutes {
public:
    BillingRoutes() = delete;

    static const QString& dashboardRoute();
    static QWidget* dashboard(BillingService& service, const BillingScreenHost& host);
    static QWidget* form(BillingService& service, const BillingScreenHost& host, const JsonObject& patientRow);
    static QWidget* history(BillingService& service, const BillingScreenHost& host, const QString& patientNumber,
                            const QString& patientName, bool admin);
    // The patient record hub's bill form and billing history open over `service` and `host`
    // (held by the hub's entries until they are plugged again; none: unplugged). UI thread.
    static void plugLaunchers(std::shared_ptr<BillingService> service, BillingScreenHost host = {});

    // The host of this build, over the clinic database service: administrator standing from the
    // device's registry setting, the day's totals for the staff whose role may see them, the
    // doctor profile and settings of `db`; opening a patient's record opens the patient record
    // hub; the changes heard on the database's bus (none: no standing, profile, settings or
    // changes). Installs the sync contract's canonical age for bill maps when none is.
    static BillingScreenHost programHost(LocalDbService* db);
};
