/*
 * Builds the billing pages and connects them to the rest of the application. programHost() fills a
 * BillingScreenHost with calls over the database service and the clinic user store, and
 * plugLaunchers() registers the form and history pages with the patient hub. The pages keep a
 * reference to the billing service, so the service has to outlive them.
 */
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

// Lets the bill models use the sync contract's rule for ages through their own interface.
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

QWidget* BillingRoutes::dashboard(BillingService& service, const BillingScreenHost& host)
{
    return new BillingDashboardScreen(service, host);
}

QWidget* BillingRoutes::form(BillingService& service, const BillingScreenHost& host, const JsonObject& patientRow)
{
    return new BillingFormScreen(service, host, patientRow);
}

QWidget* BillingRoutes::history(BillingService& billing, const BillingScreenHost& host, const QString& patientNumber,
                                const QString& patientName, bool admin)
{
    // The reader captures a plain pointer and runs in the background, so it relies on the caller
    // to keep the service alive.
    BillingService* service = &billing;
    return new BillingHistoryScreen(
        *service, host, [service](const QString& number) { return service->billsForPatient(number); }, patientNumber, patientName,
        admin);
}

void BillingRoutes::plugLaunchers(std::shared_ptr<BillingService> service, BillingScreenHost host)
{
    // Without a service both entries are replaced by null, so that neither goes on holding an
    // earlier service.
    if (!service) {
        PatientHubLaunchers::plug(PatientHubScreen::billForm, nullptr);
        PatientHubLaunchers::plug(PatientHubScreen::billHistory, nullptr);
        return;
    }
    // Each entry holds its own copy of the shared pointer, which keeps the service alive for as
    // long as the entry stays plugged.
    PatientHubLaunchers::plug(PatientHubScreen::billForm,
                              [service, host](const PatientHubLaunch& l) { return form(*service, host, l.patientRow); });
    PatientHubLaunchers::plug(PatientHubScreen::billHistory, [service, host](const PatientHubLaunch& l) {
        return history(*service, host, l.patientNumber, l.patientName, l.admin);
    });
}

BillingScreenHost BillingRoutes::programHost(LocalDbService* db)
{
    // An exception from installed() is taken to mean that there is no canonicalizer yet. One that
    // is already installed is kept.
    try {
        (void)PayloadAgeCanonicalizer::installed();
    } catch (...) {
        PayloadAgeCanonicalizer::install(std::make_shared<ContractAge>());
    }
    BillingScreenHost host;
    // The setting is read anew on each call. Only the exact texts "true" and "1" count; "TRUE", a
    // missing setting or no database gives false. This and the other calls over db keep the bare
    // pointer, so db must outlive the host and its copies.
    host.isAdmin = [db] {
        const auto value = db ? db->getSetting(QStringLiteral("is_admin")) : std::nullopt;
        return value && (*value == u"true" || *value == u"1");
    };
    // The day's totals are for the staff whose role may see them; every showing is logged.
    host.canViewFinancialTotals = [] { return ClinicUserStore::shared().can(ClinicCapability::viewFinancialTotals); };
    host.recordAccess = [](const QString& action) { ClinicUserStore::shared().record(action); };
    host.doctorProfile = [db] { return db ? db->getDoctorProfile() : DoctorProfile(); };
    host.setting = [db](const QString& key) { return db ? db->getSetting(key) : std::nullopt; };
    // The environment is looked up when a patient is opened, not when the host is built.
    host.openPatient = [](QWidget* from, const QString& patientId) {
        PatientRoutes::openPatient(from, patientId, PatientScreensEnvironment::current());
    };
    host.bus = db ? db->eventBus() : nullptr;
    return host;
}
