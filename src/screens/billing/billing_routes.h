#pragma once

#include "runtime/json_value.h"

#include <QString>

class QWidget;

// The billing pages as the application's routes build them: the dashboard (route "/billing"),
// the bill form for a patient's row and the patient's billing history, all over the installed
// billing service and screen host.
class BillingRoutes {
public:
    BillingRoutes() = delete;

    static const QString& dashboardRoute();
    static QWidget* dashboard();
    static QWidget* form(const JsonObject& patientRow);
    static QWidget* history(const QString& patientNumber, const QString& patientName, bool admin);

    // The host of this build, over the clinic database service: administrator standing from the
    // device's registry setting, totals for every user (no staff roster yet), the doctor profile
    // and settings; opening a patient's record opens the patient record hub. Installs the sync
    // contract's canonical age for bill maps.
    static void installDefaults();
};
