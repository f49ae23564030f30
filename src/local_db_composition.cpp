#include "local_db_composition.h"

#include "boot_trace.h"
#include "clinical_resource_capability_publication.h"
#include "messaging_services.h"
#include "note_template_services.h"
#include "runtime/clock.h"
#include "services/appointments/appointment_service.h"
#include "services/billing/billing_service.h"
#include "services/billing/guarded_bill_payment.h"
#include "services/bills/bill_store.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/dental_runtime_composer.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_runtime_hooks.h"
#include "services/patients/patient_records.h"
#include "services/security/privileged_action_guard.h"
#include "services/visits/appointment_records.h"
#include "services/clinical_resources/clinical_resource_installation.h"
#include "runtime/clock.h"
#include "services/local_db/local_db_hooks.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_service.h"
#include "services/registry/supabase_config.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/messaging_send_log_codec.h"
#include "services/sync/sync_entity_type.h"

void LocalDbComposition::configureHooks(LocalDbHooks& hooks, const SupabaseConfig& registry,
                                        std::shared_ptr<SyncAdmissionRoster> roster)
{
    hooks.markBootStage = [](const QString& stage) { BootTrace::mark(stage); };
    ClinicalResourceInstallation::configureHooks(hooks);
    // Every local write of a shared setting asks the stock cut-over rule inside its transaction.
    hooks.inventoryMigrationRejection = [](Database& tx, const QString& key, const JsonObject& payload) {
        return InventoryMigrationPolicy::rejectionFor(tx, key, SyncEntityType::sharedSetting, payload);
    };
    // The send log is stored and synced in its one canonical text; malformed text is refused.
    hooks.canonicalizeMessagingSendLog = [](const QString& value) { return MessagingSendLogCodec::canonicalize(value); };
    // The hosted device table is called only in a build with the registry's settings; its delete
    // stays the refusing stand-in, so forgetting the device tells staff the registry was not told.
    const bool hosted = registry.hasSupabaseCredentials();
    hooks.hostedBackendConfigured = [hosted] { return hosted; };
    if (roster) {
        // Each open binds the floor store over its own handle: the first configures it, a later
        // one (after a restore or a re-open) rebinds it from the handle bound before.
        hooks.bindAdmissionAuthorityFloorStore = [roster](const std::shared_ptr<Database>& db, bool rebind) {
            const auto bound = roster->boundFloorStore();
            if (bound && bound->database() == db)
                return true;
            auto store = std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db);
            return rebind && bound ? roster->rebindAuthorityFloorStore(bound, store)
                                   : roster->configureAuthorityFloorStore(store);
        };
        hooks.forgetAdmissionAuthority = [roster] { roster->forget(); };
    }
}

std::shared_ptr<SyncAdmissionRoster> LocalDbComposition::install(LocalDbService& db, const SupabaseConfig& registry,
                                                                 std::shared_ptr<SyncAdmissionRoster> roster)
{
    if (!roster)
        roster = std::make_shared<SyncAdmissionRoster>(Clock::system());
    db.configureHooks([&registry, roster](LocalDbHooks& hooks) { configureHooks(hooks, registry, roster); });
    db.inboundApply().configureSourceAuthority(roster);
    return roster;
}

std::shared_ptr<ClinicalResourceCapabilityPublication> LocalDbComposition::installRuntime(
    LocalDbService& db, std::shared_ptr<DeviceKeyGateway> deviceKeys)
{
    auto publication = ClinicalResourceCapabilityPublication::forProgram(db, std::move(deviceKeys));
    db.configureClinicalResourceCapabilityPublisher([publication] { publication->_publishClinicalResourceCapability().get(); });
    db.configureDentalModuleAuthorityRuntimeRebuilder([] { DentalRuntimeComposer::production()->installEnabledContributions(); },
                                                      [] { DentalRepositoryRuntime::process().clear(); });
    return publication;
}

void LocalDbComposition::installRecordServices(LocalDbService& db, std::shared_ptr<ExternalUrlLauncher> launcher)
{
    AppointmentService::Dependencies booking;
    booking.records = [&db]() -> AppointmentRecords* { return db.database() ? &db.records().appointments() : nullptr; };
    booking.captureBinding = [&db] { return db.records().captureBinding(); };
    booking.getPatient = [&db](const QString& id) { return db.patients().reader().getPatient(id); };
    booking.handOff = [](const JsonObject&) {};
    booking.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    AppointmentService::configure(std::move(booking));

    BillingService::Dependencies billing;
    billing.store = [&db]() -> BillStore* { return db.database() ? &db.records().bills() : nullptr; };
    billing.guard = std::make_shared<GuardedBillPayment>(PrivilegedActionGuard::instance());
    billing.bus = db.eventBus();
    BillingService::install(std::make_shared<BillingService>(std::move(billing)));

    MessagingServices::install(db, std::move(launcher));
    // Note templates and key phrases, on the shared settings.
    NoteTemplateServices::install(db);
}
