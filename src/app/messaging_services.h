#pragma once

#include "services/outreach/whatsapp_launcher.h"

#include <memory>

class ExternalUrlLauncher;
class LocalDbService;
class MessageTemplateService;
class MessagingConsentService;
class TeleconsultLauncher;

// The messaging services of the front desk, over the database service: the consent service on
// its messaging limits store, the WhatsApp hand-off on the desktop's URL launcher, the visit
// note's teleconsult hand-off (WhatsApp, or the dialler on the same URL launcher), and the
// template service on its shared settings. The consent service and the teleconsult hand-off are
// installed as the process's; the hand-off and the templates are returned to the caller, which
// gives them to the screens. Tests build the same ones over their own database and a recording
// URL launcher.
class MessagingServices {
public:
    MessagingServices() = delete;

    struct Installed {
        std::shared_ptr<MessagingConsentService> consent;
        std::shared_ptr<WhatsAppLauncher> launcher;
        std::shared_ptr<MessageTemplateService> templates;
        std::shared_ptr<TeleconsultLauncher> teleconsult;
    };

    static Installed install(LocalDbService& db, std::shared_ptr<ExternalUrlLauncher> urls,
                             WhatsAppLauncher::Hosts hosts = {});
};
