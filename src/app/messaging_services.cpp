/*
 * Builds the four messaging services in dependency order: the consent service first, then the
 * WhatsApp launcher that asks it, then the templates and the teleconsult hand-off that both go
 * through the launcher. The services reach the database through callbacks that hold `db` by
 * reference, so `db` must outlive them.
 */
#include "app/messaging_services.h"

#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/outreach/message_template_service.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/registry/external_url_launcher.h"
#include "services/visits/teleconsult_launcher.h"

MessagingServices::Installed MessagingServices::install(LocalDbService& db, std::shared_ptr<ExternalUrlLauncher> urls,
                                                        WhatsAppLauncher::Hosts hosts)
{
    Installed installed;
    MessagingConsentService::Dependencies consent;
    // Looked up at each call, so the service can be built before the database is open; until then
    // it gets null.
    consent.limits = [&db]() -> MessagingLimitsStore* { return db.database() ? &db.records().messagingLimits() : nullptr; };
    // The no-op deleter makes this a borrowed pointer: the clock stays the database service's and
    // is never freed here.
    consent.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    installed.consent = std::make_shared<MessagingConsentService>(std::move(consent));

    WhatsAppLauncher::Dependencies launch;
    launch.consent = [service = installed.consent]() -> MessagingConsentService& { return *service; };
    // Copied, not moved, because the teleconsult hand-off below still needs the same launcher.
    launch.urls = urls;
    launch.hosts = std::move(hosts);
    installed.launcher = std::make_shared<WhatsAppLauncher>(std::move(launch));

    MessageTemplateService::Dependencies templates;
    templates.getSetting = [&db](const QString& key) { return db.getSetting(key); };
    templates.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
    templates.bookingLink = [launcher = installed.launcher](const QString& phone) { return launcher->bookingLink(phone); };
    installed.templates = std::make_shared<MessageTemplateService>(std::move(templates));

    TeleconsultLauncher::Dependencies teleconsult;
    teleconsult.whatsApp = [launcher = installed.launcher]() -> WhatsAppLauncher& { return *launcher; };
    teleconsult.urls = std::move(urls);
    installed.teleconsult = std::make_shared<TeleconsultLauncher>(std::move(teleconsult));

    MessagingConsentService::install(installed.consent);
    return installed;
}
