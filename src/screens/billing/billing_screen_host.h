#pragma once

#include "models/doctor_profile.h"

#include <QString>
#include <functional>
#include <optional>

class AppEventBus;
class QWidget;

// What the billing screens need of the rest of the application, as calls the program connects:
// the device's administrator standing and the signed-in user's right to see financial totals
// (both asked off the UI thread; a failure counts as no), the access log, the doctor profile,
// device-local settings, and opening a patient's record. The notifiers of standing, user and
// roster reach the screens as the events named below on the bus.
struct BillingScreenHost {
    std::function<bool()> isAdmin;
    std::function<bool()> canViewFinancialTotals;
    std::function<void(const QString& action)> recordAccess;
    std::function<DoctorProfile()> doctorProfile;
    std::function<std::optional<QString>(const QString& key)> setting;
    std::function<void(QWidget* from, const QString& patientId)> openPatient;
    AppEventBus* bus = nullptr;  // none: the screens follow no change

    // Bus events after which the screens check access again.
    static const QString& adminChangedEvent();
    static const QString& userChangedEvent();

    AppEventBus* eventBus() const { return bus; }
};
