#pragma once

#include "app/messaging_services.h"

#include <memory>

class AppointmentService;
class BillingService;
class ClinicHolidayService;
class ExternalUrlLauncher;
class LocalDbService;
class MessageTemplateService;
class PrivilegedActionGuard;
class WhatsAppLauncher;

// The front desk's services over the database service, built once by the composition and handed
// to the screens that use them: booking, the year's public holidays (the build's address), billing
// (payments sealed by the privileged-action guard, changes announced on the database's bus) and
// messaging (consent, the WhatsApp hand-off on the URL launcher, templates, the teleconsult
// hand-off). Tests build the same over their own database and URL launcher.
class FrontDeskServices {
public:
    FrontDeskServices(LocalDbService& db, std::shared_ptr<ExternalUrlLauncher> urls, PrivilegedActionGuard& guard);
    ~FrontDeskServices();
    FrontDeskServices(const FrontDeskServices&) = delete;
    FrontDeskServices& operator=(const FrontDeskServices&) = delete;

    AppointmentService& appointments() const { return *_appointments; }
    ClinicHolidayService& holidays() const { return *_holidays; }
    const std::shared_ptr<BillingService>& billing() const { return _billing; }
    WhatsAppLauncher& launcher() const { return *_messaging.launcher; }
    MessageTemplateService& templates() const { return *_messaging.templates; }
    const MessagingServices::Installed& messaging() const { return _messaging; }

private:
    std::shared_ptr<AppointmentService> _appointments;
    std::unique_ptr<ClinicHolidayService> _holidays;
    std::shared_ptr<BillingService> _billing;
    MessagingServices::Installed _messaging;
};
