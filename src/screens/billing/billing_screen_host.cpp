#include "screens/billing/billing_screen_host.h"

#include "services/app_event_bus.h"

const QString& BillingScreenHost::adminChangedEvent()
{
    static const QString name = QStringLiteral("admin_standing_changed");
    return name;
}

const QString& BillingScreenHost::userChangedEvent()
{
    static const QString name = QStringLiteral("clinic_user_changed");
    return name;
}

BillingScreenHost& BillingScreenHost::current()
{
    static BillingScreenHost host;
    return host;
}

void BillingScreenHost::install(BillingScreenHost host) { current() = std::move(host); }

AppEventBus& BillingScreenHost::eventBus() const { return bus ? *bus : AppEventBus::instance(); }
