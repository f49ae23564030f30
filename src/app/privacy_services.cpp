/*
 * Wires retention, the privacy notice and the compliance standing over one database service, held
 * by reference, so it must outlive this object.
 */
#include "app/privacy_services.h"

#include "services/clinic_users/clinic_user_store.h"
#include "services/local_db/local_db_service.h"
#include "services/privacy/compliance_status_service.h"
#include "services/privacy/privacy_notice_store.h"
#include "services/privacy/retention_service.h"

PrivacyServices::PrivacyServices(LocalDbService& db)
    : _retention(std::make_unique<RetentionService>(RetentionService::backendFor(db))),
      _notice(std::make_unique<PrivacyNoticeStore>(PrivacyNoticeStore::Backend{
          [&db](const QString& key) { return db.getSetting(key); },
          [&db](const QString& key, const QString& value) { db.saveSetting(key, value); }}))
{
    // Plain pointers are enough for the callbacks below: `_compliance` is declared last, so it is
    // destroyed before the two services it reads.
    PrivacyNoticeStore* notice = _notice.get();
    RetentionService* retention = _retention.get();
    _compliance = std::make_unique<ComplianceStatusService>(ComplianceStatusService::Backend{
        [&db] { return db.getDoctorProfile(); },
        [notice] { return notice->load(); },
        [retention] { return retention->policy(); },
        [&db](const QString& key) { return db.getSetting(key); },
        [&db](const QString& key, const QString& value) { db.saveSetting(key, value); },
        [] { return ClinicUserStore::shared().isGated(); },
        &db.clock()});
}

// Defined here because the header only forward-declares the services, and unique_ptr needs their
// complete types to delete them.
PrivacyServices::~PrivacyServices() = default;
