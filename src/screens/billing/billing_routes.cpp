#include "screens/billing/billing_routes.h"

#include "models/payload_age_canonicalizer.h"
#include "screens/billing/billing_dashboard_screen.h"
#include "screens/billing/billing_form_screen.h"
#include "screens/billing/billing_history_screen.h"
#include "screens/billing/billing_screen_host.h"
#include "screens/patient_hub/patient_hub_launchers.h"
#include "screens/patients/patient_routes.h"
#include "services/billing/billing_service.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_service.h"
#include "services/sync/sync_payload_contracts.h"
#include "widgets/clinical/clinical_navigator.h"

namespace {

struct ContractAge : PayloadAgeCanonicalizer {
    JsonValue canonicalAge(const JsonValue& value) const override
    {
        return SyncPayloadContracts::canonicalAge(SyncStoredValue(value));
    }
};

}  // namespace

const QString& BillingRoutes::dashboardRoute()
{
    static const QString route = QStringLiteral("/billing");
    return route;
}

QWidget* BillingRoutes::dashboard(BillingService& service) { return new BillingDashboardScreen(service); }

QWidget* BillingRoutes::form(BillingService& service, const JsonObject& patientRow)
{
    return new BillingFormScreen(service, patientRow);
}

QWidget* BillingRoutes::history(BillingService& billing, const QString& patientNumber, const QString& patientName, bool admin)
{
    BillingService* service = &billing;
    return new BillingHistoryScreen(
        *service, [service](const QString& number) { return service->billsForPatient(number); }, patientNumber, patientName,
        admin);
}

void BillingRoutes::plugLaunchers(std::shared_ptr<BillingService> service)
{
    if (!service) {
        PatientHubLaunchers::plug(PatientHubScreen::billForm, nullptr);
        PatientHubLaunchers::plug(PatientHubScreen::billHistory, nullptr);
        return;
    }
    PatientHubLaunchers::plug(PatientHubScreen::billForm,
                              [service](const PatientHubLaunch& l) { return form(*service, l.patientRow); });
    PatientHubLaunchers::plug(PatientHubScreen::billHistory, [service](const PatientHubLaunch& l) {
        return history(*service, l.patientNumber, l.patientName, l.admin);
    });
}

void BillingRoutes::installDefaults(AppEventBus* bus)
{
    try {
        (void)PayloadAgeCanonicalizer::installed();
    } catch (...) {
        PayloadAgeCanonicalizer::install(std::make_shared<ContractAge>());
    }
    BillingScreenHost host;
    host.isAdmin = [] {
        const auto value = LocalDbService::instance().getSetting(QStringLiteral("is_admin"));
        return value && (*value == u"true" || *value == u"1");
    };
    // The day's totals are for the staff whose role may see them; every showing is logged.
    host.canViewFinancialTotals = [] { return ClinicUserStore::shared().can(ClinicCapability::viewFinancialTotals); };
    host.recordAccess = [](const QString& action) { ClinicUserStore::shared().record(action); };
    host.doctorProfile = [] { return LocalDbService::instance().getDoctorProfile(); };
    host.setting = [](const QString& key) { return LocalDbService::instance().getSetting(key); };
    host.openPatient = [](QWidget* from, const QString& patientId) {
        PatientRoutes::openPatient(from, patientId, PatientScreensEnvironment::current());
    };
    host.bus = bus;
    BillingScreenHost::install(std::move(host));
}
