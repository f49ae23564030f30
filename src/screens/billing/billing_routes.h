#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <memory>

class AppEventBus;
class BillingService;
class QWidget;

// The billing pages as the application's routes build them: the dashboard (route "/billing"),
// the bill form for a patient's row and the patient's billing history, all over the billing
// service the composition gives and the installed screen host.
class BillingRoutes {
public:
    BillingRoutes() = delete;

    static const QString& dashboardRoute();
    static QWidget* dashboard(BillingService& service);
    static QWidget* form(BillingService& service, const JsonObject& patientRow);
    static QWidget* history(BillingService& service, const QString& patientNumber, const QString& patientName, bool admin);
    // The patient record hub's bill form and billing history open over `service` (held by the
    // hub's entries until they are plugged again). UI thread.
    static void plugLaunchers(std::shared_ptr<BillingService> service);

    // The host of this build, over the clinic database service: administrator standing from the
    // device's registry setting, totals for every user (no staff roster yet), the doctor profile
    // and settings; opening a patient's record opens the patient record hub; the changes heard
    // on `bus` (the database's). Installs the sync contract's canonical age for bill maps.
    static void installDefaults(AppEventBus* bus);
};
