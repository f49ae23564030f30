/*
 * Builds the appointment, holiday, billing and messaging services over one database service and
 * keeps them as members. Billing looks up its bill store at each use, while the clock and the
 * event bus are taken once during construction. The database service must outlive this object.
 */
#include "app/front_desk_services.h"

#include "services/appointments/appointment_service.h"
#include "services/appointments/clinic_holiday_service.h"
#include "services/billing/billing_service.h"
#include "services/billing/guarded_bill_payment.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/whatsapp_launcher.h"
#include "services/registry/external_url_launcher.h"

FrontDeskServices::FrontDeskServices(LocalDbService& db, std::shared_ptr<ExternalUrlLauncher> urls, PrivilegedActionGuard& guard)
    : _appointments(AppointmentService::overLocalDb(db))
{
    ClinicHolidayService::Dependencies holidays;
    holidays.db = &db;
    holidays.baseAddress = ClinicHolidayService::buildBaseAddress();
    // Non-owning: the empty deleter leaves the clock to `db`.
    holidays.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    _holidays = std::make_unique<ClinicHolidayService>(std::move(holidays));

    BillingService::Dependencies billing;
    // Null while no database is open, so billing can be built before the database opens and finds
    // the store later.
    billing.store = [&db]() -> BillStore* { return db.database() ? &db.records().bills() : nullptr; };
    billing.guard = std::make_shared<GuardedBillPayment>(guard);
    billing.bus = db.eventBus();
    _billing = std::make_shared<BillingService>(std::move(billing));

    // Takes over `urls`, which is empty afterwards; code added below must not use it.
    _messaging = MessagingServices::install(db, std::move(urls));
}

FrontDeskServices::~FrontDeskServices() = default;
